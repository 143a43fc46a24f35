/*
 * Creates missing directory chains and deletes whole trees. Deletion runs walkTree over a
 * TreeCursor, which carries one open directory and remembers each level above it by device and
 * inode, so that a return through ".." can be verified. The visitor unlinks non-directories on the
 * way down, and an emptied directory goes once the cursor is back in its parent. The top directory
 * is left to removeAllAt or removeAll, which remove it after its content.
 */
#include "zundbackup/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/dirs.h"
#include "common/error.h"
#include "common/path.h"

namespace zundbackup {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void mkdirAll(const std::string& path, mode_t mode) {
  if (isDirectory(path)) return;
  std::string parent = common::dirName(path);
  // Parents come first: with nothing of a/b/c there, a is made, then a/b, then a/b/c. The tests on
  // parent end the recursion at a root or at the working directory.
  if (parent != path && parent != "." && parent != "/") mkdirAll(parent, mode);
  if (::mkdir(path.c_str(), mode) == 0) return;
  // Saved at once, because the stat in isDirectory may overwrite errno.
  int err = errno;
  // Made meanwhile by someone else, or "path/." style names.
  if (isDirectory(path)) return;
  // The name is taken by something other than a directory, which ENOTDIR says more plainly than
  // EEXIST.
  if (err == EEXIST) err = ENOTDIR;
  throw common::Error::system("mkdir", path, err);
}

namespace {

bool isDirectoryMode(const struct stat& st) { return S_ISDIR(st.st_mode); }

void removeEntry(int dirFd, const std::string& name, bool directory, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    common::throwSystem("remove", shown);
  }
}

// Empties the directory behind the cursor, through handles only, so that
// neither a link nor a path longer than the kernel takes stops it.
void removeContents(TreeCursor& cursor) {
  walkTree(cursor, {.visit =
                        [](TreeCursor& c, const std::string& name, const struct stat& st) {
                          // Only descend here; AT_REMOVEDIR needs an empty directory, so its
                          // removal waits for the left callback.
                          if (isDirectoryMode(st)) return true;
                          removeEntry(c.fd(), name, false, c.child(name));
                          return false;
                        },
                    .left =
                        [](TreeCursor& c, const std::string& name) {
                          removeEntry(c.fd(), name, true, c.child(name));
                        },
                    .skipVanished = true});
}

}  // namespace

TreeCursor::TreeCursor(common::UniqueFd root, std::string shown)
    : fd_(std::move(root)), shown_(std::move(shown)) {}

void TreeCursor::enter(const std::string& name) {
  struct stat here{};
  // The identity of the current directory, kept in up_ for leave() to compare with what ".."
  // opens.
  if (::fstat(fd_.get(), &here) != 0) common::throwSystem("stat", shown_);
  const std::string to = child(name);
  // Opened before any member changes, so a failure here leaves the cursor where it was.
  common::UniqueFd opened = common::openDirectoryAt(fd_.get(), name, to);
  up_.push_back({here.st_dev, here.st_ino, std::move(shown_)});
  fd_ = std::move(opened);
  shown_ = to;
}

void TreeCursor::leave() {
  if (up_.empty()) throw common::Error::system("open", shown_ + "/..", EINVAL);
  const Level& parent = up_.back();
  common::UniqueFd opened = common::openDirectoryAt(fd_.get(), "..", parent.shown);
  struct stat st{};
  if (::fstat(opened.get(), &st) != 0) common::throwSystem("stat", parent.shown);
  // Moved away while we were below it: its ".." is no longer where we were.
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
    throw common::Error::system("open", parent.shown, ESTALE);
  }
  fd_ = std::move(opened);
  // Copied before pop_back, which destroys the level that parent refers to.
  shown_ = parent.shown;
  up_.pop_back();
}

void walkTree(TreeCursor& cursor, const TreeVisitor& visitor) {
  struct Pending {
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Pending> stack;
  stack.push_back({common::listDirectory(cursor.fd(), cursor.shown())});
  while (!stack.empty()) {
    // Fetched anew each round, since the push_back below may move the stack's elements.
    Pending& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      cursor.leave();
      // next was advanced before the descent, so next - 1 is the directory just finished.
      const std::string& name = stack.back().names[stack.back().next - 1];
      if (visitor.left) visitor.left(cursor, name);
      continue;
    }
    const std::string& name = top.names[top.next++];
    struct stat st{};
    if (::fstatat(cursor.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && visitor.skipVanished) continue;
      common::throwSystem("lstat", cursor.child(name));
    }
    // The visitor sees every entry found, but its true counts only for directories; a link is
    // never entered, as the stat did not follow it.
    if (!visitor.visit(cursor, name, st) || !S_ISDIR(st.st_mode)) continue;
    cursor.enter(name);
    stack.push_back({common::listDirectory(cursor.fd(), cursor.shown())});
  }
}

void removeAllAt(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    common::throwSystem("lstat", shown);
  }
  if (S_ISDIR(st.st_mode)) {
    TreeCursor cursor{common::openDirectoryAt(dirFd, name, shown), shown};
    removeContents(cursor);
  }
  removeEntry(dirFd, name, S_ISDIR(st.st_mode), shown);
}

void removeAll(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    common::throwSystem("lstat", path);
  }
  // lstat reports a link as itself, so a link to a directory skips this branch and is unlinked.
  if (S_ISDIR(st.st_mode)) {
    TreeCursor cursor{common::openDirectory(path), path};
    removeContents(cursor);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) common::throwSystem("remove", path);
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) common::throwSystem("remove", path);
}

}  // namespace zundbackup
