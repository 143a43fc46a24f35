#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "common/digest.h"
#include "common/error.h"
#include "common/file_access.h"
#include "common/json.h"
#include "common/path.h"
#include "common/tree.h"
#include "common/unique_fd.h"
#include "zundbackup/backup.h"
#include "zundbackup/names.h"

namespace zundbackup {

using common::Error;
using common::UniqueFd;

namespace {

// How much of the archive file is ever read.
constexpr std::int64_t kMaxArchiveRead = kMaxBytes + 1;
// How much tar data the gzip stream may unpack to: the content limit, room
// for the headers of every entry (a pax header with the longest name
// included) and some slack for read-ahead. Anything more is not an archive
// of ours but a decompression bomb.
constexpr std::int64_t kMaxTarStream =
    kMaxBytes + static_cast<std::int64_t>(kMaxEntries) * (8 << 10) + (1 << 20);
constexpr size_t kChunk = 64 << 10;

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

ArchivePtr newReader() {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) throw Error("archive: out of memory");
  return a;
}

// The archive file, opened without following a link and checked on its
// handle: a regular file of at most kMaxBytes.
UniqueFd openArchive(int dirFd, const std::string& path) {
  UniqueFd file = common::openForReadingAt(dirFd, path);
  if (!file) throw Error(kInvalid);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 ||
      common::checkFile(st, {.maxBytes = kMaxBytes}) != common::FileFault::kNone) {
    throw Error(kInvalid);
  }
  return file;
}

// The unpacked gzip stream of the archive file: libarchive's gzip filter
// under its raw format, fed at most kMaxArchiveRead bytes of the file.
class GzipStream {
 public:
  explicit GzipStream(int fd) : fd_(fd), a_(newReader()) {
    // Anything but the built-in decoder would mean running a program.
    if (archive_read_support_filter_gzip(a_.get()) != ARCHIVE_OK) {
      throw Error("archive: no built-in gzip support");
    }
    if (archive_read_support_format_raw(a_.get()) != ARCHIVE_OK) {
      throw Error("archive: no raw format support");
    }
    if (archive_read_open(a_.get(), this, nullptr, &GzipStream::readFile, nullptr) != ARCHIVE_OK) {
      throw Error(kInvalid);
    }
    // Without a gzip header the raw format would pass the bytes through.
    if (archive_filter_count(a_.get()) != 2 || archive_filter_code(a_.get(), 0) != ARCHIVE_FILTER_GZIP) {
      throw Error(kInvalid);
    }
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(a_.get(), &entry) != ARCHIVE_OK) throw Error(kInvalid);
  }

  // Up to `size` bytes; 0 at the end, negative on bad data.
  la_ssize_t read(void* buf, size_t size) { return archive_read_data(a_.get(), buf, size); }

 private:
  static la_ssize_t readFile(struct archive* a, void* client, const void** buf) {
    auto* self = static_cast<GzipStream*>(client);
    std::int64_t room = kMaxArchiveRead - self->consumed_;
    if (room <= 0) return 0;
    size_t want = std::min<size_t>(sizeof self->buf_, static_cast<size_t>(room));
    for (;;) {
      ssize_t n = ::read(self->fd_, self->buf_, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        archive_set_error(a, errno, "read failed");
        return -1;
      }
      self->consumed_ += n;
      *buf = self->buf_;
      return n;
    }
  }

  int fd_;
  ArchivePtr a_;
  std::int64_t consumed_ = 0;
  char buf_[kChunk];
};

// A tar reader over the gzip stream that stops the stream at kMaxTarStream.
class TarReader {
 public:
  explicit TarReader(GzipStream& gzip) : gzip_(gzip), a_(newReader()) {
    if (archive_read_support_format_tar(a_.get()) != ARCHIVE_OK) {
      throw Error("archive: no tar support");
    }
    if (archive_read_open(a_.get(), this, nullptr, &TarReader::readStream, nullptr) != ARCHIVE_OK) {
      throw Error(kInvalid);
    }
  }

  // The next entry, or nullptr at the regular end of the archive.
  struct archive_entry* next() {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_.get(), &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // A warning (a name that is no text in this locale, an ignored pax
    // record) still gives a whole header, and every field used is checked.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw Error(kInvalid);
    return entry;
  }

  // The entry's content, which must be exactly `size` bytes.
  std::string content(std::int64_t size) {
    std::string data(static_cast<size_t>(size) + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
      la_ssize_t n = archive_read_data(a_.get(), data.data() + got, data.size() - got);
      if (n < 0) throw Error(kInvalid);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != static_cast<size_t>(size)) throw Error(kInvalid);
    data.resize(got);
    return data;
  }

 private:
  static la_ssize_t readStream(struct archive* a, void* client, const void** buf) {
    auto* self = static_cast<TarReader*>(client);
    std::int64_t room = kMaxTarStream - self->unpacked_;
    if (room <= 0) {
      archive_set_error(a, EFBIG, "archive unpacks to too much data");
      return -1;
    }
    size_t want = std::min<size_t>(sizeof self->buf_, static_cast<size_t>(room));
    la_ssize_t n = self->gzip_.read(self->buf_, want);
    if (n < 0) {
      archive_set_error(a, EINVAL, "bad gzip data");
      return -1;
    }
    self->unpacked_ += n;
    *buf = self->buf_;
    return n;
  }

  GzipStream& gzip_;
  ArchivePtr a_;
  std::int64_t unpacked_ = 0;
  char buf_[kChunk];
};

struct Entry {
  std::string content;
  std::uint32_t perm = 0;
};

// What phase 1 keeps: the manifest and every other entry by name.
struct Contents {
  bool manifestSeen = false;
  Manifest manifest;
  std::map<std::string, Entry> entries;
};

bool regularFileEntry(struct archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One JSON value and nothing after it; keys the record lacks are ignored.
void decodeManifest(const std::string& text, Manifest& manifest) {
  try {
    std::string_view rest;
    common::json::Value v = common::json::parseFirst(text, &rest);
    for (char c : rest) {
      if (!jsonSpace(c)) throw Error(kInvalid);
    }
    common::json::decodeState(v, manifest);
  } catch (const std::exception&) {
    throw Error(kInvalid);
  }
}

void readEntry(TarReader& tar, struct archive_entry* entry, std::int64_t& sum, Contents& out) {
  const char* rawName = archive_entry_pathname(entry);
  if (rawName == nullptr) throw Error(kInvalid);
  std::string name(rawName);
  if (!regularFileEntry(entry) || !safeName(name) || !nameFits(name)) throw Error(kInvalid);
  if (!archive_entry_size_is_set(entry)) throw Error(kInvalid);
  std::int64_t size = archive_entry_size(entry);
  if (size < 0 || size > kMaxBytes) throw Error(kInvalid);
  sum += size;
  if (sum > kMaxBytes) throw Error(kTooLarge);
  bool isManifest = name == kManifestName;
  if (!isManifest && out.entries.contains(name)) throw Error(kInvalid);
  std::string content = tar.content(size);
  if (isManifest) {
    decodeManifest(content, out.manifest);
    if (out.manifestSeen) throw Error(kInvalid);
    out.manifestSeen = true;
    return;
  }
  out.entries[name] = Entry{std::move(content), archive_entry_perm(entry) & 0777};
}

Contents readArchive(int dirFd, const std::string& archivePath) {
  UniqueFd file = openArchive(dirFd, archivePath);
  GzipStream gzip(file.get());
  TarReader tar(gzip);
  Contents out;
  std::int64_t sum = 0;
  for (size_t count = 0;; ++count) {
    if (count > kMaxEntries) throw Error(kTooManyFiles);
    struct archive_entry* entry = tar.next();
    if (entry == nullptr) break;
    readEntry(tar, entry, sum, out);
  }
  return out;
}

void checkCompatible(const Contents& c) {
  if (!c.manifestSeen || c.manifest.schema != kSchema || c.manifest.product != kProduct ||
      c.manifest.files.size() != c.entries.size()) {
    throw Error(kIncompatible);
  }
}

// The manifest and the entries must be the same set of files, byte for byte.
void checkFiles(const Contents& c) {
  std::set<std::string_view> listed;
  for (const File& f : c.manifest.files) {
    if (!safeName(f.path) || f.path == kManifestName || !listed.insert(f.path).second) {
      throw Error(kInvalid);
    }
    if (f.mode != 0600 && f.mode != 0644) throw Error(kInvalid);
    // The restore could only refuse it after stopping the services.
    if (reservedEntry(f.path)) throw Error(kReservedName);
    auto it = c.entries.find(f.path);
    if (it == c.entries.end()) throw Error(kInvalid);
    const Entry& e = it->second;
    if (static_cast<std::int64_t>(e.content.size()) != f.size) throw Error(kInvalid);
    if (e.perm != f.mode) throw Error(kInvalid);
    if (common::sha256Hex(e.content) != f.sha256) throw Error(kChecksumMismatch);
  }
  // A file standing where another file needs a directory ("web/a" and
  // "web/a/b") could only fail halfway through writing.
  for (const File& f : c.manifest.files) {
    for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
      if (listed.contains(std::string_view(f.path).substr(0, slash))) throw Error(kInvalid);
    }
  }
}

// Creates the missing directories of `relative` below `dirFd` (mode 0700)
// and returns a handle of the last one; never follows a link.
UniqueFd openParent(int dirFd, const std::string& destination, std::string_view relative) {
  UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!current) common::throwSystem("open", destination);
  std::string shown = destination;
  size_t slash;
  while ((slash = relative.find('/')) != std::string_view::npos) {
    std::string element(relative.substr(0, slash));
    relative.remove_prefix(slash + 1);
    shown = common::joinPath({shown, element});
    if (::mkdirat(current.get(), element.c_str(), 0700) != 0 && errno != EEXIST) {
      common::throwSystem("mkdir", shown);
    }
    current = common::openDirectoryAt(current.get(), element, shown);
  }
  return current;
}

// Whether the cleaned `target` lies below the directory `dir`.
bool within(const std::string& dir, const std::string& target) {
  std::string base = common::cleanPath(dir);
  if (base == ".") return target != ".." && !target.starts_with("../") && !target.starts_with("/");
  if (base == "/") return target.starts_with("/");
  return target.starts_with(base + "/");
}

void writeFile(int destFd, const std::string& destination, const File& f, const std::string& content) {
  std::string target = common::joinPath({destination, f.path});
  if (!within(destination, target)) throw Error(kInvalid);

  UniqueFd parent = openParent(destFd, destination, f.path);
  std::string base(common::baseName(f.path));
  int fd = ::openat(parent.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(f.mode));
  if (fd < 0) common::throwSystem("open", target);
  UniqueFd out(fd);
  common::writeAll(out.get(), content, target);
  if (::close(out.release()) != 0) common::throwSystem("close", target);
}

void writeFiles(const std::string& destination, const Contents& c) {
  common::removeAll(destination);
  common::mkdirAll(destination, 0700);
  UniqueFd destFd = common::openDirectory(destination);
  for (const File& f : c.manifest.files) {
    writeFile(destFd.get(), destination, f, c.entries.at(f.path).content);
  }
}

Manifest extractFrom(int dirFd, const std::string& archivePath, const std::string& destination) {
  // Phase 1 reads and checks everything and touches nothing on disk.
  Contents contents = readArchive(dirFd, archivePath);
  checkCompatible(contents);
  checkFiles(contents);
  // Phase 2 writes.
  writeFiles(destination, contents);
  return std::move(contents.manifest);
}

}  // namespace

Manifest Extract(const std::string& archivePath, const std::string& destination) {
  return extractFrom(AT_FDCWD, archivePath, destination);
}

Manifest ExtractAt(int dirFd, const std::string& name, const std::string& destination) {
  if (name.empty() || name.find('/') != std::string::npos) throw Error(kInvalid);
  return extractFrom(dirFd, name, destination);
}

BackupSummary Summarize(const Manifest& m) {
  BackupSummary s;
  s.schema = m.schema;
  s.product = m.product;
  s.created_at = common::formatRFC3339Nano(m.created_at);
  s.version = m.version;
  s.source = m.source;
  s.files = static_cast<int64_t>(m.files.size());
  return s;
}

}  // namespace zundbackup
