/*
 * Checks that CreateIn puts the archive into the directory behind its handle, whatever the path
 * beside it names by then. The fixture opens "exports" under the test root and passes that handle
 * together with the path; the tests then look at what is on disk. Handing the archive to another
 * uid needs root's rights.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/unique_fd.h"
#include "zundbackup/archive_testing.h"
#include "zundbackup/backup.h"

namespace zundbackup {
namespace {

namespace fs = std::filesystem;
using namespace zundbackup::testing;

class CreateInTest : public BackupFixture {
 public:
  common::UniqueFd openDir(const fs::path& dir) {
    fs::create_directories(dir);
    return common::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  Manifest createIn(int fd, const std::string& name, const std::optional<ArchiveOwner>& owner) {
    return CreateIn(fd, (root() / "exports").string(), name, webDir().string(), runtimeDir().string(),
                    "0.1.0~zund19", "abc123", *common::parseRFC3339("2025-03-14T09:30:05.7Z"), owner);
  }
};

// The archive lands in the directory behind the handle, owned as asked,
// even when the path has been pointed elsewhere since the open.
TEST_F(CreateInTest, WritesThroughTheHandleAndHandsTheArchiveOver) {
  put(webDir(), "admin.json", "{}", 0600);
  common::UniqueFd dir = openDir(root() / "exports");
  // The handle stays on the renamed directory while the path given to CreateIn now leads to
  // "elsewhere", so a write by path would show up there.
  fs::rename(root() / "exports", root() / "moved");
  fs::create_directories(root() / "elsewhere");
  fs::create_symlink(root() / "elsewhere", root() / "exports");

  Manifest m = createIn(dir.get(), "x.tar.gz", ArchiveOwner{4321, 4322});
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
  struct stat st {};
  ASSERT_EQ(::lstat((root() / "moved" / "x.tar.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Extract((root() / "moved" / "x.tar.gz").string(), destination().string()).files, m.files);
}

TEST_F(CreateInTest, NamesThatAreNoPlainFileNameAreRefused) {
  common::UniqueFd dir = openDir(root() / "exports");
  // CreateIn tests the name before it reads either tree, so these are refused whatever the trees
  // hold.
  for (const char* name : {"", ".", "..", "a/b", "../x.tar.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(createIn(dir.get(), name, std::nullopt), common::Error);
  }
  EXPECT_TRUE(fs::is_empty(root() / "exports"));
}

TEST_F(CreateInTest, RefusedTreeLeavesNothing) {
  // The walk meets the link and throws before writeArchiveIn opens its temporary file, so the
  // directory is never written to.
  fs::create_symlink("/etc/passwd", webDir() / "passwd");
  common::UniqueFd dir = openDir(root() / "exports");
  try {
    createIn(dir.get(), "x.tar.gz", ArchiveOwner{4321, 4322});
    ADD_FAILURE() << "created";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), kUnsupportedFile);
  }
  EXPECT_TRUE(fs::is_empty(root() / "exports"));
}

}  // namespace
}  // namespace zundbackup
