/*
 * makeDirs runs in a temporary directory, and the tests look at the modes it leaves and the error
 * it throws.
 */
#include "common/dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/tempdir.h"

namespace common {
namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MakeDirs, CreatesWhatIsMissingAndLeavesTheRest) {
  testsupport::TempDir dir;
  // A fixed umask makes the expected modes independent of the environment; 022 takes nothing away
  // from 0700.
  const mode_t mask = ::umask(022);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  makeDirs((dir.path() / "a/b//c/").string(), 0700);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a/b/c"), 0700u);
  EXPECT_EQ(modeOf(dir.path()), 0755u);  // what existed is left alone

  // 0750 differs from the mode asked for below, so a call that touched an existing directory would
  // show.
  ASSERT_EQ(::chmod((dir.path() / "a/b").c_str(), 0750), 0);
  makeDirs((dir.path() / "a/b/d").string(), 0700);
  makeDirs((dir.path() / "a/b").string(), 0700);  // all there: nothing to do
  EXPECT_EQ(modeOf(dir.path() / "a/b"), 0750u);
  EXPECT_EQ(modeOf(dir.path() / "a/b/d"), 0700u);
  ::umask(mask);
}

TEST(MakeDirs, AFileInTheWayIsRefused) {
  testsupport::TempDir dir;
  const auto file = dir.write("f", "x");
  // The two targets fail by different routes: stat finds the file itself and sees that it is no
  // directory, while for the path below it stat fails with ENOTDIR.
  for (const auto& target : {file, file / "sub"}) {
    try {
      makeDirs(target.string(), 0700);
      ADD_FAILURE() << target;
    } catch (const Error& e) {
      EXPECT_TRUE(errnoIs(e, ENOTDIR)) << e.what();
    }
  }
}

}  // namespace
}  // namespace common
