// When a walk's crew grows, from how its threads spend their time and what more threads bring.
#include "walk/crew_sizing.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace {

constexpr double busyShare = 0.5;   // of the CPUs, in use, from which it never grows
constexpr double payingGain = 1.2;  // entries a second a doubling must multiply by
constexpr size_t leastStep = 4;     // threads added at least, from a crew of one
// Sleeps an entry, at least, of a crew that waits on its calls: over a network file system each
// call sleeps, and on a cold disk every few; where the tree is in memory, one in thousands (a
// lock, a page fault), however many threads are kept from a busy CPU.
constexpr uint64_t entriesPerSleep = 16;
// And in a window, at least, of each thread: a call that waits a millisecond sleeps ten times.
constexpr size_t sleepsPerThread = 4;
constexpr double entriesPerWindow = 8;  // of each thread, in one look at least
constexpr int restingLooks = 8;         // looks after a doubling that did not pay, before another

int64_t nsOf(const struct timeval &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 * 1000 * 1000 +
         static_cast<int64_t>(t.tv_usec) * 1000;
}

}  // namespace

crewUsage threadUsageNow() {
  struct rusage r;
  if (::getrusage(RUSAGE_THREAD, &r) != 0) return crewUsage{};
  return crewUsage{0, nsOf(r.ru_utime) + nsOf(r.ru_stime), r.ru_nvcsw};
}

crewSizing::change crewSizing::sample(int64_t nowNs, size_t threads, const crewUsage &done,
                                      bool tasksWait) {
  if (done_) return change{};
  if (!started_) {
    started_ = true;
    windowStart_ = nowNs;
    windowStartUsage_ = done;
    return change{};
  }
  const int64_t span = nowNs - windowStart_;
  if (span < window_) return change{};
  const uint64_t seen = done.entries - windowStartUsage_.entries;
  // What a thread takes for an entry sets how long the next look must be to see a few of each.
  const double perEntry = seen > 0 ? static_cast<double>(span) * static_cast<double>(threads) /
                                         static_cast<double>(seen)
                                   : static_cast<double>(longestWindowNs);
  window_ = std::clamp(static_cast<int64_t>(perEntry * entriesPerWindow), windowNs,
                       std::min(2 * window_, longestWindowNs));
  const double rate = static_cast<double>(seen) * 1e9 / static_cast<double>(span);
  const double busy =
      static_cast<double>(done.cpuNs - windowStartUsage_.cpuNs) / static_cast<double>(span);
  const long sleeps = done.sleeps - windowStartUsage_.sleeps;
  windowStart_ = nowNs;
  windowStartUsage_ = done;
  if (grown_) {  // the new threads were settling in
    grown_ = false;
    judging_ = true;
    return change{};
  }
  if (judging_) {
    judging_ = false;
    if (rate < rateBefore_ * payingGain) {
      // Tried twice from the same crew (a look can fall on a stretch of few tasks): the end.
      done_ = threadsBefore_ == failedFrom_;
      failedFrom_ = threadsBefore_;
      resting_ = restingLooks;
      change back;
      back.dropLast = true;
      return back;
    }
  }
  if (resting_ > 0) {
    --resting_;
    return change{};
  }
  const bool waiting = busy < busyShare * cpus_ &&
                       sleeps >= static_cast<long>(threads * sleepsPerThread) &&
                       static_cast<uint64_t>(sleeps) * entriesPerSleep >= seen;
  if (!tasksWait || !waiting || threads >= maxThreads) return change{};
  rateBefore_ = rate;
  threadsBefore_ = threads;
  grown_ = true;
  change more;
  more.add = std::min(std::max(threads, leastStep), maxThreads - threads);
  return more;
}
