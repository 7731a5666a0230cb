// The CPUs a process may use: its affinity mask, and its control groups' CPU quotas.
#include "threads/cpus.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/fd_owner.hpp"
#include "threads/poller.hpp"

namespace {

// The whole of a small file, or "" when it cannot be read.
std::string readSmall(const std::string &path) {
  fdOwner fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (fd.get() < 0) return out;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) break;
  }
  return out;
}

std::vector<std::string> split(const std::string &text, char by) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(by, from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

bool hasToken(const std::string &list, const char *token) {
  for (const std::string &t : split(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

// CPUs granted by `quota` microseconds in every `period`, rounded up; 0 for no limit.
unsigned cpusOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The quota of one group's directory, v2 or v1; 0 for none.
unsigned groupQuota(const std::string &dir, bool v2) {
  if (v2) {
    const std::vector<std::string> f = split(readSmall(dir + "/cpu.max"), ' ');
    if (f.size() < 2 || f[0] == "max") return 0;
    return cpusOf(std::atoll(f[0].c_str()), std::atoll(f[1].c_str()));
  }
  const std::string quota = readSmall(dir + "/cpu.cfs_quota_us");
  const std::string period = readSmall(dir + "/cpu.cfs_period_us");
  if (quota.empty() || period.empty()) return 0;
  return cpusOf(std::atoll(quota.c_str()), std::atoll(period.c_str()));
}

// The tightest quota on this process's group and its ancestors, in the hierarchy mounted at
// `mount` whose root is the group `mountRoot`; 0 for none.
unsigned hierarchyQuota(const std::string &group, const std::string &mount,
                        const std::string &mountRoot, bool v2) {
  std::string below;
  if (mountRoot == "/") {
    below = group;
  } else if (group.compare(0, mountRoot.size(), mountRoot) == 0 &&
             (group.size() == mountRoot.size() || group[mountRoot.size()] == '/')) {
    below = group.substr(mountRoot.size());  // whole components only: /a is not above /ab
  } else {
    return 0;  // the group is outside what this namespace sees
  }
  unsigned tightest = 0;
  for (;;) {
    const unsigned q = groupQuota(mount + below, v2);
    if (q != 0 && (tightest == 0 || q < tightest)) tightest = q;
    const size_t slash = below.rfind('/');
    if (below.empty() || slash == std::string::npos) break;
    below.resize(slash);
  }
  return tightest;
}

unsigned cgroupQuota() {
  // The groups of this process: "0::/path" for v2, "N:cpu,cpuacct:/path" for v1.
  std::string v2Group, v1Group;
  bool haveV2 = false, haveV1 = false;
  for (const std::string &line : split(readSmall("/proc/self/cgroup"), '\n')) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      v2Group = path;
      haveV2 = true;
    } else if (hasToken(controllers, "cpu")) {
      v1Group = path;
      haveV1 = true;
    }
  }
  unsigned tightest = 0;
  // Mounts: "id parent major:minor root mountpoint options - fstype source superoptions".
  for (const std::string &line : split(readSmall("/proc/self/mountinfo"), '\n')) {
    const std::vector<std::string> f = split(line, ' ');
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 1 >= f.size()) continue;
    const std::string &type = f[dash + 1];
    unsigned q = 0;
    if (type == "cgroup2" && haveV2) {
      q = hierarchyQuota(v2Group, f[4], f[3], true);
    } else if (type == "cgroup" && haveV1 && dash + 3 < f.size() && hasToken(f[dash + 3], "cpu")) {
      q = hierarchyQuota(v1Group, f[4], f[3], false);
    }
    if (q != 0 && (tightest == 0 || q < tightest)) tightest = q;
  }
  return tightest;
}

// The quota, looked up at most once a second: calls come in loops, quotas seldom change.
unsigned cachedQuota() {
  static std::atomic<int64_t> lookedAt{0};
  static std::atomic<unsigned> quota{0};
  const int64_t now = nowNs();
  const int64_t last = lookedAt.load(std::memory_order_acquire);
  if (last != 0 && now - last < 1000 * 1000 * 1000) return quota.load(std::memory_order_relaxed);
  quota.store(cgroupQuota(), std::memory_order_relaxed);
  lookedAt.store(now, std::memory_order_release);
  return quota.load(std::memory_order_relaxed);
}

// The CPUs of the affinity mask, in a set as large as the system's CPUs need.
unsigned affinityCpus() noexcept {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (errno != EINVAL) return 1;  // EINVAL: the set is smaller than the kernel's
  }
  return 1;
}

}  // namespace

unsigned usableCpus() noexcept {
  unsigned n = affinityCpus();
  try {
    const unsigned quota = cachedQuota();
    if (quota != 0 && quota < n) n = quota;
  } catch (...) {  // std::bad_alloc while the quota is read: the affinity mask alone
  }
  return n < maxWorkers ? n : maxWorkers;
}
