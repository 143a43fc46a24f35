// Directory trees through handles. Every step that root takes inside a
// directory another account can write goes through a handle and never
// follows a link there. Every walk of a tree holds a bounded number of
// descriptors whatever its depth: an archive may bring a chain of
// directories as deep as its names allow, which a walk holding one handle
// per level could not leave again under the usual descriptor limit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace common {

// Directory handles that never follow a link in the element they open; a
// failure is thrown as Error::system("open", <path or shown>, errno).
UniqueFd openDirectory(const std::string& path);
// The entry `name` of the directory open at `dirFd`; `shown` names it in errors.
UniqueFd openDirectoryAt(int dirFd, const std::string& name, const std::string& shown);
// The directory at an absolute path, every element opened without following
// a link; ".." is refused (EINVAL).
UniqueFd openTree(const std::string& path);

// The names in the directory behind the handle, "." and ".." left out, in
// byte order. The handle itself is not moved.
std::vector<std::string> listDirectory(int dirFd, const std::string& shown);
// Whether the directory behind the handle has no entries.
bool emptyDirectory(int dirFd, const std::string& shown);
enum class EntryKind { kMissing, kDirectory, kOther };
// What `name` is, the entry itself (a link counts as kOther).
EntryKind entryKind(int dirFd, const std::string& name, const std::string& shown);

// Who a directory made by makeDirs belongs to.
struct DirOwner {
  uid_t uid;
  gid_t gid;
};
// Creates every missing directory of the path, parents first, with the mode
// (less the umask) and, when one is given, the owner; directories that exist
// keep their owner and mode. An existing path that is not a directory gives
// "mkdir <path>: not a directory"; other failures their system error.
void makeDirs(const std::string& dir, mode_t mode, const std::optional<DirOwner>& owner = std::nullopt);
// Creates `path` and its missing parents with `mode` (under the umask); an
// existing directory, also one reached through a link, is fine.
void mkdirAll(const std::string& path, mode_t mode);
// Creates the directory `name` with `mode`, retried when a signal interrupts it.
void makeSubdir(int dirFd, const std::string& name, mode_t mode, const std::string& shown);

// Renames `name` of one directory to the same name in another.
void moveEntry(int fromFd, int toFd, const std::string& name, const std::string& shown);

// Removes `path` with everything below it, never following a link; a
// missing path is fine.
void removeAll(const std::string& path);
// Removes the entry `name` of the directory open at `dirFd`, with everything
// below it, through handles only and never following a link (a link is
// removed itself); a missing entry is fine. `shown` names it in errors.
void removeAllAt(int dirFd, const std::string& name, const std::string& shown);
// Removes the directory `name` when it is empty; false when it is not
// (or cannot be removed), true when it is gone.
bool removeEmptySubdir(int dirFd, const std::string& name);

// A place in a directory tree that holds one handle, whatever its depth:
// going down opens the child through the handle and closes the parent;
// going up opens ".." and requires the very directory it came from, so a
// directory moved meanwhile ends the walk instead of leading elsewhere.
class TreeCursor {
 public:
  // Starts at the directory behind `root`, named `shown` in errors.
  TreeCursor(UniqueFd root, std::string shown);

  int fd() const { return fd_.get(); }
  // The path of the current directory, for errors only.
  const std::string& shown() const { return shown_; }
  std::string child(const std::string& name) const { return shown_ + "/" + name; }
  size_t depth() const { return up_.size(); }

  // Into the subdirectory `name`, never through a link (ELOOP or ENOTDIR
  // then, as the system reports them).
  void enter(const std::string& name);
  // Back to the parent.
  void leave();

 private:
  struct Level {
    dev_t dev;
    ino_t ino;
    std::string shown;
  };
  UniqueFd fd_;
  std::string shown_;
  std::vector<Level> up_;
};

// What a walk does at each entry. The cursor stands in the entry's
// directory. `visit` returns whether to walk into a directory; `left` is
// called for a directory walked into, after its entries, with the cursor
// back in its parent.
struct TreeVisitor {
  std::function<bool(TreeCursor&, const std::string& name, const struct stat& st)> visit = {};
  std::function<void(TreeCursor&, const std::string& name)> left = {};
  // An entry gone between the listing and its visit is passed over, not an error.
  bool skipVanished = false;
};

// Depth first from the cursor's directory, each directory's entries in byte
// order, never following a link. The cursor ends where it started.
void walkTree(TreeCursor& cursor, const TreeVisitor& visitor);

}  // namespace common
