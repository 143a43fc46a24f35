#include "vpngateway/backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/random.h"
#include "common/remove_on_exit.h"
#include "common/tree.h"
#include "common/undo.h"
#include "common/unique_fd.h"
#include "vpngateway/codes.h"
#include "zundbackup/backup.h"

namespace vpngateway {

using common::Error;

namespace {

constexpr const char* kArchiveSuffix = ".tar.gz";

struct CreateReply {
  BackupSummary backup;
  std::string filename;
  std::string token;
  template <class V> void visit(V& v) {
    v("backup", backup);
    v("filename", filename);
    v("token", token);
  }
};

struct ValidateReply {
  BackupSummary backup;
  template <class V> void visit(V& v) { v("backup", backup); }
};

struct RestoreReply {
  bool ok = true;
  std::string phase = "running";
  template <class V> void visit(V& v) {
    v("ok", ok);
    v("phase", phase);
  }
};

// The export directory, created when missing and opened without following
// a link: its parent belongs to the account that fetches the archives,
// which could otherwise point it anywhere. Handed to that account through
// the handle.
common::UniqueFd openExportDir(const std::string& dir, const AccountIds& owner) {
  common::makeDirs(dir, 0700);
  common::UniqueFd fd = common::openDirectory(dir);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) common::throwSystem("stat", dir);
  if (!S_ISDIR(st.st_mode)) throw Error::system("open", dir, ENOTDIR);
  while (::fchown(fd.get(), owner.uid, owner.gid) != 0) {
    if (errno != EINTR) common::throwSystem("chown", dir);
  }
  return fd;
}

// Removes every earlier export; an entry is removed itself, never what a
// link there points to. Failures leave the entry for the next time.
void removeEarlierExports(int dirFd) {
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > std::string_view(kArchiveSuffix).size() && name.ends_with(kArchiveSuffix))
      names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const std::string& name : names) ::unlinkat(dirFd, name.c_str(), 0);
}

}  // namespace

std::string backupToken() { return common::base64RawURLEncode(common::randomBytes(24)); }

BackupControl::BackupControl(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.exportAccount) deps_.exportAccount = [] { return lookupAccount(kBackupAccount); };
}

common::json::Value BackupControl::backupCreate() const {
  // Whatever failed, the archive's own code stays inside: the caller only
  // learns that no backup was made, and none was left behind.
  try {
    CreateReply reply;
    reply.token = backupToken();
    const AccountIds owner = deps_.exportAccount();
    common::UniqueFd dir = openExportDir(deps_.paths.exportDir, owner);
    removeEarlierExports(dir.get());
    const common::SysTime now = deps_.now();
    // The archive belongs to the fetching account before it appears under
    // its name, so nothing can be swapped in between its writing and its hand-over.
    zundbackup::Manifest manifest =
        zundbackup::CreateIn(dir.get(), deps_.paths.exportDir, reply.token + kArchiveSuffix,
                             deps_.paths.webState, deps_.paths.runtimeState, deps_.version, deps_.source, now,
                             zundbackup::ArchiveOwner{owner.uid, owner.gid});
    reply.filename = zundbackup::Filename(now);
    reply.backup = zundbackup::Summarize(manifest);
    return common::json::toValue(reply);
  } catch (const std::exception&) {
    throw Error(kBackupCreateFailed);
  }
}

common::json::Value BackupControl::backupValidate() const {
  // Through handles, one at a time: an archive's directories may go deeper
  // than a walk holding one descriptor per level could follow.
  common::RemoveOnExit removePreview{deps_.paths.preview, common::removeAll};
  ValidateReply reply;
  reply.backup = zundbackup::Summarize(zundbackup::Extract(deps_.paths.incoming, deps_.paths.preview));
  return common::json::toValue(reply);
}

common::json::Value BackupControl::backupRestore(const common::Context& ctx, bool confirm) const {
  if (!confirm) throw Error(kConfirmRequired);
  if (deps_.updateRunning && deps_.updateRunning(ctx)) throw Error(kUpdateInProgress);
  struct stat st {};
  if (::stat(deps_.paths.incoming.c_str(), &st) != 0) throw Error(kBackupNotUploaded);
  if (restoreInProgress(ctx)) throw Error(kRestoreRunning);
  try {
    deps_.command(ctx, "systemctl", {"start", "--no-block", kRestoreUnit});
  } catch (const std::exception&) {
    throw Error(kRestoreStartFailed);
  }
  // The restore tool reports its own progress in its status file.
  return common::json::toValue(RestoreReply{});
}

common::json::Value BackupControl::restoreStatus(const common::Context& ctx) const {
  RestoreLiveness live;
  live.lockPath = deps_.paths.restoreLock;
  live.locksTable = deps_.paths.locksTable;
  live.unitRunning = [&] { return deps_.restoreUnitRunning && deps_.restoreUnitRunning(ctx); };
  return liveRestoreState(deps_.paths.restoreStatus, live);
}

bool BackupControl::restoreInProgress(const common::Context& ctx) const {
  return restoreRunning(restoreStatus(ctx));
}

}  // namespace vpngateway
