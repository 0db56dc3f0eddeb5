// Lock requirements the compiler can check. Under clang with -Wthread-safety
// a member marked GUARDED_BY(mu) may only be touched while mu is held and a
// function marked REQUIRES(mu) may only be called with it held; other
// compilers see plain code. std::mutex carries no such attributes in
// libstdc++, so code that wants the check uses Mutex and MutexLock below
// (SharedMutex with WriterLock and ReaderLock where readers may overlap).
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define TR_THREAD_ATTR(x) __attribute__((x))
#else
#define TR_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) TR_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY TR_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) TR_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) TR_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) TR_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TR_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define REQUIRES_SHARED(...) TR_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TR_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TR_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TR_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TR_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TR_THREAD_ATTR(no_thread_safety_analysis)

namespace tallyrig {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on cv with the lock released meanwhile and held again on return.
  template <class TimePoint>
  std::cv_status WaitUntil(std::condition_variable_any& cv, const TimePoint& deadline) {
    return cv.wait_until(mu_, deadline);
  }
  // Waits until done() holds; done runs with the lock held, so a lambda
  // that reads guarded members says so with REQUIRES.
  template <class Pred>
  void Wait(std::condition_variable_any& cv, Pred done) {
    cv.wait(mu_, std::move(done));
  }
  // The same, ending early once stop is requested; returns done().
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::stop_token stop, Pred done) {
    return cv.wait(mu_, std::move(stop), std::move(done));
  }
  // Waits until done() holds or d has passed; returns done().
  template <class Duration, class Pred>
  bool WaitFor(std::condition_variable_any& cv, const Duration& d, Pred done) {
    return cv.wait_for(mu_, d, std::move(done));
  }
  // The same, ending early once stop is requested; returns done().
  template <class Duration, class Pred>
  bool WaitFor(std::condition_variable_any& cv, std::stop_token stop, const Duration& d, Pred done) {
    return cv.wait_for(mu_, std::move(stop), d, std::move(done));
  }
  // Lets go of the lock for a stretch that must not hold it (a blocking
  // call, a callback); Lock takes it again. The destructor releases only
  // what is held.
  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader-writer lock: many readers at once, or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tallyrig
