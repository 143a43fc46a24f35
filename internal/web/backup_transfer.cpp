// Backups move between the browser and two folders of the web account: the
// daemon's one-time exports, and the one pending restore archive, which the
// daemon validates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/dirs.h"
#include "common/error.h"
#include "common/file_access.h"
#include "common/temp_file.h"
#include "common/undo.h"
#include "common/unique_fd.h"
#include "re2/re2.h"
#include "vpngateway/http.h"
#include "web/content.h"
#include "web/handler.h"

namespace web {

namespace {

using common::HttpRequest;
using common::HttpResponse;
using vpngateway::ErrorReply;
using vpngateway::reply;

constexpr size_t kCopyChunk = 64 << 10;
constexpr size_t kMaxDaemonCode = 100;

void fail(HttpResponse& w, int status, std::string code) { reply(w, status, ErrorReply{std::move(code)}); }

bool validToken(const std::string& token) {
  static const re2::RE2 pattern("^[A-Za-z0-9_-]{32}$");
  return re2::RE2::FullMatch(token, pattern);
}

bool isAdmin(const std::string& user, const vpngateway::Access& access) {
  return access.Allows(user, "admin.full", "", "");
}

// What went wrong while storing an upload: the sender's fault (400
// BACKUP_INVALID) or ours (500 BACKUP_UPLOAD_FAILED).
struct UploadFailure {
  int status;
  const char* code;
};
constexpr UploadFailure kInvalidUpload{400, kBackupInvalid};
constexpr UploadFailure kUploadFailed{500, kBackupUploadFailed};

// Reads and drops the rest of the body (within the upload limit), so the
// sender is done sending and sees the reply.
void drainBody(HttpRequest& r, uint64_t total) {
  std::string chunk(kCopyChunk, '\0');
  common::bestEffort([&] {
    while (total < kUploadReadLimit) {
      const size_t n = r.readSome(chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), kUploadReadLimit - total)));
      if (n == 0) return;
      total += n;
    }
  });
}

// Copies the body into the file: at least one byte and at most 64 MiB.
void copyBody(HttpRequest& r, common::DirTempFile& file) {
  std::string chunk(kCopyChunk, '\0');
  uint64_t total = 0;
  while (total < kUploadReadLimit) {
    size_t n = 0;
    try {
      n = r.readSome(chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), kUploadReadLimit - total)));
    } catch (const std::exception&) {
      throw kInvalidUpload;
    }
    if (n == 0) break;
    total += n;
    if (total > kMaxUploadBytes) throw kInvalidUpload;
    try {
      file.writeAll(std::string_view(chunk.data(), n));
    } catch (const std::exception&) {
      drainBody(r, total);
      throw kUploadFailed;
    }
  }
  if (total == 0) throw kInvalidUpload;
}

// Stores the body as the pending archive: a temporary file beside it,
// written, synced and renamed through a handle on the folder. The
// temporary file is gone on every way out.
void storeUpload(HttpRequest& r, const std::string& dir) {
  common::UniqueFd dirFd;
  std::optional<common::DirTempFile> file;
  try {
    common::makeDirs(dir, 0700);
    dirFd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.get() < 0) common::throwSystem("open", dir);
    file.emplace(dirFd.get(), dir, ".zund-restore-", ".new");
    file->chmod(0600);
  } catch (const std::exception&) {
    throw kUploadFailed;
  }
  copyBody(r, *file);
  try {
    file->sync();
    file->close();
    file->renameTo(kRestoreArchive, dir + "/" + kRestoreArchive);
    if (::fsync(dirFd.get()) != 0) common::throwSystem("fsync", dir);
  } catch (const std::exception&) {
    throw kUploadFailed;
  }
}

}  // namespace

void Handler::backupDownload(HttpResponse& w, HttpRequest& r, const std::string& user,
                             const vpngateway::Access& access) const {
  if (!isAdmin(user, access)) return fail(w, 403, kForbidden);
  const std::string token = r.queryValue("token").value_or("");
  if (!validToken(token)) return fail(w, 400, kInvalidRequest);
  const std::string path = exportsDir + "/" + token + ".tar.gz";
  common::UniqueFd fd = common::openForReading(path);
  if (!fd) return fail(w, 404, kBackupNotFound);
  // One download attempt per export, whatever its outcome; the handle
  // closes after the removal.
  struct RemoveAtEnd {
    const std::string& path;
    ~RemoveAtEnd() { ::unlink(path.c_str()); }
  } removeAtEnd{path};
  struct stat st {};
  std::string data;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      common::tryReadUpTo(fd.get(), static_cast<size_t>(st.st_size), data) != 0 ||
      data.size() != static_cast<size_t>(st.st_size)) {
    return fail(w, 404, kBackupNotFound);
  }
  w.headers.set("Content-Type", "application/gzip");
  w.headers.set("Content-Disposition", "attachment; filename=\"zund-vpn-backup.tar.gz\"");
  serveContent(w, r, data, st.st_mtim.tv_sec);
}

void Handler::backupUpload(HttpResponse& w, HttpRequest& r, const std::string& user,
                           const vpngateway::Access& access) const {
  if (!isAdmin(user, access)) return fail(w, 403, kForbidden);
  // Excludes a backup creation and a second upload until the reply is out.
  Store::Lock lock(store_);
  const std::string type = r.headers.get("Content-Type").value_or("");
  if (type != "application/gzip" && type != "application/octet-stream")
    return fail(w, 415, kBackupFileRequired);
  try {
    storeUpload(r, restoreDir);
  } catch (const UploadFailure& failure) {
    return fail(w, failure.status, failure.code);
  }
  vpngateway::RuntimeEnvelope envelope;
  envelope.actor = user;
  envelope.access = access;
  envelope.mutation.action = "backup-validate";
  try {
    w.body = runtime.Call(r.context.withTimeout(std::chrono::seconds(55)), envelope);
  } catch (const std::exception& e) {
    ::unlink((restoreDir + "/" + kRestoreArchive).c_str());
    const std::string code = e.what();
    return fail(w, 400, code.size() <= kMaxDaemonCode ? code : kBackupInvalid);
  }
  w.status = 200;
  w.headers.set("Content-Type", "application/json");
}

}  // namespace web
