// For the tests only: tar streams written by hand, so an archive can hold
// exactly the header a hostile uploader would put there, and gzip through
// zlib, independent of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "support/tempdir.h"
#include "zundbackup/backup.h"

namespace zundbackup::testing {

// One archive member as a test wants it, with no check on name, type or link. The size field is
// later taken from `data`, whatever the type; '0' is a regular file.
struct TarEntry {
  TarEntry(std::string name, std::string data, char type = '0', unsigned mode = 0600, std::string link = "")
      : name(std::move(name)), data(std::move(data)), type(type), mode(mode), link(std::move(link)) {}

  std::string name;
  std::string data;
  char type;
  unsigned mode;
  std::string link;
};

// width-1 octal digits and a NUL.
inline void octal(char* field, size_t width, std::uint64_t value) {
  // Fills from the right, three bits a digit, so width 8 and mode 0600 give "0000600" and a NUL.
  // Digits that do not fit on the left are dropped.
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

// One ustar header block; names up to 100 bytes, or split at a slash into
// prefix and name up to 255.
inline std::string tarHeader(const std::string& name, char type, std::uint64_t size, unsigned mode,
                             const std::string& link = "", std::int64_t mtime = 1700000000) {
  // Starting from zeros leaves the owner names empty and ends short text fields with a NUL.
  char h[512];
  std::memset(h, 0, sizeof h);
  std::string prefix, base = name;
  if (name.size() > 100) {
    // Starting at size - 101 leaves at most 100 bytes after the slash. For a 150-byte name the
    // search starts at 49, and a slash there leaves exactly 100. The first slash found gives the
    // shortest usable prefix, so if that exceeds 155 bytes no split fits.
    size_t slash = name.find('/', name.size() - 101);
    if (slash == std::string::npos || slash > 155) throw std::runtime_error("name too long");
    prefix = name.substr(0, slash);
    base = name.substr(slash + 1);
  }
  // A base of exactly 100 bytes fills the field with no NUL, which ustar allows; cField reads it
  // back the same way.
  std::memcpy(h, base.data(), base.size());
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, size);
  octal(h + 136, 12, static_cast<std::uint64_t>(mtime));
  // The checksum is defined over the header with its own field read as spaces, so this has to
  // precede the sum.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  // Six bytes take in the NUL after "ustar"; the version that follows has none.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 345, prefix.data(), prefix.size());
  unsigned sum = 0;
  // Summed as unsigned char, because bytes above 127 in a name would count as negative where char
  // is signed.
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL, then a space in the eighth byte. All other fields must be final by now,
  // or the sum no longer matches.
  octal(h + 148, 7, sum);
  h[155] = ' ';
  return std::string(h, sizeof h);
}

// Rounds up to whole 512-byte blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
inline std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// Fits the ustar name fields, split at a slash if need be.
inline bool ustarName(const std::string& name) {
  // The same split rule as in tarHeader, so a name accepted here does not make it throw.
  if (name.size() <= 100) return true;
  size_t slash = name.find('/', name.size() - 101);
  return slash != std::string::npos && slash <= 155;
}

// A pax extended header carrying one record.
inline std::string paxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is raised until it agrees with itself. A body of 8
  // bytes, " path=a" and its newline, gives 9; one of 98 bytes starts at 99 and settles at 101, as
  // the third digit adds a byte.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  std::string record = std::to_string(length) + body;
  return tarHeader("PaxHeader/entry", 'x', record.size(), 0600) + padded(record);
}

// A name too long for ustar is sent ahead in a pax "path" record, which applies to the next
// header. That header then carries just the first 100 bytes as a fallback, so the two must stay
// adjacent.
inline std::string tarEntry(const TarEntry& e) {
  std::uint64_t size = e.data.size();
  if (ustarName(e.name)) return tarHeader(e.name, e.type, size, e.mode, e.link) + padded(e.data);
  return paxRecord("path", e.name) + tarHeader(e.name.substr(0, 100), e.type, size, e.mode, e.link) +
         padded(e.data);
}

// Two zero blocks of 512 bytes mark the end of a tar stream.
inline std::string tarEnd() { return std::string(1024, '\0'); }

inline std::string tarStream(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) out += tarEntry(e);
  return out + tarEnd();
}

// Streams data into one gzip member.
class Gzipper {
 public:
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own. The zeroed
  // struct selects zlib's default allocators.
  explicit Gzipper(int level = 6) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
  }
  ~Gzipper() { deflateEnd(&z_); }
  // The zlib state belongs to this one object; a copy would have deflateEnd free it twice.
  Gzipper(const Gzipper&) = delete;
  Gzipper& operator=(const Gzipper&) = delete;

  void add(std::string_view data) { run(data, Z_NO_FLUSH); }
  // `count` zero bytes without holding them all.
  void addZeros(std::uint64_t count) {
    // One 1 MiB block is fed again and again and the last piece is cut to fit, so only the
    // compressed output grows.
    std::string zeros(1 << 20, '\0');
    while (count > 0) {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(count, zeros.size()));
      add(std::string_view(zeros.data(), n));
      count -= n;
    }
  }
  // Writes what deflate still holds back plus the gzip trailer, then moves the buffer out. Call it
  // once, after the last add().
  std::string finish() {
    run({}, Z_FINISH);
    return std::move(out_);
  }

 private:
  // Repeats deflate with an emptied buffer until the input is used up. The input length must fit
  // zlib's 32-bit uInt.
  void run(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[1 << 16];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int r = deflate(&z_, flush);
      if (r == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      out_.append(buf, sizeof buf - z_.avail_out);
      // When finishing, only Z_STREAM_END ends the loop. Otherwise a completely filled buffer may
      // mean more output is waiting, so the loop goes round again even with no input left; a
      // Z_BUF_ERROR from that extra call is harmless.
      if (flush == Z_FINISH ? r == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
    }
  }
  z_stream z_;
  std::string out_;
};

inline std::string gzip(std::string_view data) {
  Gzipper g;
  g.add(data);
  return g.finish();
}

// Reads one gzip member and ignores bytes after it. Truncated input throws, because inflate then
// reports Z_BUF_ERROR instead of reaching the stream end.
inline std::string gunzip(std::string_view data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 16];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate");
    }
    out.append(buf, sizeof buf - z.avail_out);
  } while (r != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// A header block as read back, for checks of the layout.
struct ParsedEntry {
  std::string name;
  char type = 0;
  std::uint64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0;
  std::string magic, version, uname, gname, link;
  std::string data;
};

// Text up to the first NUL, or the full width when there is none.
inline std::string cField(std::string_view block, size_t at, size_t width) {
  std::string_view f = block.substr(at, width);
  return std::string(f.substr(0, f.find('\0')));
}

// The copy made by cField supplies the NUL that strtoull needs; an empty field reads as 0.
inline std::uint64_t octalField(std::string_view block, size_t at, size_t width) {
  return std::strtoull(cField(block, at, width).c_str(), nullptr, 8);
}

// Every header of an uncompressed tar stream up to its end blocks.
inline std::vector<ParsedEntry> parseTar(std::string_view tar) {
  std::vector<ParsedEntry> out;
  size_t at = 0;
  // Stops at the first all-zero block or when less than a full header remains. A pax header comes
  // out as an entry of its own and is not applied to the next one.
  while (at + 512 <= tar.size()) {
    std::string_view h = tar.substr(at, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    ParsedEntry e;
    std::string prefix = cField(h, 345, 155);
    e.name = (prefix.empty() ? "" : prefix + "/") + cField(h, 0, 100);
    e.mode = octalField(h, 100, 8);
    e.uid = octalField(h, 108, 8);
    e.gid = octalField(h, 116, 8);
    e.size = octalField(h, 124, 12);
    e.mtime = octalField(h, 136, 12);
    e.type = h[156];
    e.link = cField(h, 157, 100);
    // Magic and version are kept raw, including any NUL, so their exact bytes can be compared.
    e.magic = std::string(h.substr(257, 6));
    e.version = std::string(h.substr(263, 2));
    e.uname = cField(h, 265, 32);
    e.gname = cField(h, 297, 32);
    at += 512;
    // Data cut short by the end of the stream is returned as far as it goes. The step below skips
    // the padding too: a size of 700 advances 1024.
    e.data = std::string(tar.substr(at, e.size));
    at += (e.size + 511) / 512 * 512;
    out.push_back(std::move(e));
  }
  return out;
}

// Size and digest come from the entry's actual bytes, so a test gets a mismatch by changing the
// data afterwards.
inline File fileOf(const TarEntry& e) {
  return File{e.name, static_cast<std::int64_t>(e.data.size()), e.mode, common::sha256Hex(e.data)};
}

// Lists the files in the order given. The fixed time and version make the result depend on `files`
// alone.
inline Manifest manifestOf(const std::vector<TarEntry>& files) {
  Manifest m;
  m.schema = kSchema;
  m.product = kProduct;
  m.created_at = *common::parseRFC3339("2025-03-14T09:30:05.7Z");
  m.version = "0.1.0~zund19";
  m.source = "test";
  for (const TarEntry& e : files) m.files.push_back(fileOf(e));
  return m;
}

inline TarEntry manifestEntry(const Manifest& m) { return TarEntry{kManifestName, common::json::encode(m)}; }

// A well-formed archive of these files: the manifest first, then the files.
inline std::vector<TarEntry> withManifest(const std::vector<TarEntry>& files) {
  std::vector<TarEntry> all{manifestEntry(manifestOf(files))};
  all.insert(all.end(), files.begin(), files.end());
  return all;
}

inline void writeBytes(const std::filesystem::path& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("open " + path.string());
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Every path below `root` with its kind, size and content digest, so a test
// can tell that nothing changed; directories only when asked for.
inline std::set<std::string> snapshot(const std::filesystem::path& root, bool directories = true) {
  std::set<std::string> out;
  // symlink_status looks at the path itself, so a dangling link counts as present; a missing root
  // gives an empty set.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // lstat describes a link and not its target, so links are recorded by mode and size without a
    // digest.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Leaves out the directory's own line; the iterator still descends into it.
    if (S_ISDIR(st.st_mode) && !directories) continue;
    std::string line = it->path().lexically_relative(root).string() + " " + std::to_string(st.st_mode) + " " +
                       std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) {
      FILE* f = std::fopen(it->path().c_str(), "rb");
      std::string data;
      char buf[4096];
      size_t n;
      while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
      if (f != nullptr) std::fclose(f);
      line += " " + common::sha256Hex(data);
    }
    out.insert(line);
  }
  return out;
}

// ---- a fixture with both trees, an archive path and a destination ----

// The error text of `fn`, or "" when it succeeds.
inline std::string codeOf(const std::function<void()>& fn) {
  // Only common::Error becomes text. Another exception passes through and fails the test.
  try {
    fn();
  } catch (const common::Error& e) {
    return e.text();
  }
  return "";
}

class BackupFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // A fixed umask keeps the modes of created files and directories independent of the caller's.
    // It is process-wide, so TearDown puts the old one back.
    oldMask_ = ::umask(022);
    std::filesystem::create_directories(webDir());
    std::filesystem::create_directories(runtimeDir());
  }
  void TearDown() override { ::umask(oldMask_); }

  std::filesystem::path root() const { return tmp.path(); }
  std::filesystem::path webDir() const { return root() / "web-state"; }
  std::filesystem::path runtimeDir() const { return root() / "runtime-state"; }
  // This path, the upload and the destination are only names at first; SetUp creates just the two
  // state trees.
  std::filesystem::path archivePath() const { return root() / "exports" / "backup.tar.gz"; }
  std::filesystem::path uploadPath() const { return root() / "incoming.tar.gz"; }
  std::filesystem::path destination() const { return root() / "stage"; }

  // Makes missing parent directories, so `relative` may be nested.
  std::filesystem::path put(const std::filesystem::path& tree, const std::string& relative,
                            std::string_view content, mode_t mode = 0600) const {
    std::filesystem::path full = tree / relative;
    std::filesystem::create_directories(full.parent_path());
    testsupport::writeFile(full, content, mode);
    return full;
  }

  Manifest create(common::SysTime at = *common::parseRFC3339("2025-03-14T09:30:05.7Z")) const {
    return Create(archivePath(), webDir(), runtimeDir(), "0.1.0~zund19", "abc123", at);
  }

  // Writes these entries, gzipped, as the uploaded archive.
  std::filesystem::path upload(const std::vector<TarEntry>& entries) const {
    writeBytes(uploadPath(), gzip(tarStream(entries)));
    return uploadPath();
  }

  // Reads the upload path, so upload() or writeBytes() has to fill it first.
  Manifest extract() const { return Extract(uploadPath(), destination()); }

  testsupport::TempDir tmp{"zundbackup-"};

 private:
  mode_t oldMask_ = 022;
};

}  // namespace zundbackup::testing
