#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/file_access.h"
#include "common/json.h"
#include "common/path.h"
#include "common/temp_file.h"
#include "common/tree.h"
#include "common/unique_fd.h"
#include "zundbackup/backup.h"
#include "zundbackup/collect.h"

namespace zundbackup {

using common::Error;
using common::UniqueFd;

namespace {

// The creation time rounded to the nearest second, halves up.
std::int64_t entryTime(common::SysTime t) {
  using std::chrono::floor;
  using std::chrono::seconds;
  auto rounded = floor<seconds>(t + std::chrono::milliseconds(500));
  return rounded.time_since_epoch().count();
}

// A tar writer in a gzip writer, straight into the temporary file.
class ArchiveWriter {
 public:
  ArchiveWriter(int fd, std::string path) : path_(std::move(path)) {
    sink_.fd = fd;
    a_ = archive_write_new();
    if (a_ == nullptr) throw Error("archive: out of memory");
    // Plain ustar headers, with a pax header only where a field does not fit.
    check(archive_write_set_format_pax_restricted(a_));
    check(archive_write_add_filter_gzip(a_));
    // No time stamp in the gzip header: the same trees give the same bytes.
    archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr);
    // End after the two zero blocks; no padding to a full tape record.
    check(archive_write_set_bytes_in_last_block(a_, 1));
    check(archive_write_open(a_, &sink_, nullptr, &ArchiveWriter::write, nullptr));
  }
  ~ArchiveWriter() {
    if (a_ != nullptr) archive_write_free(a_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  void add(const std::string& name, std::uint32_t mode, std::string_view content, std::int64_t mtime) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    if (!entry) throw Error("archive: out of memory");
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), mode);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    archive_entry_set_mtime(entry.get(), mtime, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    // A warning only says that a name is not text in this locale; it is stored as bytes.
    check(archive_write_header(a_, entry.get()), ARCHIVE_WARN);
    if (content.empty()) return;
    la_ssize_t n = archive_write_data(a_, content.data(), content.size());
    if (n < 0 || static_cast<size_t>(n) != content.size()) fail();
  }

  // The end-of-archive blocks and the gzip trailer.
  void close() {
    int r = archive_write_close(a_);
    if (r != ARCHIVE_OK) fail();
  }

 private:
  struct Sink {
    int fd = -1;
    int err = 0;
  };

  static la_ssize_t write(struct archive* a, void* client, const void* buf, size_t size) {
    auto* sink = static_cast<Sink*>(client);
    const int err = common::tryWriteAll(sink->fd, {static_cast<const char*>(buf), size});
    if (err != 0) {
      sink->err = err;
      archive_set_error(a, err, "write failed");
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }

  void check(int r, int worst = ARCHIVE_OK) {
    if (r < worst) fail();
  }

  [[noreturn]] void fail() {
    if (sink_.err != 0) throw Error::system("write", path_, sink_.err);
    const char* msg = archive_error_string(a_);
    throw Error("write " + path_ + ": " + (msg != nullptr ? msg : "archive error"));
  }

  std::string path_;
  Sink sink_;
  struct archive* a_ = nullptr;
};

void writeArchiveIn(int dirFd, const std::string& dir, const std::string& name, const std::string& manifest,
                    const std::vector<Blob>& blobs, common::SysTime createdAt,
                    const std::optional<ArchiveOwner>& owner) {
  const std::string archivePath = common::joinPath({dir, name});
  // The temporary archive beside its target; the umask may have taken bits
  // away, so its mode is set through the handle: the archive is ours alone.
  common::DirTempFile temp(dirFd, dir, ".zund-backup-", ".new");
  temp.chmod(0600);
  if (owner) {
    // Through the handle, before the archive appears under its name.
    while (::fchown(temp.fd(), owner->uid, owner->gid) != 0) {
      if (errno != EINTR) common::throwSystem("chown", temp.path());
    }
  }

  std::int64_t mtime = entryTime(createdAt);
  {
    ArchiveWriter writer(temp.fd(), temp.path());
    writer.add(kManifestName, 0600, manifest, mtime);
    for (const Blob& blob : blobs) writer.add(blob.file.path, blob.file.mode, blob.content, mtime);
    writer.close();
  }
  temp.sync();
  temp.close();
  temp.renameTo(name, archivePath);
}

// Both trees read into memory, sorted, with the manifest that lists them.
struct Collected {
  Manifest manifest;
  std::string manifestJSON;
  std::vector<Blob> blobs;
};

Collected collectBoth(const std::string& webDir, const std::string& runtimeDir, const std::string& version,
                      const std::string& source, common::SysTime createdAt) {
  Collected c;
  Totals totals;
  c.blobs = collect(kWebPrefix, webDir, totals);
  std::vector<Blob> runtime = collect(kRuntimePrefix, runtimeDir, totals);
  c.blobs.insert(c.blobs.end(), std::make_move_iterator(runtime.begin()),
                 std::make_move_iterator(runtime.end()));
  runtime.clear();
  std::sort(c.blobs.begin(), c.blobs.end(),
            [](const Blob& a, const Blob& b) { return a.file.path < b.file.path; });

  c.manifest.schema = kSchema;
  c.manifest.product = kProduct;
  c.manifest.created_at = createdAt;
  c.manifest.version = version;
  c.manifest.source = source;
  c.manifest.files.reserve(c.blobs.size());
  for (const Blob& blob : c.blobs) c.manifest.files.push_back(blob.file);
  c.manifestJSON = common::json::encode(c.manifest);
  // Extract counts the manifest into the content limit; so must we.
  if (totals.bytes + static_cast<std::int64_t>(c.manifestJSON.size()) > kMaxBytes) {
    throw Error(kTooLarge);
  }
  return c;
}

}  // namespace

Manifest Create(const std::string& archivePath, const std::string& webDir, const std::string& runtimeDir,
                const std::string& version, const std::string& source, common::SysTime createdAt) {
  Collected c = collectBoth(webDir, runtimeDir, version, source, createdAt);
  std::string dir = common::dirName(archivePath);
  common::mkdirAll(dir, 0700);
  // The archive's directory may belong to the account that fetches it: work
  // inside the directory found now, never through a link put there later.
  UniqueFd dirFd = common::openDirectory(dir);
  writeArchiveIn(dirFd.get(), dir, std::string(common::baseName(archivePath)), c.manifestJSON, c.blobs,
                 createdAt, std::nullopt);
  return c.manifest;
}

Manifest CreateIn(int dirFd, const std::string& dir, const std::string& name, const std::string& webDir,
                  const std::string& runtimeDir, const std::string& version, const std::string& source,
                  common::SysTime createdAt, const std::optional<ArchiveOwner>& owner) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    throw Error::system("open", common::joinPath({dir, name}), EINVAL);
  Collected c = collectBoth(webDir, runtimeDir, version, source, createdAt);
  writeArchiveIn(dirFd, dir, name, c.manifestJSON, c.blobs, createdAt, owner);
  return c.manifest;
}

std::string Filename(common::SysTime t) {
  return "zund-vpn-backup-" + common::formatCompactUTC(t) + ".tar.gz";
}

}  // namespace zundbackup
