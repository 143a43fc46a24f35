/*
 * Runs makeDirs and the three open functions on real directories inside a temporary one. Modes are
 * read back with stat, and failures are compared by errno rather than by message text.
 */
#include "common/tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/tempdir.h"

namespace common {
namespace {

// The mask drops the file type bits, leaving permissions with setuid, setgid and sticky.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MakeDirs, CreatesWhatIsMissingAndLeavesTheRest) {
  testsupport::TempDir dir;
  // The umask belongs to the whole process, so the old one is put back at the end. 022 takes
  // nothing from 0700.
  const mode_t mask = ::umask(022);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  makeDirs((dir.path() / "a/b//c/").string(), 0700);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a/b/c"), 0700u);
  EXPECT_EQ(modeOf(dir.path()), 0755u);  // what existed is left alone

  // Differs from the 0700 requested next, so a call that reset existing directories would show.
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
  // Two routes to ENOTDIR: stat finds the file itself, and for "f/sub" stat fails because "f" is
  // no directory.
  for (const auto& target : {file, file / "sub"}) {
    try {
      makeDirs(target.string(), 0700);
      ADD_FAILURE() << target;
    } catch (const Error& e) {
      EXPECT_TRUE(errnoIs(e, ENOTDIR)) << e.what();
    }
  }
}

// The errno of the open that failed, or 0 when it opened.
int openError(const std::function<UniqueFd()>& open) {
  try {
    // The handle is a temporary, closed once it has been checked.
    EXPECT_TRUE(open());
    return 0;
  } catch (const Error& e) {
    return e.sysErrno();
  }
}

// O_NOFOLLOW with O_DIRECTORY: the kernel says ENOTDIR or ELOOP for a link.
bool refusedAsLink(int err) { return err == ENOTDIR || err == ELOOP; }

TEST(OpenDirectory, NoElementIsReachedThroughALink) {
  testsupport::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "real/sub");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  const std::string r = root.string();
  const UniqueFd rootFd = openDirectory(r);

  EXPECT_EQ(openError([&] { return openDirectory(r + "/real"); }), 0);
  EXPECT_TRUE(refusedAsLink(openError([&] { return openDirectory(r + "/link"); })));
  EXPECT_EQ(openError([&] { return openDirectoryAt(rootFd.get(), "real", "real"); }), 0);
  EXPECT_TRUE(refusedAsLink(openError([&] { return openDirectoryAt(rootFd.get(), "link", "link"); })));
  EXPECT_EQ(openError([&] { return openDirectoryAt(rootFd.get(), "none", "none"); }), ENOENT);
  EXPECT_EQ(openError([&] { return openTree(r + "/real/sub"); }), 0);
  // The link is in the middle, where a single open of the whole path would follow it.
  EXPECT_TRUE(refusedAsLink(openError([&] { return openTree(r + "/link/sub"); })));
  // The path is reduced to "/link" under the root before the walk, so the link is what stops it,
  // not EINVAL for "..".
  EXPECT_TRUE(refusedAsLink(openError([&] { return openTree(r + "/real/sub/../../link"); })));
  EXPECT_EQ(openError([&] { return openTree("relative/path"); }), EINVAL);
}

}  // namespace
}  // namespace common
