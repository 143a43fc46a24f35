// A lock that readers may hold together while a writer holds it alone, and
// under which a waiting writer goes ahead of readers that come after it:
// std::shared_mutex lets a steady stream of overlapping readers keep a
// writer out for as long as the stream lasts. Usable with std::lock_guard,
// std::unique_lock and std::shared_lock; WriterLock and ReaderLock hold it
// in a way clang's thread-safety analysis follows.
#pragma once

#include <pthread.h>

#include "common/thread_annotations.h"

namespace common {

class ZUND_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ZUND_ACQUIRE();
  bool try_lock() ZUND_TRY_ACQUIRE(true);
  void unlock() ZUND_RELEASE();
  void lock_shared() ZUND_ACQUIRE_SHARED();
  bool try_lock_shared() ZUND_TRY_ACQUIRE_SHARED(true);
  void unlock_shared() ZUND_RELEASE_SHARED();

 private:
  pthread_rwlock_t lock_;
};

// Holds the mutex alone for its lifetime.
class ZUND_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ZUND_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() ZUND_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Lets go of a mutex the caller holds alone for its own lifetime, and takes
// it back at its end: for a wait on another process that must not shut the
// mutex's other users out.
class ZUND_SCOPED_CAPABILITY WriterUnlock {
 public:
  explicit WriterUnlock(SharedMutex& mu) ZUND_RELEASE(mu) : mu_(mu) { mu_.unlock(); }
  ~WriterUnlock() ZUND_ACQUIRE() { mu_.lock(); }
  WriterUnlock(const WriterUnlock&) = delete;
  WriterUnlock& operator=(const WriterUnlock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds the mutex shared for its lifetime.
class ZUND_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ZUND_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() ZUND_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace common
