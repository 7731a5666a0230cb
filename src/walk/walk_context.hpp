// What every thread of one walk shares: the root, its options, the task stack, the stop rule, the
// flags that shape the work (stop, budget, descriptor pressure, shared listings) and
// the naming of links.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "threads/poller.hpp"
#include "walk/entry_rules.hpp"
#include "walk/link_target.hpp"
#include "walk/stop_rule.hpp"
#include "walk/task_stack.hpp"
#include "walk/walk_place.hpp"
#include "walk/walk_tree.hpp"

class walkContext {
 public:
  // `rootFd` stays open for the whole walk; `rootPath` is the caller's text, used only where
  // the system cannot name a descriptor's directory (no /proc). `options` outlive the walk.
  walkContext(int rootFd, const char *rootPath, dirNode *rootNode, bool mayGoWide,
              const walkOptions &options = storeRules());
  walkContext(const walkContext &) = delete;
  walkContext &operator=(const walkContext &) = delete;

  int rootFd() const { return rootFd_; }
  const walkOptions &options() const { return options_; }
  const excludeRule &excludes() const { return excludes_; }
  linkNamer &links() { return links_; }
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

  // A walk with a budget lists no directory once it is spent, but the first: the directories
  // it has not listed are its frontier. `deadlineNs` is on the nowNs() clock; 0 for none.
  void setDeadline(int64_t deadlineNs) { deadline_ = deadlineNs; }
  // Whether a listing of `node` about to start is left to the frontier.
  bool leavesUnlisted() {
    if (deadline_ == 0) return false;
    if (!listedOne_.exchange(true, std::memory_order_relaxed)) return false;
    return nowNs() >= deadline_;
  }

 private:
  static const walkOptions &storeRules() {
    static const walkOptions rules = walkOptions::store();
    return rules;
  }

  const int rootFd_;
  dirNode *const rootNode_;
  const bool mayGoWide_;
  const walkOptions &options_;
  const excludeRule excludes_;
  linkNamer links_;
  int64_t deadline_ = 0;
  std::atomic<bool> listedOne_{false};
  taskStack tasks_;
  stopRule failures_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pressure_{false};
  std::atomic<size_t> active_{0};
  std::atomic<size_t> sharing_{0};
};
