// The status codes of the store's operations, in one place, and the store's one hard limit.
#pragma once

#include <cerrno>
#include <cstdint>

// populateData
constexpr int32_t scanOk = 0;
constexpr int32_t scanMissing = -1;       // the root does not exist
constexpr int32_t scanNotDirectory = -2;  // the root is not a directory
constexpr int32_t scanFsError = -3;       // a file-system error ended the walk
constexpr int32_t scanOtherError = -4;    // any other failure (exhausted memory, too many records)
constexpr int32_t scanInterrupted = -5;   // the interruptCheck asked to stop; never seen by Python

// Absence as a walk reads it: no such entry, or a non-directory where the path needs one.
inline bool isAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// The scan's status for a failed system call.
inline int32_t statusOfErrno(int err) { return err == ENOMEM ? scanOtherError : scanFsError; }

// searchFile
constexpr int64_t searchAbsent = -3;

// maxFile
constexpr int64_t noLargest = -1;

// lineCount
constexpr intptr_t lineUnopened = -1;
constexpr intptr_t lineInterrupted = -2;  // the interruptCheck asked to stop; never seen by Python

// The most records a store holds: counts and indices are signed 32-bit. A test build lowers it.
#ifdef PELMOR_MAX_RECORDS
constexpr uint64_t maxRecords = PELMOR_MAX_RECORDS;
#else
constexpr uint64_t maxRecords = INT32_MAX;
#endif
