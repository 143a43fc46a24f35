// Whether another process holds an advisory lock on a file, told from the
// kernel's lock table without taking a lock: a probe that locked the file,
// even shared and for an instant, would make an exclusive non-blocking lock
// taken in that instant fail.
#pragma once

#include <string>

namespace common {

enum class LockState {
  kFree,     // no process holds a lock on the file, or there is no file
  kHeld,     // some process holds one (waiters are not counted)
  kUnknown,  // the file is no regular file, or the lock table cannot be read
};

// `locksTable` is the kernel's table, "/proc/locks". It lists only the locks
// of processes in the pid namespace of that proc mount.
LockState probeFileLock(const std::string& path, const std::string& locksTable = "/proc/locks");

}  // namespace common
