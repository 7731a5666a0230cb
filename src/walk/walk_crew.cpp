// The crew of a walk: when it starts workers, and how many.
#include "walk/walk_crew.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "sys/fd_owner.hpp"
#include "sys/make_room.hpp"
#include "threads/cpus.hpp"

namespace {

constexpr int64_t spawnAfterNs = 1000 * 1000;  // a walk shorter than this starts no thread
constexpr size_t workerKeepsOpen = 4;          // descriptors a worker of the first CPUs keeps open
constexpr size_t waiterKeepsOpen = 2;          // and one added while the file system is slow
constexpr size_t callerKeepsOpen = 16;         // and the calling thread
constexpr size_t sparedDescriptors = 32;       // left to the rest of the process

}  // namespace

// Descriptors this process can still open.
size_t freeDescriptors() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  size_t open = 0;
  fdOwner dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  char buffer[2048];
  for (;;) {
    const ssize_t n = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(buffer + at);
      at += d->d_reclen;
      if (d->d_name[0] != '.') ++open;
    }
  }
  return rl.rlim_cur > open ? static_cast<size_t>(rl.rlim_cur) - open : 0;
}

void walkCrew::run() {
  walkers_.push_back(std::make_unique<walker>(walk_, callerKeepsOpen, sinks_.make()));
  start_ = nowNs();
  walkers_.front()->work(caller_);
  finish();
}

void walkCrew::duties() {
  const int64_t now = nowNs();
  if (!spawned_ && now - start_ >= spawnAfterNs && walk_.tasks().hasWork()) {
    spawned_ = true;
    startWorkers(cpus_ - 1, workerKeepsOpen);
  }
  if (spawned_ && sizing_.due(now)) {
    crewUsage done;
    for (const auto &w : walkers_) {
      const crewUsage u = w->usage();
      done.entries += u.entries;
      done.cpuNs += u.cpuNs;
      done.sleeps += u.sleeps;
    }
    done.cpuNs -= duties_.cpuNs;  // the calling thread's, in the checks below, is not the walk's
    done.sleeps -= duties_.sleeps;
    const crewSizing::change next =
        sizing_.sample(now, threads_.size() + 1 - retired_, done, walk_.tasks().hasWork());
    if (next.dropLast) {
      for (size_t i = lastStepFrom_; i < roles_.size(); ++i) roles_[i]->retire();
      retired_ += roles_.size() - lastStepFrom_;
      lastStepFrom_ = roles_.size();
      walk_.tasks().wakeAll();  // those waiting for a task look at their roles again
    }
    if (next.add > 0) {
      lastStepFrom_ = roles_.size();
      startWorkers(next.add, waiterKeepsOpen);
    }
  }
  // A check takes the interpreter's lock, which another thread may hold for long: its waits
  // are not the file system's.
  const bool checks = poll_.due(now);
  const crewUsage before = checks ? threadUsageNow() : crewUsage{};
  if (poll_.tick()) walk_.stop();
  if (checks) {
    const crewUsage after = threadUsageNow();
    duties_.cpuNs += after.cpuNs - before.cpuNs;
    duties_.sleeps += after.sleeps - before.sleeps;
  }
}

void walkCrew::startWorkers(size_t count, size_t keepOpen) {
  if (count == 0 || walk_.underPressure()) return;
  const size_t spare = freeDescriptors();
  if (spare < sparedDescriptors + keepOpen + 2) return;
  count = std::min(count, (spare - sparedDescriptors) / (keepOpen + 2));
  for (size_t i = 0; i < count; ++i) {
    try {
      makeRoom(walkers_);
      makeRoom(roles_);
      roles_.push_back(std::make_unique<startedRole>(walk_));
      walkers_.push_back(std::make_unique<walker>(walk_, keepOpen, sinks_.make()));
    } catch (const std::bad_alloc &) {
      if (roles_.size() > threads_.size()) roles_.pop_back();
      return;
    }
    walker *w = walkers_.back().get();
    startedRole *role = roles_.back().get();
    walk_.workerJoined();
    if (!threads_.start([this, w, role] {
          w->work(*role);
          walk_.workerLeft();
        })) {
      walk_.workerLeft();
      walkers_.pop_back();
      roles_.pop_back();
      return;  // the walk goes on with the threads it has
    }
  }
}
