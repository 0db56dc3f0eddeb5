#include "util/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace tallyrig {

void SetThreadName(std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadName));
  // Fails only for a name past the limit, which the cut rules out.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string CurrentThreadName() {
  char buf[kMaxThreadName + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::string PoolThreadName(std::string_view base, size_t index) {
  const std::string suffix = "-" + std::to_string(index);
  const size_t room = kMaxThreadName > suffix.size() ? kMaxThreadName - suffix.size() : 0;
  return std::string(base.substr(0, std::min(room, base.size()))) + suffix;
}

}  // namespace tallyrig
