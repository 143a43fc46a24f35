// Backups move between the browser and two folders of the web account: the
// daemon's one-time exports, and the one pending restore archive, which the
// daemon validates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file_access.h"
#include "common/log.h"
#include "common/remove_on_exit.h"
#include "common/temp_file.h"
#include "common/tree.h"
#include "common/undo.h"
#include "common/unique_fd.h"
#include "re2/re2.h"
#include "runtimeapi/actions.h"
#include "runtimeapi/records.h"
#include "runtimeapi/reply.h"
#include "web/content.h"
#include "web/handler.h"

namespace web {

namespace {

using common::HttpRequest;
using common::HttpResponse;
using runtimeapi::ErrorReply;
using runtimeapi::reply;

constexpr size_t kCopyChunk = 64 << 10;
constexpr size_t kMaxDaemonCode = 100;

void fail(HttpResponse& w, int status, std::string code) { reply(w, status, ErrorReply{std::move(code)}); }

bool validToken(const std::string& token) {
  static const re2::RE2 pattern("^[A-Za-z0-9_-]{32}$");
  return re2::RE2::FullMatch(token, pattern);
}

// What went wrong while storing an upload: a copy that did not complete
// (400 BACKUP_INVALID) or the folder's failure (500 BACKUP_UPLOAD_FAILED).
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
      const size_t n = r.readSome(
          chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), kUploadReadLimit - total)));
      if (n == 0) return;
      total += n;
    }
  });
}

// Copies the body into the file as it arrives: at least one byte and at
// most 64 MiB, a chunk at a time.
void copyBody(HttpRequest& r, common::DirTempFile& file) {
  std::string chunk(kCopyChunk, '\0');
  uint64_t total = 0;
  while (total < kUploadReadLimit) {
    size_t n = 0;
    try {
      n = r.readSome(chunk.data(),
                     static_cast<size_t>(std::min<uint64_t>(chunk.size(), kUploadReadLimit - total)));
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
      throw kInvalidUpload;
    }
  }
  if (total == 0) throw kInvalidUpload;
}

// An upload's body on its way to the pending archive: a temporary file
// beside it, written and synced, then renamed through a handle on the
// folder. The temporary file is gone on every way out.
class Upload {
 public:
  explicit Upload(const std::string& dir) : dir_(dir) {
    try {
      common::makeDirs(dir, 0700);
      dirFd_ = common::openDirectory(dir);
      file_.emplace(dirFd_.get(), dir, ".zund-restore-", ".new");
      file_->chmod(0600);
    } catch (const std::exception&) {
      throw kUploadFailed;
    }
  }

  void copy(HttpRequest& r) {
    copyBody(r, *file_);
    try {
      file_->sync();
      file_->close();
    } catch (const std::exception&) {
      throw kInvalidUpload;
    }
  }

  void store() {
    try {
      file_->renameTo(kRestoreArchive, dir_ + "/" + kRestoreArchive);
      if (::fsync(dirFd_.get()) != 0) common::throwSystem("fsync", dir_);
    } catch (const std::exception&) {
      throw kUploadFailed;
    }
  }

 private:
  const std::string& dir_;
  common::UniqueFd dirFd_;
  std::optional<common::DirTempFile> file_;
};

// One of the kUploadsAtOnce places for an upload being written.
class UploadPlace {
 public:
  explicit UploadPlace(std::atomic<int>& taken) : taken_(taken) {
    held_ = ++taken_ <= kUploadsAtOnce;
    if (!held_) --taken_;
  }
  ~UploadPlace() {
    if (held_) --taken_;
  }
  UploadPlace(const UploadPlace&) = delete;
  UploadPlace& operator=(const UploadPlace&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int>& taken_;
  bool held_ = false;
};

}  // namespace

bool fullAdmin(const std::string& user, const runtimeapi::Access& access) {
  return access.Allows(user, runtimeapi::kAdminFull, "", "");
}

void Handler::backupDownload(HttpResponse& w, HttpRequest& r, const RouteCall&) const {
  const std::string token = r.queryValue("token").value_or("");
  if (!validToken(token)) return fail(w, 400, kInvalidRequest);
  const std::string path = exportsDir + "/" + token + ".tar.gz";
  common::UniqueFd fd = common::openForReading(path);
  if (!fd) return fail(w, 404, kBackupNotFound);
  // One download attempt per export, whatever its outcome; the handle
  // closes after the removal.
  common::RemoveOnExit removeAtEnd{path};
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

void Handler::backupUpload(HttpResponse& w, HttpRequest& r, const RouteCall& call) const {
  const std::string type = r.headers.get("Content-Type").value_or("");
  if (type != "application/gzip" && type != "application/octet-stream")
    return fail(w, 415, kBackupFileRequired);
  UploadPlace place(uploads_);
  if (!place.held()) {
    common::logLine("restore uploads: " + std::to_string(kUploadsAtOnce) +
                    " being written, refusing a request");
    return fail(w, 503, kUploadsBusy);
  }
  // The body is written as it arrives, before the Store's lock is taken:
  // a slow sender never holds every other request.
  std::optional<Store::Lock> lock;
  try {
    Upload upload(restoreDir);
    upload.copy(r);
    // Excludes a backup creation and another upload's check until the reply is out.
    lock.emplace(store_);
    upload.store();
  } catch (const UploadFailure& failure) {
    return fail(w, failure.status, failure.code);
  }
  runtimeapi::RuntimeEnvelope envelope;
  envelope.actor = call.session.username;
  envelope.access = call.session.access;
  envelope.mutation.action = runtimeapi::kActionBackupValidate;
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
