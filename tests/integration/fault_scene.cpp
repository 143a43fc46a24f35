#include "fault_scene.h"

#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/strings.h"
#include "support/runtimed.h"

namespace faultscene {

namespace fs = std::filesystem;
using testsupport::Duration;
using testsupport::mustRun;
namespace json = common::json;

namespace {

constexpr const char* kControl = "/run/zund-faults";
constexpr const char* kClockFile = "/run/zund-route-clock";
// Room enough for a run's state; small, so filling it costs nothing.
constexpr const char* kDiskSize = "16m";
const std::vector<std::string> kDisks = {kStateDir, kExportDir};

// The wrapper around one program. The armed rule is "MODE PROGRAMS AT
// [PATTERN]": the AT-th daemon call of any of PROGRAMS ("nft|ip") since the
// arm whose arguments match the shell pattern (all by default) is hit.
// A held wrapper writes its pid into `held` and waits for the disarm.
std::string wrapperScript(const std::string& program, const std::string& real) {
  const std::string ctl = kControl;
  return "#!/bin/sh\n"
         "real='" +
         real +
         "'\n"
         "case \"$(cat /proc/$PPID/comm 2>/dev/null)\" in zund-vpn-runtim*) ;; *) exec \"$real\" \"$@\" ;; esac\n"
         "[ -f " +
         ctl +
         "/armed ] || exec \"$real\" \"$@\"\n"
         "exec 8>>" +
         ctl +
         "/lock\n"
         "flock 8\n"
         "read -r mode progs at pattern < " +
         ctl +
         "/armed || { exec 8>&-; exec \"$real\" \"$@\"; }\n"
         "hit=\n"
         "case \"$*\" in ${pattern:-*}) ;; *) progs= ;; esac\n"
         "case \"|$progs|\" in *\"|" +
         program +
         "|\"*)\n"
         "  n=$(( $(cat " +
         ctl +
         "/count 2>/dev/null || echo 0) + 1 ))\n"
         "  echo $n > " +
         ctl +
         "/count\n"
         "  echo \"$n " +
         program + " $*\" >> " + ctl +
         "/calls\n"
         "  if [ $n -eq $at ] || { [ $mode = fail-window ] && [ $n -gt $at ]; }; then hit=1; fi ;;\n"
         "esac\n"
         "exec 8>&-\n"
         "[ -n \"$hit\" ] || exec \"$real\" \"$@\"\n"
         "hold() {\n"
         "  echo $$ > " +
         ctl + "/held.new && mv " + ctl + "/held.new " + ctl +
         "/held\n"
         "  while [ -f " +
         ctl +
         "/armed ]; do sleep 0.05; done\n"
         "}\n"
         "case $mode in\n"
         "  fail|fail-window) echo \"" +
         program +
         ": injected failure\" >&2; exit 1 ;;\n"
         "  fail-after) \"$real\" \"$@\"; echo \"" +
         program +
         ": injected failure\" >&2; exit 1 ;;\n"
         "  slow) sleep 1; exec \"$real\" \"$@\" ;;\n"
         "  hold-before) hold; exec \"$real\" \"$@\" ;;\n"
         "  hold-after) \"$real\" \"$@\"; status=$?; hold; exit $status ;;\n"
         "esac\n"
         "exec \"$real\" \"$@\"\n";
}

}  // namespace

const char* faultModeName(FaultMode mode) {
  switch (mode) {
    case FaultMode::kFail:
      return "fail";
    case FaultMode::kFailAfter:
      return "fail-after";
    case FaultMode::kFailWindow:
      return "fail-window";
    case FaultMode::kSlow:
      return "slow";
    case FaultMode::kHoldBefore:
      return "hold-before";
    case FaultMode::kHoldAfter:
      return "hold-after";
  }
  return "";
}

const std::vector<std::string>& FaultWrappers::programs() {
  static const std::vector<std::string> kPrograms = {"nft", "ip", "wg", "systemctl"};
  return kPrograms;
}

FaultWrappers::FaultWrappers() : bin_("zund-fault-bin-") {
  fs::create_directories(kControl);
  for (const std::string& program : programs()) {
    const std::string real(common::trimSpace(mustRun({"sh", "-c", "command -v " + program})));
    bin_.write(program, wrapperScript(program, real), 0755);
  }
}

void FaultWrappers::arm(FaultMode mode, const std::vector<std::string>& which, int at,
                        const std::string& pattern) const {
  disarm();
  const std::string dir = kControl;
  testsupport::writeFile(dir + "/armed",
                         std::string(faultModeName(mode)) + " " + common::joinStrings(which, "|") + " " +
                             std::to_string(at) + " " + pattern + "\n",
                         0600);
}

void FaultWrappers::disarm() const {
  const std::string dir = kControl;
  fs::remove(dir + "/armed");
  fs::remove(dir + "/held");
  fs::remove(dir + "/count");
  fs::remove(dir + "/calls");
}

std::optional<pid_t> FaultWrappers::heldBy() const {
  std::ifstream in(std::string(kControl) + "/held");
  long pid = 0;
  if (in >> pid && pid > 1) return static_cast<pid_t>(pid);
  return std::nullopt;
}

std::string FaultWrappers::calls() const {
  const fs::path file = std::string(kControl) + "/calls";
  return fs::exists(file) ? testsupport::readFile(file) : "";
}

std::string Scene::catalog() {
  return std::string(R"({"schema":1,"revision":0,"groups":{)") +
         R"("lab":{"id":"lab","name":"Lab","entries":")" + kLab + R"(","uplink_id":""},)" +
         R"("office":{"id":"office","name":"Office","entries":")" + kOffice + R"(","uplink_id":""}},)" +
         R"("profiles":{}})";
}

Scene::Scene() {
  testsupport::requireTestNamespaces();
  mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
  testsupport::vethPair({"", "lan0", "192.168.10.1/24"}, {lan_.name(), "eth0", "192.168.10.2/24"});
  testsupport::vethPair({"", "lab0", "192.168.20.1/24"}, {lab_.name(), "eth0", "192.168.20.2/24"});
  mustRun({"ip", "link", "add", "wan0", "type", "bridge"});
  mustRun({"ip", "address", "add", "198.51.100.1/24", "dev", "wan0"});
  mustRun({"ip", "link", "set", "wan0", "up"});
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
  testsupport::writeWebPolicy(catalog());
  for (const std::string& disk : kDisks) {
    fs::create_directories(disk);
    mustRun({"mount", "-t", "tmpfs", "-o", std::string("mode=0700,size=") + kDiskSize, "tmpfs", disk});
  }
  // Far from the wall clock: a window that passes is one the test moved.
  setClock(1'800'000'000);
}

Scene::~Scene() {
  faults_.disarm();
  freeDisks();
  if (daemon_ && daemon_->running()) daemon_->stop();
}

bool Scene::startDaemon() {
  launchDaemon();
  return served();
}

void Scene::launchDaemon() {
  daemon_ = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{testsupport::testDaemonPath(), "--test-without-reconcile-loop",
                               std::string("--test-route-clock=") + kClockFile},
      logs_.path() / ("daemon" + std::to_string(++starts_) + ".log"),
      std::vector<std::string>{"BRENIX_NETWORK_APPLY=1",
                               "PATH=" + faults_.dir().string() + ":" + std::getenv("PATH")});
}

bool Scene::served() {
  testsupport::waitUntil(
      [&] { return testsupport::connects(testsupport::kDaemonSocket) || !daemon_->running(); },
      testsupport::kDaemonStartLimit);
  return daemon_->running() && testsupport::connects(testsupport::kDaemonSocket);
}

void Scene::setClock(int64_t unixSeconds) {
  clock_ = unixSeconds;
  // Whole or not at all: a half-written clock would read as the wall clock.
  const std::string next = std::string(kClockFile) + ".new";
  testsupport::writeFile(next, std::to_string(unixSeconds) + "\n", 0644);
  fs::rename(next, kClockFile);
}

void Scene::fillDisks() {
  // Fetched and deleted, as the web server does: a backup that takes the
  // old archive's place would otherwise find its room.
  for (const auto& e : fs::directory_iterator(kExportDir)) {
    if (e.path().string().ends_with(".tar.gz")) fs::remove(e.path());
  }
  for (const std::string& disk : kDisks) {
    struct statvfs st {};
    if (::statvfs(disk.c_str(), &st) != 0) throw std::runtime_error("statvfs " + disk);
    // tmpfs takes a size down to what its files hold, never below.
    const unsigned long long used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    mustRun({"mount", "-o", "remount,size=" + std::to_string(std::max<unsigned long long>(used, st.f_frsize)),
             disk});
  }
  full_ = true;
}

void Scene::freeDisks() {
  if (!full_) return;
  for (const std::string& disk : kDisks)
    mustRun({"mount", "-o", std::string("remount,size=") + kDiskSize, disk});
  full_ = false;
}

bool Scene::daemonRunning() { return daemon_ && daemon_->running(); }

void Scene::signalDaemon(int signal) {
  if (!daemonRunning()) return;
  ::kill(daemon_->pid(), signal);
  waitDaemonGone();
}

void Scene::waitDaemonGone() {
  if (!daemon_) return;
  if (!testsupport::waitUntil([&] { return !daemon_->running(); }, Duration(60'000))) {
    ::kill(daemon_->pid(), SIGKILL);
    testsupport::waitUntil([&] { return !daemon_->running(); }, Duration(10'000));
  }
}

std::string Scene::daemonLog() const { return daemon_ ? daemon_->output() : ""; }

ClientSlot& Scene::slot(const std::string& server, const std::string& client) {
  for (auto& s : slots_) {
    if (s->server == server && s->client == client) return *s;
  }
  auto made = std::make_unique<ClientSlot>();
  made->server = server;
  made->client = client;
  const std::string index = std::to_string(slots_.size() + 1);
  made->ns = std::make_unique<testsupport::Netns>("rfc" + index);
  testsupport::vethPair(
      {"", "rfv" + index, ""},
      {made->ns->name(), "eth0", "198.51.100." + std::to_string(10 + slots_.size()) + "/24"});
  mustRun({"ip", "link", "set", "rfv" + index, "master", "wan0"});
  slots_.push_back(std::move(made));
  return *slots_.back();
}

std::vector<ClientSlot*> Scene::slots() {
  std::vector<ClientSlot*> out;
  for (auto& s : slots_) out.push_back(s.get());
  return out;
}

void Scene::connect(ClientSlot& slot, const std::string& profile) {
  disconnect(slot);
  const fs::path file = logs_.write("rfwg.conf", profile, 0600);
  const fs::path own = logs_.path() / (slot.ns->name() + ".conf");
  fs::rename(file, own);
  slot.ns->mustRun({"wg-quick", "up", own.string()});
  slot.profile = profile;
}

void Scene::disconnect(ClientSlot& slot) {
  if (slot.profile.empty()) return;
  const fs::path own = logs_.path() / (slot.ns->name() + ".conf");
  slot.ns->run({"wg-quick", "down", own.string()});
  slot.profile.clear();
}

std::string Answer::code() const {
  if (ok()) return "";
  if (status == 0) return "no answer (" + body.value("error", std::string()) + ")";
  return body.is_object() ? body.value("error", "HTTP " + std::to_string(status))
                          : "HTTP " + std::to_string(status);
}

json::Value atRevision(json::Value mutation) {
  if (mutation.contains("revision")) return mutation;
  const std::string action = mutation.value("action", "");
  // Route changes go by the route set's revision; backups take none.
  if (isRouteChange(mutation)) {
    mutation["revision"] = routeStatus().at("revision");
  } else if (action != "status" && action != "reconcile" && !action.starts_with("backup-") &&
             action != "route-status") {
    mutation["revision"] = status().at("revision");
  }
  return mutation;
}

bool isRouteChange(const json::Value& mutation) {
  const std::string action = mutation.value("action", "");
  return action.starts_with("route-") && action != "route-status";
}

namespace {

Answer send(json::Value request) {
  Answer a;
  try {
    auto [code, body] = testsupport::adminOperation(std::move(request), Duration(180'000));
    a.status = code;
    a.body = std::move(body);
  } catch (const std::exception& e) {
    a.status = 0;
    a.body = json::Value{{"error", e.what()}};
  }
  return a;
}

}  // namespace

Answer operation(json::Value mutation) {
  try {
    return send(atRevision(std::move(mutation)));
  } catch (const std::exception& e) {
    return Answer{0, json::Value{{"error", e.what()}}};
  }
}

json::Value status() {
  auto [code, view] = testsupport::adminOperation({{"action", "status"}}, Duration(120'000));
  if (code != 200) throw std::runtime_error("status answered " + std::to_string(code));
  return view;
}

json::Value routeStatus() {
  auto [code, view] = testsupport::adminOperation({{"action", "route-status"}}, Duration(120'000));
  if (code != 200) throw std::runtime_error("route-status answered " + std::to_string(code));
  return view;
}

}  // namespace faultscene
