#include "zundbackup/collect.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/digest.h"
#include "common/error.h"
#include "common/file_access.h"
#include "common/path.h"
#include "common/tree.h"
#include "common/unique_fd.h"
#include "zundbackup/names.h"

namespace zundbackup {

using common::Error;
using common::UniqueFd;

namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a pipe swapped in after the type test must not hang the walk.
constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Extract accepts no other permission bits, so neither does Create.
bool restorableMode(mode_t perm) { return perm == 0600 || perm == 0644; }

class TreeWalk {
 public:
  TreeWalk(const std::string& prefix, const std::string& root, Totals& totals)
      : prefix_(prefix), root_(root), totals_(totals) {}

  std::vector<Blob> run() {
    int fd = ::open(root_.c_str(), kOpenDirectory);
    // A link in place of the root is refused too: it could lead anywhere.
    if (fd < 0) throw Error(kStateUnavailable);
    common::TreeCursor cursor(UniqueFd(fd), root_);
    common::walkTree(cursor, {.visit = [this](common::TreeCursor& c, const std::string& name,
                                              const struct stat& st) { return visit(c, name, st); }});
    return std::move(blobs_);
  }

 private:
  // The entry's path below the root; the cursor's paths all begin with it.
  std::string relativeOf(const common::TreeCursor& c, const std::string& name) const {
    return c.child(name).substr(root_.size() + 1);
  }

  bool visit(common::TreeCursor& c, const std::string& name, const struct stat& st) {
    const std::string relative = relativeOf(c, name);
    // Side directories of an interrupted or unfinished restore are no
    // content, and no archive may bring them back.
    if (c.depth() == 0 && reservedName(name)) return false;
    std::string entry = entryName(prefix_, relative);
    if (S_ISDIR(st.st_mode)) {
      // Nothing below a name this long could be restored.
      if (!nameFits(entry)) throw Error(kUnsupportedFile);
      return true;
    }
    if (!S_ISREG(st.st_mode)) throw Error(kUnsupportedFile);
    if (!safeName(entry) || !nameFits(entry)) throw Error(kUnsupportedFile);
    if (totals_.files >= kMaxFiles) throw Error(kTooManyFiles);
    blobs_.push_back(readFile(c.fd(), name, relative, std::move(entry)));
    return false;
  }

  // A link or other file put in place after the type test counts as what it is.
  UniqueFd openChild(int dirFd, const std::string& name, int flags, const std::string& relative) {
    int fd = ::openat(dirFd, name.c_str(), flags);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) throw Error(kUnsupportedFile);
      common::throwSystem("open", shown(relative));
    }
    return UniqueFd(fd);
  }

  Blob readFile(int dirFd, const std::string& name, const std::string& relative, std::string entry) {
    std::string path = shown(relative);
    UniqueFd fd = openChild(dirFd, name, kOpenFile, relative);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) common::throwSystem("stat", path);
    std::int64_t room = kMaxBytes - totals_.bytes;
    const auto fault = common::checkFile(st, {.maxBytes = static_cast<size_t>(room), .oneLink = true});
    if (fault == common::FileFault::kNotRegular || fault == common::FileFault::kLinks) {
      throw Error(kUnsupportedFile);
    }
    mode_t perm = st.st_mode & 0777;
    if (!restorableMode(perm)) throw Error(kUnsupportedFile);
    if (fault == common::FileFault::kTooLarge) throw Error(kTooLarge);

    // Read one byte past the room, so a file that grows meanwhile is caught too.
    std::string content = common::readUpTo(fd.get(), static_cast<size_t>(room) + 1, path);
    auto size = static_cast<std::int64_t>(content.size());
    if (size > room) throw Error(kTooLarge);
    totals_.bytes += size;
    totals_.files++;

    Blob blob;
    blob.file.path = std::move(entry);
    blob.file.size = size;
    blob.file.mode = perm;
    blob.file.sha256 = common::sha256Hex(content);
    blob.content = std::move(content);
    return blob;
  }

  std::string shown(const std::string& relative) const {
    return relative.empty() ? root_ : common::joinPath({root_, relative});
  }

  const std::string& prefix_;
  const std::string& root_;
  Totals& totals_;
  std::vector<Blob> blobs_;
};

}  // namespace

std::vector<Blob> collect(const std::string& prefix, const std::string& root, Totals& totals) {
  return TreeWalk(prefix, root, totals).run();
}

}  // namespace zundbackup
