// What every thread of one walk shares: the root, the task stack, the stop rule, the flags that
// shape the work (stop, descriptor pressure, shared listings, slow disks) and the naming of links.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "walk/stop_rule.hpp"
#include "walk/task_stack.hpp"
#include "walk/walk_place.hpp"
#include "walk/walk_tree.hpp"

class walkContext {
 public:
  // `rootFd` stays open for the whole walk; `rootPath` is the caller's text, used only where
  // the system cannot name a descriptor's directory (no /proc).
  walkContext(int rootFd, const char *rootPath, dirNode *rootNode, bool mayGoWide);
  walkContext(const walkContext &) = delete;
  walkContext &operator=(const walkContext &) = delete;

  int rootFd() const { return rootFd_; }
  dirNode *rootNode() const { return rootNode_; }
  taskStack &tasks() { return tasks_; }
  stopRule &failures() { return failures_; }

  // Ends the walk for every thread.
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    tasks_.stop();
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  // A failure at `at`: everything after it is cancelled.
  void failedAt(walkPlace at) { failures_.failedAt(at); }

  // Descriptors ran out while other threads hold some: the started workers retire, so that the
  // calling thread can go on alone with every descriptor there is.
  void notePressure() {
    pressure_.store(true, std::memory_order_relaxed);
    tasks_.wakeAll();
  }
  bool underPressure() const { return pressure_.load(std::memory_order_relaxed); }

  // Started workers still taking tasks.
  void workerJoined() { active_.fetch_add(1); }
  void workerLeft() {
    active_.fetch_sub(1);
    tasks_.wakeAll();
  }
  size_t workersActive() const { return active_.load(); }

  // Whether a long listing may be shared now; each share holds one more descriptor until
  // endShare(). False when no other thread can come, or enough are shared already.
  bool startShare();
  void endShare() { sharing_.fetch_sub(1, std::memory_order_relaxed); }
  static constexpr size_t maxShared = 4;

  // A thread saw its entries come slowly, as when the disk sets the pace: more threads pay.
  void noteSlow() { slow_.store(true, std::memory_order_relaxed); }
  bool takeSlow() { return slow_.exchange(false, std::memory_order_relaxed); }

  // The name of the target of link `name` in the directory whose path below the root is
  // `dirPath`: the target's canonical path relative to the canonical root. It is resolved from
  // the root's descriptor, so neither the working directory nor a rename above the root
  // changes it. Returns a status; throws std::bad_alloc.
  int32_t linkName(const std::string &dirPath, const char *name, std::string &out);

 private:
  int32_t canonicalRoot(std::string &out) const;

  const int rootFd_;
  const char *const rootPath_;
  dirNode *const rootNode_;
  const bool mayGoWide_;
  taskStack tasks_;
  stopRule failures_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pressure_{false};
  std::atomic<size_t> active_{0};
  std::atomic<size_t> sharing_{0};
  std::atomic<bool> slow_{false};

  bool viaProc_ = false;  // the system names descriptors' directories in /proc/self/fd
  int32_t canonicalStatus_ = scanOk;
  std::string canonical_;
};
