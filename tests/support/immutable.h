// The file system's immutable flag, for tests that need a file even root
// cannot remove or replace.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Files made immutable, made mutable again by the destructor (before a
// TempDir above them removes its tree).
class ImmutableFiles {
 public:
  ImmutableFiles() = default;
  ImmutableFiles(const ImmutableFiles&) = delete;
  ImmutableFiles& operator=(const ImmutableFiles&) = delete;
  ~ImmutableFiles() { clear(); }

  // Sets the flag; false where the file system or the capabilities have none.
  bool add(const std::string& path);
  // Lifts the flag from every file added.
  void clear();

 private:
  std::vector<std::string> paths_;
};

}  // namespace testsupport
