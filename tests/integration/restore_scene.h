// The restore tool's world inside a test's namespaces: tmpfs over the
// tool's work directory and both state trees, a live state as the services
// keep it, and an uploaded archive of another state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/command.h"
#include "support/fake_systemd.h"
#include "support/tempdir.h"
#include "zundrestore/restore.h"

namespace restoretest {

inline constexpr const char* kWorkDir = zundrestore::kWorkDir;
inline constexpr const char* kStatus = zundrestore::kStatusPath;
inline constexpr const char* kStage = zundrestore::kStageDir;
inline constexpr const char* kRollback = zundrestore::kRollbackPath;
inline constexpr const char* kJournal = zundrestore::kJournalPath;
inline constexpr const char* kUploadDir = zundrestore::kUploadDir;
inline constexpr const char* kUpload = "/var/lib/zund-vpn-server/restore/incoming.tar.gz";
inline constexpr const char* kWeb = zundrestore::kWebState;
inline constexpr const char* kRuntime = zundrestore::kRuntimeState;
inline constexpr const char* kDaemonUnit = zundrestore::kDaemonUnit;
inline constexpr const char* kWebUnit = zundrestore::kWebUnit;

// One entry of a tree as far as a restore may change it.
struct Node {
  char type;  // 'd', 'f', 'l'
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::string content;  // a file's bytes, a link's target
  bool operator==(const Node&) const = default;
};
using Snapshot = std::map<std::string, Node>;  // relative path ("" is the root)

// Everything below `dir`, the root included, never following a link.
Snapshot snapshot(const std::filesystem::path& dir);
std::string describe(const Snapshot& s);

struct Ids {
  uid_t uid;
  gid_t gid;
};
// The web account (created when missing).
Ids webAccount();

class RestoreScene {
 public:
  // Mounts the tmpfs, writes the live trees ("old") and uploads an archive
  // of the staged trees ("new").
  RestoreScene();

  // The trees as the archive holds them, and a copy of the live ones.
  std::filesystem::path newWeb() const { return scratch.path() / "new/web"; }
  std::filesystem::path newRuntime() const { return scratch.path() / "new/runtime"; }
  // Re-creates the upload from newWeb() and newRuntime().
  void upload() const;
  // Runs the real tool with the arguments (as root unless `asUser`).
  common::CommandResult runTool(const std::vector<std::string>& args = {}, bool asUser = false) const;

  Ids web{};
  testsupport::TempDir scratch;
  std::unique_ptr<testsupport::FakeSystemd> systemd;
};

std::string toolPath();

}  // namespace restoretest
