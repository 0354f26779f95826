// Mutex and MutexLock: std::mutex and its scoped lock as capabilities that clang's
// thread-safety analysis sees, so that fields marked GUARDED_BY(m) are checked to be touched only
// under MutexLock on m. Underneath they are a std::mutex and a std::unique_lock on it, which
// condition variables take as it is.
//
// Threads: like std::mutex. A MutexLock belongs to the thread that made it.
#pragma once

#include <mutex>

#include "thread_annotations.h"

namespace trelvo {

class CAPABILITY("mutex") Mutex {
 private:
  friend class MutexLock;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  // The analysis trusts these two: the unique_lock inside does the locking, out of its sight.
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable, which releases the mutex while it waits and holds it again
  // when it returns.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace trelvo
