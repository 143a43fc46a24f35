// The backup archive reader, which root runs on uploaded files. The first
// byte says how the rest is used: as the archive file itself, or as the tar
// stream inside one (gzip-compressed here, so mutations reach the tar and
// manifest checks behind the checksum). An archive is either refused with
// one of the reader's codes, or every file the manifest lists is written,
// with its size, mode and checksum, and nothing else appears anywhere.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/tree.h"
#include "fuzz_check.h"
#include "zundbackup/backup.h"

namespace {

std::string gzipOf(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fuzz::finding("zlib refused to start");
  }
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::finding("zlib did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string& workDir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/zund-backup-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::finding("no temporary directory");
    return pattern;
  }();
  return dir;
}

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

// The regular files below `dir`, as paths relative to it; anything else
// (a link, a device) is a finding.
void filesBelow(const std::string& dir, const std::string& prefix, std::set<std::string>& out) {
  for (const std::string& name : entriesOf(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    fuzz::check(::lstat(path.c_str(), &st) == 0, "a written entry vanished");
    if (S_ISDIR(st.st_mode)) {
      filesBelow(path, prefix + name + "/", out);
    } else {
      fuzz::check(S_ISREG(st.st_mode), "something other than a file or directory was written");
      out.insert(prefix + name);
    }
  }
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void checkWritten(const zundbackup::Manifest& m, const std::string& out) {
  std::set<std::string> listed;
  for (const zundbackup::File& f : m.files) {
    listed.insert(f.path);
    const std::string path = out + "/" + f.path;
    struct stat st {};
    fuzz::check(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "a listed file is missing");
    fuzz::check((st.st_mode & 0777) == f.mode, "a file has another mode than listed");
    const std::string content = contentOf(path);
    fuzz::check(static_cast<int64_t>(content.size()) == f.size, "a file has another size");
    fuzz::check(common::sha256Hex(content) == f.sha256, "a file has another checksum");
  }
  std::set<std::string> written;
  filesBelow(out, "", written);
  fuzz::check(written == listed, "files were written that the manifest does not list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive = (data[0] & 1) ? std::string(rest) : gzipOf(rest);
  const std::string& dir = workDir();
  const std::string archivePath = dir + "/archive.tar.gz";
  const std::string out = dir + "/out";
  {
    std::ofstream file(archivePath, std::ios::binary | std::ios::trunc);
    file.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    fuzz::check(file.good(), "the archive could not be written");
  }
  zundbackup::Manifest manifest;
  const bool extracted =
      fuzz::refusedOnlyWith({zundbackup::kInvalid, zundbackup::kIncompatible, zundbackup::kChecksumMismatch,
                             zundbackup::kTooLarge, zundbackup::kTooManyFiles},
                            [&] { manifest = zundbackup::Extract(archivePath, out); });
  if (extracted) checkWritten(manifest, out);
  common::removeAll(out);
  fuzz::check(entriesOf(dir) == std::set<std::string>{"archive.tar.gz"},
              "the reader left something beside its destination");
  return 0;
}
