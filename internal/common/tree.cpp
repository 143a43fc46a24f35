/*
 * Opens, lists, creates, walks and removes directories, mostly relative to an open handle. A
 * TreeCursor moves one handle up and down a tree, walkTree drives it with an explicit stack of
 * listings, and the recursive removals are walks that delete files on the way down and directories
 * on the way back. makeDirs and mkdirAll work on whole paths instead and accept links to
 * directories.
 */
#include "common/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/error.h"
#include "common/path.h"

namespace common {

namespace {

// O_NOFOLLOW covers only the last element of a path; links in earlier elements are still followed,
// which is why openTree opens one element at a time.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

UniqueFd openDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), kOpenDirectory);
  if (fd < 0) throwSystem("open", path);
  return UniqueFd(fd);
}

UniqueFd openDirectoryAt(int dirFd, const std::string& name, const std::string& shown) {
  int fd = ::openat(dirFd, name.c_str(), kOpenDirectory);
  if (fd < 0) throwSystem("open", shown);
  return UniqueFd(fd);
}

UniqueFd openTree(const std::string& path) {
  const std::string clean = cleanPath(path);
  if (!clean.starts_with("/")) throw Error::system("open", path, EINVAL);
  UniqueFd current = openDirectory("/");
  size_t start = 1;
  // For "/a/b" this opens "a" (shown as "/a"), then "b" (shown as "/a/b"). For "/" the loop does
  // not run and the root handle is returned.
  while (start < clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    const std::string element = clean.substr(start, end - start);
    // ".." is no link, so O_NOFOLLOW would let it climb.
    if (element == "..") throw Error::system("open", path, EINVAL);
    current = openDirectoryAt(current.get(), element, clean.substr(0, end));
    start = end + 1;
  }
  return current;
}

std::vector<std::string> listDirectory(int dirFd, const std::string& shown) {
  // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
  // and the caller's handle stays open.
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwSystem("open", shown);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    throw Error::system("open", shown, err);
  }
  // The copy shares its offset with the caller's handle: start from the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved first because closedir may change errno, and closed before the throw so that the stream
  // does not leak.
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw Error::system("readdirent", shown, err);
  std::sort(names.begin(), names.end());
  return names;
}

bool emptyDirectory(int dirFd, const std::string& shown) { return listDirectory(dirFd, shown).empty(); }

EntryKind entryKind(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kMissing;
    throwSystem("lstat", shown);
  }
  return S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kOther;
}

void makeDirs(const std::string& dir, mode_t mode, const std::optional<DirOwner>& owner) {
  std::vector<std::string> missing;
  // Climbs until something exists. With only "/a" present, "/a/b/c" collects "/a/b/c" and "/a/b",
  // which the second loop creates in reverse. An error other than ENOENT, such as a file used as a
  // parent, ends the climb.
  for (std::string at = cleanPath(dir); at != "/" && at != "."; at = dirName(at)) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw Error::system("mkdir", at, ENOTDIR);
      break;
    }
    if (errno != ENOENT) throwSystem("mkdir", at);
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Another process may have made it meanwhile; it keeps its owner.
      if (errno == EEXIST) continue;
      throwSystem("mkdir", *it);
    }
    if (owner && ::chown(it->c_str(), owner->uid, owner->gid) != 0) throwSystem("chown", *it);
  }
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void mkdirAll(const std::string& path, mode_t mode) {
  if (isDirectory(path)) return;
  std::string parent = dirName(path);
  // Stops the recursion where dirName has nothing higher to give. Parents come first, since mkdir
  // creates just the last element.
  if (parent != path && parent != "." && parent != "/") mkdirAll(parent, mode);
  if (::mkdir(path.c_str(), mode) == 0) return;
  // Kept because the stat in isDirectory can overwrite errno.
  int err = errno;
  // Made meanwhile by someone else, or "path/." style names.
  if (isDirectory(path)) return;
  // The name is taken, yet not by a directory, so the error says that instead of "exists".
  if (err == EEXIST) err = ENOTDIR;
  throw Error::system("mkdir", path, err);
}

void makeSubdir(int dirFd, const std::string& name, mode_t mode, const std::string& shown) {
  // Only EINTR is retried. An existing entry is an error here, unlike in makeDirs and mkdirAll.
  while (::mkdirat(dirFd, name.c_str(), mode) != 0) {
    if (errno != EINTR) throwSystem("mkdir", shown);
  }
}

void moveEntry(int fromFd, int toFd, const std::string& name, const std::string& shown) {
  if (::renameat(fromFd, name.c_str(), toFd, name.c_str()) != 0) throwSystem("rename", shown);
}

TreeCursor::TreeCursor(UniqueFd root, std::string shown) : fd_(std::move(root)), shown_(std::move(shown)) {}

void TreeCursor::enter(const std::string& name) {
  struct stat here {};
  if (::fstat(fd_.get(), &here) != 0) throwSystem("stat", shown_);
  // Built before shown_ is moved into up_ below. The open also precedes both changes, so a failed
  // open leaves the cursor where it was.
  const std::string to = child(name);
  UniqueFd opened = openDirectoryAt(fd_.get(), name, to);
  up_.push_back({here.st_dev, here.st_ino, std::move(shown_)});
  fd_ = std::move(opened);
  shown_ = to;
}

void TreeCursor::leave() {
  if (up_.empty()) throw Error::system("open", shown_ + "/..", EINVAL);
  // A reference into up_, so the level is popped last, after its path has been copied. Until the
  // checks pass the cursor is unchanged.
  const Level& parent = up_.back();
  UniqueFd opened = openDirectoryAt(fd_.get(), "..", parent.shown);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) throwSystem("stat", parent.shown);
  // Moved away while we were below it: its ".." is no longer where we were.
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
    throw Error::system("open", parent.shown, ESTALE);
  }
  fd_ = std::move(opened);
  shown_ = parent.shown;
  up_.pop_back();
}

void walkTree(TreeCursor& cursor, const TreeVisitor& visitor) {
  // One listing per level, held in memory rather than as an open handle. `next` is already past
  // the entry being worked on.
  struct Pending {
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Pending> stack;
  stack.push_back({listDirectory(cursor.fd(), cursor.shown())});
  while (!stack.empty()) {
    Pending& top = stack.back();
    // A finished level is popped before the cursor climbs. The starting directory ends the loop
    // instead, with no leave() and no `left` call.
    if (top.next == top.names.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      cursor.leave();
      // After entering the first of {"a", "b"}, `next` is 1, so the directory just left is
      // names[0].
      const std::string& name = stack.back().names[stack.back().next - 1];
      if (visitor.left) visitor.left(cursor, name);
      continue;
    }
    const std::string& name = top.names[top.next++];
    struct stat st {};
    if (::fstatat(cursor.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && visitor.skipVanished) continue;
      throwSystem("lstat", cursor.child(name));
    }
    // `visit` sees every entry reached here, but its answer matters only for directories.
    if (!visitor.visit(cursor, name, st) || !S_ISDIR(st.st_mode)) continue;
    cursor.enter(name);
    stack.push_back({listDirectory(cursor.fd(), cursor.shown())});
  }
}

namespace {

void removeEntry(int dirFd, const std::string& name, bool directory, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    throwSystem("remove", shown);
  }
}

// Empties the directory behind the cursor, through handles only, so that
// neither a link nor a path longer than the kernel takes stops it.
void removeContents(TreeCursor& cursor) {
  walkTree(cursor, {.visit =
                        [](TreeCursor& c, const std::string& name, const struct stat& st) {
                          // For d/x: d is entered, x is unlinked, and d is removed by `left` once
                          // it is empty.
                          if (S_ISDIR(st.st_mode)) return true;
                          removeEntry(c.fd(), name, false, c.child(name));
                          return false;
                        },
                    .left = [](TreeCursor& c,
                               const std::string& name) { removeEntry(c.fd(), name, true, c.child(name)); },
                    .skipVanished = true});
}

}  // namespace

void removeAllAt(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throwSystem("lstat", shown);
  }
  if (S_ISDIR(st.st_mode)) {
    TreeCursor cursor{openDirectoryAt(dirFd, name, shown), shown};
    removeContents(cursor);
  }
  // Uses the type seen at the start: a link is not a directory there, so the link itself is
  // unlinked.
  removeEntry(dirFd, name, S_ISDIR(st.st_mode), shown);
}

void removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throwSystem("lstat", path);
  }
  if (S_ISDIR(st.st_mode)) {
    // Refuses a link that took the directory's place since the lstat.
    TreeCursor cursor{openDirectory(path), path};
    removeContents(cursor);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throwSystem("remove", path);
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwSystem("remove", path);
}

bool removeEmptySubdir(int dirFd, const std::string& name) {
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace common
