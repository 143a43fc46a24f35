// A plain mutex and its scoped holder that clang's thread-safety analysis
// follows (common/thread_annotations.h), as SharedMutex is for the
// reader-writer lock: data marked ZUND_GUARDED_BY one of these is read and
// written only while it is held.
#pragma once

#include <mutex>

#include "common/thread_annotations.h"

namespace common {

class ZUND_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZUND_ACQUIRE() { mu_.lock(); }
  bool try_lock() ZUND_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() ZUND_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex for its lifetime.
class ZUND_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZUND_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ZUND_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace common
