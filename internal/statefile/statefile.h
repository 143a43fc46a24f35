// Trusted JSON state files and atomic replacement of small files.
//
// Reading trusts a file only when it is a regular file owned by the expected
// user, with permission bits exactly 0600 and one link. Writing trusts the
// directory (ours, writable by nobody else) and any existing target (a
// regular file of ours with one link), then replaces the target through a
// temporary file beside it, flushed before and after the rename.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace statefile {

inline constexpr const char* kUntrustedFile = "untrusted state file";
inline constexpr const char* kTrailingData = "state has trailing data";
inline constexpr const char* kUntrustedDirectory = "untrusted state directory";
inline constexpr const char* kUntrustedTarget = "untrusted target";

namespace detail {
// Opens and checks the file, hands its text to `decode` (which decodes the
// first JSON value and sets the rest after it), then refuses anything but
// white space in that rest.
void readTrusted(const std::string& path, uid_t owner,
                 const std::function<void(std::string_view text, std::string_view* rest)>& decode);
}  // namespace detail

// Fills `record` in place from the file, which must belong to `owner`. Keys
// the file lacks keep the caller's preset values; unknown keys are ignored.
// A missing file throws the system's error (see common::isNotExist).
template <class T> void ReadOwned(const std::string& path, T& record, uid_t owner) {
  detail::readTrusted(path, owner, [&record](std::string_view text, std::string_view* rest) {
    common::json::decodeStateText(text, record, rest);
  });
}

// ReadOwned with the effective uid of this process.
template <class T> void Read(const std::string& path, T& record) { ReadOwned(path, record, ::geteuid()); }

// Replaces the file at `path` with `data`, giving it exactly the permission
// bits of `mode` whatever the umask. The old file stays untouched on failure.
void Bytes(const std::string& path, std::string_view data, mode_t mode);

// Bytes, unless the file already is exactly what Bytes would leave: the
// same bytes in a regular file of this process's user and of the group a
// new file there gets, with exactly `mode`'s bits and one link. Then it is
// left as it is (same inode, same times) and nothing is written. Returns
// whether it wrote.
bool BytesIfChanged(const std::string& path, std::string_view data, mode_t mode);

// Throws unless `dir` is a real directory of this process's user that nobody
// else may write, as every write here requires; the text names the
// directory and what is wrong with it (its mode and owner).
void CheckDirectory(const std::string& dir);

// Compact JSON of `value`, stored with Bytes and mode 0600.
template <class T> void Write(const std::string& path, const T& value) {
  Bytes(path, common::json::encode(value), 0600);
}

}  // namespace statefile
