// Removes what a step made when the scope ends, unless the step kept it: a
// socket, a companion file, a one-time download, a half-made tree.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace common {

class RemoveOnExit {
 public:
  // Unlinks the file at `path`.
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // Removes it with `remove` (a tree's remover, say) in place of unlink.
  RemoveOnExit(std::string path, std::function<void(const std::string&)> remove)
      : path_(std::move(path)), remove_(std::move(remove)) {}
  // A failed removal is dropped: an error may be on its way already.
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

  void keep() { kept_ = true; }

 private:
  std::string path_;
  std::function<void(const std::string&)> remove_;
  bool kept_ = false;
};

}  // namespace common
