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
  std::lock_guard<std::mutex> lock(mu_);
  if (max_ != 0 && running_.size() >= max_) return false;
  ended.swap(ended_);
  const uint64_t id = next_id_++;
  // The new thread cannot file itself as ended before it is in running_:
  // that takes mu_, held here.
  running_.emplace(id, std::jthread([this, id, name = std::move(name), task = std::move(task),
                                     stop = stop_.get_token()] {
                     SetThreadName(name);
                     task(stop);
                     finished(id);
                   }));
  return true;
}

void TaskGroup::finished(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_.find(id);
  ended_.push_back(std::move(it->second));
  running_.erase(it);
  idle_cv_.notify_all();
}

bool TaskGroup::WaitIdle(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, stop_.get_token(), d, [this] { return running_.empty(); });
}

void TaskGroup::Join() {
  std::vector<std::jthread> ended;
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return running_.empty(); });
  ended.swap(ended_);
  lock.unlock();
  // ended's destructors join: each thread has returned from its task or is
  // about to.
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.size();
}

}  // namespace tallyrig
