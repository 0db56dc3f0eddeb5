#include "util/task_group.h"

#include <utility>

#include "util/thread_name.h"

namespace tallyrig {

TaskGroup::~TaskGroup() {
  RequestStop();
  Join();
}

bool TaskGroup::Start(std::string name, Task task) {
  // Threads that have ended are joined outside the lock, when this goes.
  std::vector<std::jthread> ended;
  MutexLock lock(mu_);
  if (max_ != 0 && running_.size() >= max_) return false;
  ended.swap(ended_);
  const uint64_t id = next_id_++;
  // The new thread cannot file itself as ended before it is in running_:
  // that takes mu_, held here.
  running_.emplace(id,
                   std::jthread([this, id, name = std::move(name), task = std::move(task), stop = stop_.get_token()] {
                     SetThreadName(name);
                     task(stop);
                     finished(id);
                   }));
  return true;
}

void TaskGroup::finished(uint64_t id) {
  MutexLock lock(mu_);
  auto it = running_.find(id);
  ended_.push_back(std::move(it->second));
  running_.erase(it);
  idle_cv_.notify_all();
}

bool TaskGroup::WaitIdle(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  return lock.WaitFor(idle_cv_, stop_.get_token(), d, [this]() REQUIRES(mu_) { return running_.empty(); });
}

void TaskGroup::Join() {
  std::vector<std::jthread> ended;
  MutexLock lock(mu_);
  lock.Wait(idle_cv_, [this]() REQUIRES(mu_) { return running_.empty(); });
  ended.swap(ended_);
  lock.Unlock();
  // ended's destructors join: each thread has returned from its task or is
  // about to.
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  return running_.size();
}

}  // namespace tallyrig
