/*
 * Builds the before-and-after world a restore test runs in. The constructor resolves the web
 * account's ids first, because the ownership of live files and of the upload depends on them, then
 * mounts empty trees, fills them with old state and packs a different, new state into the uploaded
 * archive. Tests then start the tool through runTool or a unit, and compare snapshot results taken
 * before and after, with describe giving readable text for a mismatch.
 */
#include "restore_scene.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/timefmt.h"
#include "support/ns.h"
#include "zundbackup/backup.h"

namespace restoretest {

namespace fs = std::filesystem;

namespace {

// Recurses with paths relative to root, so trees at different places can compare equal. The root
// itself is stored under the empty key.
void walk(const fs::path& root, const fs::path& rel, Snapshot& out) {
  const fs::path path = rel.empty() ? root : root / rel;
  struct stat st {};
  // lstat rather than stat, so a symlink is recorded as itself and never followed, even when it
  // dangles or points to a directory.
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
  Node n{'f', static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid, ""};
  if (S_ISDIR(st.st_mode)) {
    n.type = 'd';
  } else if (S_ISLNK(st.st_mode)) {
    n.type = 'l';
    n.content = fs::read_symlink(path).string();
  } else {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    n.content = data.str();
  }
  // A directory gets its entry before its children are visited, so empty directories and changes
  // to a directory's mode or owner show up too.
  out[rel.string()] = n;
  if (n.type != 'd') return;
  for (const auto& e : fs::directory_iterator(path)) walk(root, rel / e.path().filename(), out);
}

// Parents missing here are created with the process's own owner and default mode; where those
// matter, call ownDir on the parent first.
void writeOwned(const fs::path& path, const std::string& content, mode_t mode, Ids owner) {
  fs::create_directories(path.parent_path());
  testsupport::writeFile(path, content, mode);
  if (::chown(path.c_str(), owner.uid, owner.gid) != 0) throw std::runtime_error("chown");
}

void ownDir(const fs::path& dir, mode_t mode, Ids owner) {
  fs::create_directories(dir);
  // The explicit chmod also covers a directory that already existed, and keeps the umask from
  // narrowing the mode.
  if (::chmod(dir.c_str(), mode) != 0 || ::chown(dir.c_str(), owner.uid, owner.gid) != 0)
    throw std::runtime_error("chown " + dir.string());
}

}  // namespace

Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  walk(dir, "", s);
  return s;
}

std::string describe(const Snapshot& s) {
  std::ostringstream out;
  for (const auto& [path, n] : s) {
    // Only the content's size is printed, so two unequal snapshots can read the same here when a
    // file changed without changing length.
    out << (path.empty() ? "." : path) << " " << n.type << " " << std::oct << n.mode << std::dec << " "
        << n.uid << ":" << n.gid << " " << n.content.size() << "\n";
  }
  return out.str();
}

Ids webAccount() {
  testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
  const passwd* pw = ::getpwnam("zund-vpn");
  const group* gr = ::getgrnam("zund-vpn");
  if (pw == nullptr || gr == nullptr) throw std::runtime_error("zund-vpn account missing");
  return {pw->pw_uid, gr->gr_gid};
}

std::string toolPath() { return testsupport::binaryDir() + "/cmd/zund-vpn-backup/zund-vpn-backup"; }

RestoreScene::RestoreScene() {
  testsupport::requireTestNamespaces();
  web = webAccount();
  // Each scene starts with units that have seen no call and fail nothing.
  if (const char* dir = ::getenv("ZUND_FAKE_SYSTEMD_DIR")) fs::remove_all(dir);
  systemd = std::make_unique<testsupport::FakeSystemd>();
  // The mounts must precede the writes below: anything written earlier would be hidden beneath
  // them.
  testsupport::mountTmpfs(kWorkDir, 0700);
  testsupport::mountTmpfs("/var/lib/zund-vpn-server", 0755);
  testsupport::mountTmpfs(kRuntime, 0750);
  const Ids root{0, 0};
  const Ids runtimeOwner{0, web.gid};
  ownDir("/var/lib/zund-vpn-server", 0755, web);
  ownDir(kRuntime, 0750, runtimeOwner);
  ownDir(kWeb, 0700, web);
  ownDir(kUploadDir, 0700, web);

  // The live state, as the two services keep it.
  writeOwned(fs::path(kWeb) / "admin.json", R"({"old":"admin"})", 0600, web);
  writeOwned(fs::path(kWeb) / "server.crt", "old certificate", 0644, web);
  writeOwned(fs::path(kWeb) / "server.key", "old key", 0600, web);
  writeOwned(fs::path(kWeb) / "policy.json", R"({"old":"policy"})", 0600, web);
  // Found only in the live state, like wireguard--old.json below, so a restore that merged trees
  // instead of replacing them would leave it behind.
  ownDir(fs::path(kWeb) / "old-only", 0700, web);
  writeOwned(fs::path(kWeb) / "old-only/left.json", "{}", 0600, web);
  writeOwned(fs::path(kRuntime) / "runtime.json", R"({"schema":2,"revision":7})", 0600, root);
  ownDir(fs::path(kRuntime) / "vpn", 0700, runtimeOwner);
  writeOwned(fs::path(kRuntime) / "vpn/servers/wireguard--old.json", "{}", 0600, root);

  // The state the archive brings.
  scratch.write("new/web/accounts.json", R"({"new":"accounts"})", 0600);
  scratch.write("new/web/admin.json", R"({"new":"admin"})", 0600);
  scratch.write("new/web/server.crt", "new certificate", 0644);
  scratch.write("new/web/server.key", "new key", 0600);
  scratch.write("new/web/deep/er/file.json", "[]", 0644);
  scratch.write("new/runtime/runtime.json", R"({"schema":2,"revision":42})", 0600);
  scratch.write("new/runtime/routes.json", R"({"schema":1})", 0600);
  scratch.write("new/runtime/vpn/servers/wireguard--wg0.json", R"({"name":"wg0"})", 0600);
  // Packs eight files, five web and three runtime. A test that adds two more and uploads again
  // gets ten.
  upload();
}

void RestoreScene::upload() const {
  // A fixed time, half a second past a whole one, keeps the archive's creation time the same on
  // each run.
  const auto created = common::SysTime(std::chrono::seconds(1741944605) + std::chrono::milliseconds(500));
  zundbackup::Create(kUpload, newWeb(), newRuntime(), "0.1.0~zund18", "abc", created);
  if (::chown(kUpload, web.uid, web.gid) != 0) throw std::runtime_error("chown upload");
}

common::CommandResult RestoreScene::runTool(const std::vector<std::string>& args, bool asUser) const {
  std::vector<std::string> argv;
  // Supplementary groups are cleared as well, since changing only the uid and gid would keep the
  // caller's group access.
  if (asUser) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(toolPath());
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run(argv, std::chrono::milliseconds(60'000));
}

}  // namespace restoretest
