// A temporary file created exclusively inside an open directory, to be
// renamed over its target there: closed and removed on every way out
// unless the rename happened.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace common {

class DirTempFile {
 public:
  // Creates "<prefix><random decimal><suffix>" in the directory with mode
  // 0600, never following or reusing an existing name.
  DirTempFile(int dirFd, const std::string& dir, std::string_view prefix, std::string_view suffix = "");
  ~DirTempFile();
  DirTempFile(const DirTempFile&) = delete;
  DirTempFile& operator=(const DirTempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Sets the permission bits through the handle, so the umask has no say.
  void chmod(mode_t mode);
  void writeAll(std::string_view data);
  void sync();
  void close();
  // Renames the file to `base` in the same directory; `target` names it in errors.
  void renameTo(const std::string& base, const std::string& target);

 private:
  int dirFd_;
  std::string name_;
  std::string path_;
  UniqueFd fd_;
  bool renamed_ = false;
};

}  // namespace common
