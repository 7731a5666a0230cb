// The text of an ncdu export: numbers, and names escaped as ncdu escapes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends `value` in decimal.
void appendNumber(std::string &text, uint64_t value);

// Appends a name as ncdu writes one, quoted: its bytes as they are, but for '"', '\' and the
// control characters, escaped; bytes that are not UTF-8 stay as they are.
void appendName(std::string &text, const char *name, size_t length);
