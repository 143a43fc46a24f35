/*
 * Wraps a pthread read-write lock set to prefer writers. The blocking calls throw
 * std::system_error on failure, while the try forms report a failure of whatever kind as false and
 * unlocking ignores the result.
 */
#include "common/shared_mutex.h"

#include <system_error>

namespace common {

namespace {

// The pthread calls return their error number instead of setting errno, so it is passed in.
void check(int err, const char* what) {
  if (err != 0) throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // Writer preference; "nonrecursive" because a reader never takes it twice.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  // Kept rather than checked at once, so the attribute object is destroyed even when init fails.
  const int err = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  check(err, "pthread_rwlock_init");
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }

void SharedMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
bool SharedMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
void SharedMutex::unlock() { pthread_rwlock_unlock(&lock_); }

void SharedMutex::lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace common
