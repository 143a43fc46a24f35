// Temporary directories and small file helpers for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh directory under $TMPDIR (netns-init points it into the test's
// private /run), removed with everything in it by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zund-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes path()/name (parents created) and returns its full path.
  std::filesystem::path write(const std::string& name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::filesystem::path path_;
};

// Replaces the file atomically (a temporary beside it, then rename) with the given mode.
void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);
// The whole file; throws when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
