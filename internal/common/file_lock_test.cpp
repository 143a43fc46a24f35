/*
 * Puts one path into a series of states with real files and real flock calls, and checks what
 * probeFileLock reports for each. Every case returns the descriptor that keeps its scene alive,
 * and the loop holds it across the probe. The locks are taken by the test process itself, which
 * works because the answer comes from the lock table and not from an attempt to lock.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/tempdir.h"

namespace common {
namespace {

namespace fs = std::filesystem;

UniqueFd openFile(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd);
  return fd;
}

TEST(ProbeFileLock, TellsHeldLocksWithoutTakingOne) {
  testsupport::TempDir dir;
  const fs::path lock = dir.path() / "lock";
  const fs::path other = dir.path() / "other";
  struct Case {
    const char* name;
    // Sets the scene; what it returns stays open during the probe.
    std::function<UniqueFd()> prepare;
    LockState want;
    std::string table = "/proc/locks";
  };
  const Case cases[] = {
      {"no file", [] { return UniqueFd(); }, LockState::kFree},
      {"file, nobody locks it",
       [&] {
         // The descriptor is dropped within this statement, so the file exists but nobody has it
         // open or locked.
         openFile(lock);
         return UniqueFd();
       },
       LockState::kFree},
      {"exclusive flock",
       [&] {
         UniqueFd fd = openFile(lock);
         EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
         return fd;
       },
       LockState::kHeld},
      {"shared flock",
       [&] {
         UniqueFd fd = openFile(lock);
         EXPECT_EQ(::flock(fd.get(), LOCK_SH | LOCK_NB), 0);
         return fd;
       },
       LockState::kHeld},
      {"another file locked",
       [&] {
         openFile(lock);
         UniqueFd fd = openFile(other);
         EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
         return fd;
       },
       LockState::kFree},
      {"a link to a locked file",
       [&] {
         UniqueFd fd = openFile(other);
         EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
         // O_PATH with O_NOFOLLOW opens the link itself, which is no regular file, so the probe
         // answers kUnknown and never looks at the locked target.
         fs::create_symlink(other, lock);
         return fd;
       },
       LockState::kUnknown},
      {"a directory",
       [&] {
         fs::create_directory(lock);
         return UniqueFd();
       },
       LockState::kUnknown},
      {"no lock table",
       [&] {
         // The file has to exist: a missing one would give kFree before the table is opened.
         openFile(lock);
         return UniqueFd();
       },
       LockState::kUnknown, (dir.path() / "no-table").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left a file, a link or a directory under either name.
    fs::remove_all(lock);
    fs::remove_all(other);
    UniqueFd held = c.prepare();
    EXPECT_EQ(probeFileLock(lock.string(), c.table), c.want);
    // The probe took nothing: an exclusive lock can still be had at once.
    if (c.want == LockState::kFree && fs::is_regular_file(lock)) {
      UniqueFd fd = openFile(lock);
      EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    }
  }
}

}  // namespace
}  // namespace common
