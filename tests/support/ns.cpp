/*
 * Lets tests mount file systems, build networks and run commands apart from the host.
 * enterTestNamespaces() restarts the program through the netns-run wrapper, and the mounting
 * functions and the Netns constructor refuse to work outside that environment. A directory missing
 * from the private trees is created only after an overlay covers its nearest existing parent; the
 * overlays and tmpfs mounts made here are remembered, so that later calls treat them as private
 * too. Commands go through run() or mustRun(), with an "ip netns exec" prefix when a namespace is
 * named.
 */
#include "support/ns.h"

#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// Where netns-init keeps the overlays' upper layers (inside the private /run).
constexpr const char* kScratch = "/run/zund-test";
// Trees netns-init already made private; anything created below them stays in the test.
const std::vector<std::string> kPrivateTrees = {"/run", "/etc", "/var/lib"};

// Mount points of the tmpfs and overlays made by this process. Bind mounts are not entered,
// because writes below them reach the source.
std::set<std::string>& ownMounts() {
  static std::set<std::string> mounts;
  return mounts;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Call this straight after the failed system call, while errno still holds its error.
[[noreturn]] void failErrno(const std::string& op, const std::string& path) {
  fail(op + " " + path + ": " + std::strerror(errno));
}

struct MountEntry {
  std::string point;
  std::string options;  // the superblock options (mountinfo's last field)
};

// The mount points of this mount namespace. Mount points with escaped
// characters (spaces) are left out; the test trees have none.
std::vector<MountEntry> mountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<MountEntry> table;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point.find('\\') != std::string::npos) continue;
    std::string lastField;
    // The number of optional fields after the mount point varies, so the rest of the line is read
    // and the last word kept.
    for (std::string f; fields >> f;) lastField = f;
    table.push_back({point, lastField});
  }
  return table;
}

// The slash test after the prefix keeps "/etcetera" from counting as below "/etc". Plain text is
// compared, so both paths must be normalised and have no trailing slash.
bool isUnder(const std::string& path, const std::string& tree) {
  if (tree == "/") return true;
  return path == tree ||
         (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 && path[tree.size()] == '/');
}

std::string joinArgv(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// Needs an absolute path, so that the climb ends at "/" at the latest.
std::string nearestExisting(const fs::path& path) {
  fs::path p = path;
  while (!fs::exists(p)) p = p.parent_path();
  return p.string();
}

bool isPrivate(const std::string& dir) {
  for (const auto& tree : kPrivateTrees)
    if (isUnder(dir, tree)) return true;
  for (const auto& m : ownMounts())
    if (isUnder(dir, m)) return true;
  return false;
}

// Creates `path` (and its parents) without writing to the host: a parent
// outside the private trees gets an overlay first.
void createPrivately(const fs::path& path) {
  std::string base = nearestExisting(path);
  // For /opt/a/b where only /opt exists, the overlay goes over /opt, and "a" and "b" then land in
  // its upper layer.
  if (!isPrivate(base)) overlayDir(base);
  fs::create_directories(path);
}

void doMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
             const std::string& data) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    failErrno("mount", target);
}

// "/var/lib" becomes "_var_lib", a single directory name. inTestNamespaces() relies on this form
// when it looks for "_etc".
std::string overlayName(const std::string& dir) {
  std::string name = dir;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

}  // namespace

bool inTestNamespaces() {
  // The variable alone proves little, since any process can be started with it; the overlay in the
  // mount table has to confirm it.
  const char* marker = std::getenv("ZUND_NETNS_RUN");
  if (marker == nullptr || std::string(marker) != "1") return false;
  // netns-init's overlay of /etc, with its upper layer in the private /run.
  std::string upper = std::string("upperdir=") + kScratch + "/overlay/_etc/upper";
  for (const auto& m : mountTable())
    if (m.point == "/etc" && m.options.find(upper) != std::string::npos) return true;
  return false;
}

void requireTestNamespaces() {
  if (!inTestNamespaces())
    fail("not inside the test namespaces: run this test through tests/support/netns-run");
}

// Returns only if the program is already inside. Otherwise the process is replaced and main()
// starts again from the top, so call it before doing work that must not be lost or repeated.
void enterTestNamespaces(int argc, char** argv) {
  if (inTestNamespaces()) return;
  char self[PATH_MAX];
  // readlink() does not terminate the string, hence the byte kept free for the zero. The link is
  // used rather than argv[0], which may be relative or just a name found through PATH.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program's path");
  self[n] = '\0';
  std::string wrapper = sourceDir() + "/tests/support/netns-run";
  // The wrapper comes first as its own argv[0], then this program and its arguments; execv() needs
  // the null pointer at the end.
  std::vector<char*> args = {wrapper.data(), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(wrapper.c_str(), args.data());
  // Reached only when execv() failed, as it does not return on success.
  std::perror("exec netns-run");
  std::exit(1);
}

std::string sourceDir() {
  // An empty variable counts as unset and gives the built-in default.
  if (const char* dir = std::getenv("ZUND_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return ZUND_DEFAULT_SOURCE_DIR;
}

std::string binaryDir() {
  if (const char* dir = std::getenv("ZUND_BINARY_DIR"); dir != nullptr && *dir != '\0') return dir;
  return ZUND_DEFAULT_BINARY_DIR;
}

void mountTmpfs(const std::string& path, mode_t mode) {
  requireTestNamespaces();
  if (!fs::exists(path)) createPrivately(path);
  char data[32];
  // The mask keeps the permission, set-id and sticky bits: 01777 gives "mode=1777" and 0755 gives
  // "mode=0755".
  std::snprintf(data, sizeof data, "mode=%04o", static_cast<unsigned>(mode & 07777));
  doMount("tmpfs", path, "tmpfs", 0, data);
  // Recorded once the mount has succeeded, and normalised because isUnder() compares text.
  ownMounts().insert(fs::path(path).lexically_normal().string());
}

void bindMount(const std::string& source, const std::string& target, bool readOnly) {
  requireTestNamespaces();
  doMount(source, target, nullptr, MS_BIND, "");
  // Linux ignores the read-only flag when a bind mount is made, so a second call must remount it.
  if (readOnly) doMount("", target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
}

void overlayDir(const std::string& dirArg) {
  requireTestNamespaces();
  const std::string dir = fs::path(dirArg).lexically_normal().string();
  if (dir == "/") fail("overlayDir: the root directory cannot get an overlay");
  if (!fs::is_directory(dir)) fail("overlayDir: not a directory: " + dir);
  // The existence of this directory marks the overlay as done, so a second call for the same
  // directory fails.
  const fs::path base = fs::path(kScratch) / "overlay" / overlayName(dir);
  if (fs::exists(base)) fail("overlayDir: already done for " + dir);
  fs::create_directories(base / "upper");
  fs::create_directories(base / "work");
  fs::create_directories(base / "keep");

  // Mounts below dir would vanish under the overlay: park them and move them back.
  std::vector<std::string> subs;
  for (const auto& m : mountTable())
    if (m.point != dir && isUnder(m.point, dir)) subs.push_back(m.point);
  // Sorting puts "/x/a" before "/x/a/b", so an outer mount is back in place before one inside it.
  // Mounts stacked on the same point appear several times in the table and are reduced to one.
  std::sort(subs.begin(), subs.end());
  subs.erase(std::unique(subs.begin(), subs.end()), subs.end());
  std::vector<fs::path> parked;
  for (size_t i = 0; i < subs.size(); ++i) {
    fs::path keep = base / "keep" / std::to_string(i);
    // A mount point must be of the same kind as its source: a directory for a directory, a file
    // for a file.
    if (fs::is_directory(subs[i])) {
      fs::create_directory(keep);
    } else {
      std::ofstream(keep.string()).close();
    }
    // Without MS_REC just this one mount is taken; mounts nested in it have their own entry and
    // are parked separately.
    doMount(subs[i], keep.string(), nullptr, MS_BIND, "");
    parked.push_back(keep);
  }
  // The directory's old content becomes the read-only lower layer and changes go to "upper". The
  // kernel wants "work" on the same file system as "upper", so both lie under base.
  doMount(
      "overlay", dir, "overlay", 0,
      "lowerdir=" + dir + ",upperdir=" + (base / "upper").string() + ",workdir=" + (base / "work").string());
  for (size_t i = 0; i < subs.size(); ++i) {
    // A move needs an existing target, so a missing one is made first, of the same kind as the
    // parked mount.
    if (!fs::exists(subs[i])) {
      if (fs::is_directory(parked[i])) {
        fs::create_directories(subs[i]);
      } else {
        fs::create_directories(fs::path(subs[i]).parent_path());
        std::ofstream(subs[i]).close();
      }
    }
    doMount(parked[i].string(), subs[i], nullptr, MS_MOVE, "");
  }
  ownMounts().insert(dir);
}

common::CommandResult run(const std::vector<std::string>& argv, Duration timeout) {
  // The argument list is built from argv.begin() + 1, which needs at least one element.
  if (argv.empty()) fail("run: no program");
  common::ExecRunner runner;
  auto ctx = common::Context::background().withTimeout(timeout);
  return runner.Run(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

std::string mustRun(const std::vector<std::string>& argv, Duration timeout) {
  auto result = run(argv, timeout);
  // The command's output goes into the exception text, so the reason for the failure shows in the
  // test report.
  if (!result.ok())
    fail("command failed: " + joinArgv(argv) + ": " + result.error->text() + "\n" + result.output);
  return result.output;
}

namespace {
std::vector<std::string> inNetns(const std::string& netns, const std::vector<std::string>& argv) {
  // An empty name means the namespace the test itself runs in. With "n1", {"ip", "link"} becomes
  // "ip netns exec n1 ip link".
  if (netns.empty()) return argv;
  std::vector<std::string> full = {"ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}
}  // namespace

common::CommandResult runIn(const std::string& netns, const std::vector<std::string>& argv,
                            Duration timeout) {
  return run(inNetns(netns, argv), timeout);
}

std::string mustRunIn(const std::string& netns, const std::vector<std::string>& argv, Duration timeout) {
  return mustRun(inNetns(netns, argv), timeout);
}

Netns::Netns(std::string name) : name_(std::move(name)) {
  requireTestNamespaces();
  // Qualified because the class has its own mustRun(), which would hide the free function.
  testsupport::mustRun({"ip", "netns", "add", name_});
  // The loopback device of a new network namespace starts out down.
  testsupport::mustRunIn(name_, {"ip", "link", "set", "lo", "up"});
}

Netns::~Netns() {
  try {
    // The processes go first, because a process still inside would keep the namespace alive after
    // its name is deleted. Failures reported by these commands are ignored.
    auto pids = testsupport::run({"ip", "netns", "pids", name_});
    std::istringstream in(pids.output);
    // Reading stops at the first word that is not a number. The test for 1 matters because kill()
    // takes 0 and negative values as process groups.
    for (long pid; in >> pid;)
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    testsupport::run({"ip", "netns", "del", name_});
  } catch (...) {
    // A destructor must not throw; the pid namespace ends the rest with the test.
  }
}

common::CommandResult Netns::run(const std::vector<std::string>& argv, Duration timeout) const {
  return runIn(name_, argv, timeout);
}

std::string Netns::mustRun(const std::vector<std::string>& argv, Duration timeout) const {
  return mustRunIn(name_, argv, timeout);
}

void vethPair(const VethEnd& a, const VethEnd& b) {
  // Both ends start in the current namespace, so both names must be free there even if the ends
  // are moved away.
  mustRun({"ip", "link", "add", a.name, "type", "veth", "peer", "name", b.name});
  for (const auto* end : {&a, &b}) {
    // The move comes before the address and "up", since a link loses its addresses and goes down
    // when it changes namespace.
    if (!end->netns.empty()) mustRun({"ip", "link", "set", end->name, "netns", end->netns});
    if (!end->address.empty())
      mustRunIn(end->netns, {"ip", "address", "add", end->address, "dev", end->name});
    mustRunIn(end->netns, {"ip", "link", "set", end->name, "up"});
  }
}

// False for any failure of the command, including a namespace that does not exist.
bool linkExists(const std::string& netns, const std::string& link) {
  return runIn(netns, {"ip", "link", "show", "dev", link}).ok();
}

// The condition is tested at least once, even with a zero timeout, and once more after the last
// sleep. The wait can therefore exceed the timeout by an interval plus the time the condition
// takes. The steady clock keeps changes of the system time out of it.
bool waitUntil(const std::function<bool()>& condition, Duration timeout, Duration interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

namespace {

bool pingsIn(const std::string& netns, const std::string& to) {
  // Sends one request and waits up to a second for the answer.
  return runIn(netns, {"ping", "-c", "1", "-W", "1", to}).ok();
}

}  // namespace

bool pings(const Netns& from, const std::string& to) { return pingsIn(from.name(), to); }
bool pings(const std::string& to) { return pingsIn("", to); }

bool pingsSoon(const Netns& from, const std::string& to) {
  return waitUntil([&] { return pings(from, to); }, kPingWait, Duration(100));
}
bool pingsSoon(const std::string& to) {
  return waitUntil([&] { return pings(to); }, kPingWait, Duration(100));
}

// A single unanswered ping is enough for true; it does not check that later ones fail as well.
bool stopsPinging(const Netns& from, const std::string& to) {
  return waitUntil([&] { return !pings(from, to); }, kPingWait, Duration(100));
}

}  // namespace testsupport
