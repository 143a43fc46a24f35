// The configuration backup: one gzip-compressed tar holding "manifest.json"
// and a copy of the web server's and the daemon's state trees.
//
// Archives are uploaded by users and unpacked by root, so Extract treats
// every archive as hostile, and Create refuses any backup that Extract would
// refuse later instead of reporting it as made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.h"

#include "runtimeapi/codes.h"

namespace zundbackup {

// Error codes (the whole text of the error).
inline constexpr const char* kStateUnavailable = "BACKUP_STATE_UNAVAILABLE";
inline constexpr const char* kUnsupportedFile = "BACKUP_UNSUPPORTED_FILE";
inline constexpr const char* kTooManyFiles = "BACKUP_TOO_MANY_FILES";
inline constexpr const char* kTooLarge = "BACKUP_TOO_LARGE";
inline constexpr const char* kInvalid = runtimeapi::kBackupInvalid;
inline constexpr const char* kIncompatible = "BACKUP_INCOMPATIBLE";
inline constexpr const char* kChecksumMismatch = "BACKUP_CHECKSUM_MISMATCH";
// A tree's top level holds a name the restore keeps for its side directories.
inline constexpr const char* kReservedName = "BACKUP_RESERVED_NAME";

inline constexpr int kSchema = 1;
inline constexpr const char* kProduct = "zund-vpn-server";
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kWebPrefix = "web";
inline constexpr const char* kRuntimePrefix = "runtime";
// The restore's side directories at the top of each live tree: never
// content, so Create leaves them out and Extract refuses them.
inline constexpr const char* kRestoreNewName = ".restore-new";
inline constexpr const char* kRestoreOldName = ".restore-old";

// Limits, the same for both directions: an archive holds at most kMaxEntries
// entries (the manifest and kMaxFiles files) and at most kMaxBytes of content
// (the manifest included); the archive file itself is at most kMaxBytes.
inline constexpr std::int64_t kMaxBytes = 64 << 20;
inline constexpr std::size_t kMaxFiles = 4096;
inline constexpr std::size_t kMaxEntries = kMaxFiles + 1;
// Names a file system can hold everywhere: NAME_MAX per element, PATH_MAX in all.
inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr std::size_t kMaxElementBytes = 255;

// One archived file as the manifest lists it.
struct File {
  std::string path;  // entry name, "web/..." or "runtime/..."
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // the nine permission bits, 384 for 0600
  std::string sha256;      // 64 lower-case hexadecimal digits

  template <class V> void visit(V& v) {
    v("path", path);
    v("size", size);
    v("mode", mode);
    v("sha256", sha256);
  }
  bool operator==(const File&) const = default;
};

// The content of "manifest.json".
struct Manifest {
  int schema = 0;
  std::string product;
  common::SysTime created_at{};
  std::string version;
  std::string source;
  std::vector<File> files;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("product", product);
    v("created_at", created_at);
    v("version", version);
    v("source", source);
    v("files", files);
  }
  bool operator==(const Manifest&) const = default;
};

// What a manifest says, without its file list: the "backup" member of the
// daemon's replies and of the restore status, keys in byte order.
struct BackupSummary {
  std::string created_at;
  int64_t files = 0;  // how many files the manifest lists
  std::string product;
  int64_t schema = 0;
  std::string source;
  std::string version;

  template <class V> void visit(V& v) {
    v("created_at", created_at);
    v("files", files);
    v("product", product);
    v("schema", schema);
    v("source", source);
    v("version", version);
  }
  bool operator==(const BackupSummary&) const = default;
};

BackupSummary Summarize(const Manifest& m);

// Writes a complete archive of both trees atomically at `archivePath` and
// returns the manifest written into it. Throws the codes above, or the
// system's error; on failure no archive and no temporary file are left.
Manifest Create(const std::string& archivePath, const std::string& webDir, const std::string& runtimeDir,
                const std::string& version, const std::string& source, common::SysTime createdAt);

// The account an archive is handed to.
struct ArchiveOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// As Create, into the directory open at `dirFd` (named `dir` in errors)
// under the plain file name `name`. With an owner, the archive is handed to
// it through its handle before it appears under its name, so nothing
// swapped in by a path can receive that ownership.
Manifest CreateIn(int dirFd, const std::string& dir, const std::string& name, const std::string& webDir,
                  const std::string& runtimeDir, const std::string& version, const std::string& source,
                  common::SysTime createdAt, const std::optional<ArchiveOwner>& owner);

// Checks the whole archive, then replaces `destination` with its files and
// returns the manifest. Nothing is written until every check has passed; a
// failure while writing leaves the destination partly written.
Manifest Extract(const std::string& archivePath, const std::string& destination);

// As Extract, for the archive named `name` in the directory open at
// `dirFd`: a directory that another account may change is never left
// through a link put into the archive's path.
Manifest ExtractAt(int dirFd, const std::string& name, const std::string& destination);

// "zund-vpn-backup-20250314T093005Z.tar.gz": the time in UTC, fraction dropped.
std::string Filename(common::SysTime t);

}  // namespace zundbackup
