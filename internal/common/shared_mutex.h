// A lock that readers may hold together while a writer holds it alone, and
// under which a waiting writer goes ahead of readers that come after it:
// std::shared_mutex lets a steady stream of overlapping readers keep a
// writer out for as long as the stream lasts. Usable with std::lock_guard,
// std::unique_lock and std::shared_lock.
#pragma once

#include <pthread.h>

namespace common {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace common
