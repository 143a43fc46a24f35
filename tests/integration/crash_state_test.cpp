// The daemon killed in the middle of a create, and started on broken state,
// for real: the program in the test's namespaces, servers run by real
// wg-quick through the stand-in systemctl. The kill points are chosen by a
// wrapper around a command the create runs, which holds the daemon there
// until the test has killed it: no timing decides where the create stops.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/path.h"
#include "common/strings.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BackgroundProcess;
using testsupport::Duration;
using testsupport::mustRun;
using testsupport::run;
using testsupport::waitUntil;
namespace json = common::json;

namespace {

using testsupport::kDaemonSocket;
constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";
constexpr const char* kUnit = "wg-quick@wg0.service";
constexpr const char* kPolicy = testsupport::kOfficePolicy;
// While kHold exists, the wrapped command runs, then touches kHeld and
// waits: the daemon is held right after that step.
constexpr const char* kHold = "/run/zund-test-hold";
constexpr const char* kHeld = "/run/zund-test-held";

class CrashState : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
    testsupport::vethPair({"", "lan0", "192.168.10.1/24"}, {lan.name(), "eth0", "192.168.10.2/24"});
    testsupport::vethPair({"", "wan0", "198.51.100.1/24"}, {client.name(), "eth0", "198.51.100.2/24"});
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
    testsupport::writeWebPolicy(kPolicy);
  }

  // A program first on the daemon's PATH: the real one, then, when `when`
  // (a shell test on its arguments) holds while kHold exists, the hold; with
  // `beforeItRuns` the hold comes first.
  void holdAfter(const std::string& program, const std::string& when, bool beforeItRuns = false) {
    const std::string real(common::trimSpace(mustRun({"sh", "-c", "command -v " + program})));
    const std::string hold = "if [ -e " + std::string(kHold) + " ] && " + when +
                             "; then\n"
                             "  touch " +
                             kHeld +
                             "\n"
                             "  while [ -e " +
                             kHold +
                             " ]; do sleep 0.05; done\n"
                             "fi\n";
    const std::string runReal = "\"" + real + "\" \"$@\"\n";
    wrappers.write(program,
                   "#!/bin/sh\n" + (beforeItRuns ? hold + "exec " + runReal
                                                 : runReal + "status=$?\n" + hold + "exit $status\n"),
                   0755);
  }

  std::vector<std::string> env() const {
    return {"BRENIX_NETWORK_APPLY=1", "PATH=" + wrappers.path().string() + ":" + std::getenv("PATH")};
  }

  // Without the reconcile loop: only the test's action may reach the hold,
  // and no pass changes the kernel between the restart and the checks.
  void startDaemon() {
    daemon = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{testsupport::testDaemonPath(), "--test-without-reconcile-loop"},
        logs.path() / ("daemon" + std::to_string(++starts) + ".log"), env());
    ASSERT_TRUE(waitUntil([&] { return testsupport::connects(kDaemonSocket) || !daemon->running(); },
                          testsupport::kDaemonStartLimit))
        << daemon->output();
    ASSERT_TRUE(daemon->running()) << daemon->output();
  }

  void killDaemon() {
    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !daemon->running(); }, Duration(10'000)));
  }

  // Runs the action until the wrapper holds the daemon, kills the daemon
  // there, lets the wrapper go and (with `restart`) starts the daemon again.
  void killWhileHeld(json::Value mutation, bool restart = true) {
    mutation["revision"] = status()["revision"];
    testsupport::writeFile(kHold, "", 0600);
    std::thread caller([m = std::move(mutation)] {
      try {
        testsupport::adminOperation(m);
      } catch (const std::exception&) {
        // The daemon died under the request: no answer is the point.
      }
    });
    const bool held = waitUntil([] { return fs::exists(kHeld); }, Duration(120'000));
    if (held) killDaemon();
    fs::remove(kHold);
    fs::remove(kHeld);
    if (!held) killDaemon();
    caller.join();
    ASSERT_TRUE(held) << "the create never reached its kill point\n" << daemon->output();
    if (restart) startDaemon();
  }

  json::Value status() {
    auto [code, view] = testsupport::adminOperation({{"action", "status"}});
    EXPECT_EQ(code, 200) << json::encodeValue(view);
    return view;
  }

  // An action at the current revision: "" on success, else the error code.
  std::string act(json::Value mutation) {
    mutation["revision"] = status()["revision"];
    auto [code, body] = testsupport::adminOperation(std::move(mutation));
    if (code == 200) return "";
    return body.value("error", "HTTP " + std::to_string(code));
  }

  static json::Value createServer(bool autostart) {
    json::Value server = testsupport::officeServer(autostart);
    // The servers' own table lets clients reach the office.
    server["input"]["access_destinations"] = {"192.168.10.0/24"};
    return {{"action", "server-create"}, {"server", server}};
  }

  // The client's profile brought up in its namespace.
  void connectClient(const std::string& name) {
    json::Value m = {{"action", "client-export"}, {"server_id", "wg0"}, {"client_id", name}};
    m["revision"] = status()["revision"];
    auto [code, reply] = testsupport::adminOperation(m);
    ASSERT_EQ(code, 200) << json::encodeValue(reply);
    const auto profile = logs.write("ccl1.conf", reply.at("config").get<std::string>(), 0600);
    client.mustRun({"wg-quick", "up", profile.string()});
  }
  static json::Value createClient(const std::string& name = "c1") {
    return {{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", name}};
  }
  // wg1 beside wg0: its own port and pool, started at once.
  static json::Value createSecondServer() {
    json::Value server = testsupport::officeServer(true);
    server["input"]["name"] = "wg1";
    server["input"]["listen_port"] = 51821;
    server["input"]["server_address"] = "10.9.0.1/24";
    server["input"]["client_network"] = "10.9.0.0/24";
    return {{"action", "server-create"}, {"server", server}};
  }

  // Every file a server's keys, clients and profiles live in, with its
  // content: the manager's tree and the configuration files.
  std::map<std::string, std::string> serverFiles() {
    std::map<std::string, std::string> files;
    for (const std::string& root : {std::string(kStateDir) + "/vpn", std::string("/etc/wireguard")}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files[e.path().string()] = testsupport::readFile(e.path());
      }
    }
    return files;
  }

  // The daemon run to its end: its exit status and what it printed.
  common::CommandResult runDaemonToItsEnd(const std::vector<std::string>& flags) {
    std::vector<std::string> command = {"env"};
    for (const auto& e : env()) command.push_back(e);
    command.push_back(testsupport::daemonPath());
    command.insert(command.end(), flags.begin(), flags.end());
    return run(command, 60'000ms);
  }

  // The client firewall denies every client of wg0: the server is dropped
  // and no client has a rule.
  void expectClientsDenied() {
    const std::string table = corporateTable();
    EXPECT_THAT(table, HasSubstr("iifname \"wg0\""));
    EXPECT_THAT(table, HasSubstr("oifname \"wg0\""));
    EXPECT_THAT(table, Not(HasSubstr("10.8.0.2")));
    EXPECT_THAT(table, Not(HasSubstr("10.8.0.3")));
  }

  json::Value runtimeState() {
    return json::parseFirst(testsupport::readFile(std::string(kStateDir) + "/runtime.json"));
  }
  std::string corporateTable() { return mustRun({"nft", "list", "table", "inet", "brenix_corporate"}); }
  std::string log() { return daemon ? daemon->output() : ""; }

  testsupport::Netns lan{"clan"}, client{"ccli"};
  testsupport::FakeSystemd systemd;
  testsupport::TempDir logs, wrappers;
  std::unique_ptr<BackgroundProcess> daemon;
  int starts = 0;
};

// ---- a server-create killed at each of its steps ----

struct ServerKill {
  std::string name;
  std::string program;  // the command the daemon is held after
  std::string when;     // shell test on its arguments
  bool autostart;
};
void PrintTo(const ServerKill& k, std::ostream* os) { *os << k.name; }

class ServerCreateKilled : public CrashState, public ::testing::WithParamInterface<ServerKill> {};

TEST_P(ServerCreateKilled, LeavesNothingAfterTheRestartAndTheRetrySucceeds) {
  const ServerKill& k = GetParam();
  holdAfter(k.program, k.when);
  startDaemon();
  killWhileHeld(createServer(k.autostart));

  EXPECT_THAT(log(), HasSubstr("runtime state repaired: server=wg0 transport=wireguard"));
  EXPECT_FALSE(fs::exists("/etc/wireguard/wg0.conf")) << "its private key with it";
  EXPECT_FALSE(fs::exists(std::string(kStateDir) + "/vpn/servers/wireguard--wg0.json"));
  EXPECT_FALSE(fs::exists(std::string(kStateDir) + "/vpn/server-secrets/wireguard--wg0"));
  EXPECT_FALSE(run({"ip", "link", "show", "dev", "wg0"}).ok()) << "interface down";
  EXPECT_NE(systemd.storedState(kUnit), "active");
  EXPECT_FALSE(systemd.enabled(kUnit));
  EXPECT_EQ(status()["servers"], json::Value::object());

  // State, kernel and API agree: the name, the port and the pool are free.
  EXPECT_EQ(act(createServer(true)), "") << log();
  const json::Value view = status();
  EXPECT_TRUE(view["servers"].contains("wg0"));
  EXPECT_TRUE(runtimeState()["servers"].contains("wg0"));
  EXPECT_EQ(common::trimSpace(mustRun({"wg", "show", "wg0", "listen-port"})), "51820");
}

INSTANTIATE_TEST_SUITE_P(Steps, ServerCreateKilled,
                         ::testing::Values(
                             // Keys and configuration written, no record yet.
                             ServerKill{"BeforeTheRecord", "systemctl",
                                        "[ \"$*\" = \"disable --now wg-quick@wg0.service\" ]", false},
                             // The manager's record written, the runtime record not saved.
                             ServerKill{"BeforeTheSave", "systemctl", "[ \"$1\" = daemon-reload ]", false},
                             // Started for its autostart, the runtime record not saved.
                             ServerKill{"WhileRunning", "systemctl",
                                        "[ \"$*\" = \"enable --now wg-quick@wg0.service\" ]", true}),
                         [](const auto& info) { return info.param.name; });

// ---- a client-create killed at each of its steps ----

struct ClientKill {
  std::string name;
  std::string program;
  std::string when;
};
void PrintTo(const ClientKill& k, std::ostream* os) { *os << k.name; }

class ClientCreateKilled : public CrashState, public ::testing::WithParamInterface<ClientKill> {};

TEST_P(ClientCreateKilled, StateKernelAndApiAgreeAfterTheRestart) {
  const ClientKill& k = GetParam();
  holdAfter(k.program, k.when);
  startDaemon();
  ASSERT_EQ(act(createServer(true)), "") << log();
  killWhileHeld(createClient());

  const json::Value view = status();
  const json::Value& peers = view["servers"]["wg0"]["peers"];
  const bool listed = peers.is_array() && !peers.empty();
  // The runtime state as the daemon holds it (a repair reaches the file
  // with the next save).
  const bool stored = view["servers"]["wg0"]["clients"].contains("c1");
  const bool inKernel = !common::trimSpace(mustRun({"wg", "show", "wg0", "peers"})).empty();
  EXPECT_EQ(listed, stored) << json::encodeValue(view);
  EXPECT_EQ(listed, inKernel);
  if (listed) {
    // Kept as a client that reaches no network until an administrator decides.
    EXPECT_THAT(log(), HasSubstr("runtime state repaired: server=wg0 client=c1"));
    EXPECT_EQ(act({{"action", "client-delete"}, {"server_id", "wg0"}, {"client_id", "c1"}}), "") << log();
  }
  EXPECT_EQ(act(createClient()), "") << log();
  EXPECT_THAT(corporateTable(), HasSubstr("10.8.0.2"));
}

INSTANTIATE_TEST_SUITE_P(Steps, ClientCreateKilled,
                         ::testing::Values(
                             // The peer is in the kernel and the manager's list; no override saved.
                             ClientKill{"AfterThePeerIsSynced", "wg",
                                        "[ \"$1\" = syncconf ] && grep -q '^\\[Peer\\]' \"$3\""}),
                         [](const auto& info) { return info.param.name; });

// ---- the second server's create killed while the first runs ----

class SecondServerCreateKilled : public CrashState, public ::testing::WithParamInterface<ServerKill> {};

TEST_P(SecondServerCreateKilled, TheRepairFreesItsNamePortAndPoolAndTheSameCreateSucceeds) {
  const ServerKill& k = GetParam();
  holdAfter(k.program, k.when, k.program == "wg-quick");
  startDaemon();
  ASSERT_EQ(act(createServer(true)), "") << log();
  killWhileHeld(createSecondServer());

  EXPECT_THAT(log(), HasSubstr("runtime state repaired: server=wg1 transport=wireguard"));
  EXPECT_FALSE(run({"ip", "link", "show", "dev", "wg1"}).ok());
  EXPECT_THAT(mustRun({"ip", "-4", "-o", "address"}), Not(HasSubstr("10.9.0.")));
  EXPECT_THAT(mustRun({"ss", "-H", "-lun"}), Not(HasSubstr(":51821 ")));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/wg-quick@wg1.service.d")) << "the unit's drop-in with it";
  EXPECT_FALSE(fs::exists(std::string(kStateDir) + "/journal/server-create-wg1.json"));
  EXPECT_TRUE(run({"ip", "link", "show", "dev", "wg0"}).ok()) << "the first server untouched";

  EXPECT_EQ(act(createSecondServer()), "") << log();
  EXPECT_EQ(common::trimSpace(mustRun({"wg", "show", "wg1", "listen-port"})), "51821");
  EXPECT_TRUE(fs::exists("/etc/systemd/system/wg-quick@wg1.service.d/brenix-corporate.conf"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SecondServerCreateKilled,
    ::testing::Values(ServerKill{"BeforeTheRecord", "systemctl",
                                 "[ \"$*\" = \"disable --now wg-quick@wg1.service\" ]", true},
                      ServerKill{"BeforeTheSave", "systemctl", "[ \"$1\" = daemon-reload ]", true},
                      // The killed daemon's systemctl goes on and brings the server up
                      // after the kill.
                      ServerKill{"BeforeItsProgramsStart", "wg-quick", "[ \"$*\" = \"up wg1\" ]", true},
                      ServerKill{"WhileRunning", "systemctl",
                                 "[ \"$*\" = \"enable --now wg-quick@wg1.service\" ]", true}),
    [](const auto& info) { return info.param.name; });

// ---- servers without their runtime record ----

// wg0 with two clients, and each way runtime.json can lose it; with and
// without a create of wg1 killed before its save. Only wg1 ever goes.
TEST_F(CrashState, AServerWithoutItsRuntimeRecordKeepsEveryKeyClientAndProfile) {
  struct Case {
    std::string name;
    bool killedCreate;
    // Spoils runtime.json; `without` is the file as it was before wg0 existed.
    std::function<void(const std::string& path, const std::string& without)> spoil;
    bool starts;
  };
  auto putBack = [](const std::string& p, const std::string& text) {
    fs::remove(p);
    testsupport::writeFile(p, text, 0600);
  };
  const std::vector<Case> cases = {
      {"removed", false, [](const std::string& p, const std::string&) { fs::remove(p); }, false},
      {"an older copy put back", false, putBack, true},
      {"an empty object", false, [&](const std::string& p, const std::string&) { putBack(p, "{}"); }, true},
      {"removed, a create killed", true, [](const std::string& p, const std::string&) { fs::remove(p); },
       false},
      {"an older copy put back, a create killed", true, putBack, true},
  };

  holdAfter("systemctl", "[ \"$1\" = daemon-reload ]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startDaemon();
    ASSERT_EQ(act(createServer(true)), "") << log();
    ASSERT_EQ(act(createClient("c1")), "") << log();
    ASSERT_EQ(act(createClient("c2")), "") << log();
    const std::string dir = kStateDir;
    json::Value without = runtimeState();
    without["servers"] = json::Value::object();
    const std::map<std::string, std::string> files = serverFiles();
    for (const char* file :
         {"server.key", "client-c1.psk", "client-c1.profile", "client-c2.psk", "client-c2.profile"}) {
      ASSERT_TRUE(files.count(dir + "/vpn/server-secrets/wireguard--wg0/" + file) != 0) << file;
    }
    if (c.killedCreate) {
      killWhileHeld(createSecondServer(), false);
      ASSERT_TRUE(fs::exists(dir + "/vpn/servers/wireguard--wg1.json"));
    } else {
      killDaemon();
    }
    c.spoil(dir + "/runtime.json", json::encodeValue(without));

    if (c.starts) {
      startDaemon();
      EXPECT_THAT(log(), HasSubstr("runtime state: server=wg0 transport=wireguard is not in runtime.json"));
      EXPECT_EQ(c.killedCreate,
                log().find("runtime state repaired: server=wg1 transport=wireguard") != std::string::npos);
      EXPECT_THAT(log(), Not(HasSubstr("server=wg0 transport=wireguard was never recorded")));
      EXPECT_TRUE(daemon->running());
    } else {
      const auto result = runDaemonToItsEnd({});
      EXPECT_EQ(result.exitCode, 1) << result.output;
      EXPECT_THAT(result.output,
                  HasSubstr("runtime.json is missing while the VPN manager holds servers (wg0"));
      EXPECT_FALSE(fs::exists(dir + "/runtime.json")) << "nothing written in its place";
    }
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(fs::exists(name) && testsupport::readFile(name) == content) << name;
    }
    EXPECT_TRUE(run({"ip", "link", "show", "dev", "wg0"}).ok());
    expectClientsDenied();
    if (c.killedCreate && !c.starts) {
      // Broken state touches nothing; once runtime.json is back, the next
      // start finishes the repair.
      EXPECT_TRUE(fs::exists(dir + "/vpn/servers/wireguard--wg1.json"));
    } else if (c.killedCreate) {
      EXPECT_FALSE(fs::exists(dir + "/vpn/servers/wireguard--wg1.json"));
      EXPECT_FALSE(fs::exists("/etc/wireguard/wg1.conf"));
      EXPECT_FALSE(run({"ip", "link", "show", "dev", "wg1"}).ok());
    }

    // What an administrator does next: the servers go, and a new start is clean.
    if (daemon && daemon->running()) killDaemon();
    for (const char* name : {"wg0", "wg1"}) {
      run({"systemctl", "disable", "--now", std::string("wg-quick@") + name + ".service"});
      run({"ip", "link", "delete", "dev", name});
    }
    for (const std::string& made : {dir, std::string("/etc/wireguard"), std::string("/etc/systemd/system")}) {
      for (const auto& e : fs::directory_iterator(made)) fs::remove_all(e.path());
    }
  }
}

// ---- start on broken state ----

TEST_F(CrashState, BrokenStateEndsTheStartBehindTheDenyGuard) {
  struct Case {
    std::string name;
    std::string file;  // in the state directory
    std::function<void(const std::string& path)> spoil;
    std::string message;
    // Whether the connected client is seen to lose the office (a second a case).
    bool pinged = false;
  };
  auto replace = [](const std::string& text) {
    return [text](const std::string& p) {
      fs::remove(p);
      testsupport::writeFile(p, text, 0600);
    };
  };
  auto renameServer = [](const std::string& id) {
    return [id](const std::string& p) {
      json::Value state = json::parseFirst(testsupport::readFile(p));
      json::Value server = state["servers"]["wg0"];
      server["input"]["name"] = id;
      state["servers"].erase("wg0");
      state["servers"][id] = server;
      fs::remove(p);
      testsupport::writeFile(p, json::encodeValue(state), 0600);
    };
  };
  const std::vector<Case> cases = {
      {"truncated", "runtime.json", replace(R"({"schema":2,"revision":3,"serv)"), "json: "},
      {"empty", "runtime.json", replace(""), "json: "},
      {"a link", "runtime.json",
       [](const std::string& p) {
         fs::copy_file(p, p + ".elsewhere");
         fs::remove(p);
         fs::create_symlink(p + ".elsewhere", p);
       },
       "symbolic link"},
      {"owned by another user", "runtime.json",
       [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 54321, 54321), 0); }, "untrusted"},
      {"a FIFO", "runtime.json",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "untrusted"},
      {"a directory", "runtime.json",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "untrusted"},
      {"garbage static routes", "routes.json", replace("\x01garbage"), "json: "},
      // An id the firewall could not render: the guard must not need it.
      {"a server id with a path", "runtime.json", renameServer("evil/../x"), "RUNTIME_STATE_INVALID", true},
      {"a server id of 31 characters", "runtime.json", renameServer(std::string(31, 'w')),
       "RUNTIME_STATE_INVALID", true},
      {"a state directory others may write", "runtime.json",
       [](const std::string& p) { ASSERT_EQ(::chmod(common::dirName(p).c_str(), 0777), 0); },
       "untrusted state directory /var/lib/zund-vpn-runtime: mode 0777"},
      {"a journal others may write", "runtime.json",
       [](const std::string& p) {
         const std::string journal = common::dirName(p) + "/journal";
         fs::create_directory(journal);
         ASSERT_EQ(::chmod(journal.c_str(), 0777), 0);
       },
       "untrusted state directory /var/lib/zund-vpn-runtime/journal: mode 0777"},
      {"a VPN state directory others may read", "vpn/servers",
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0755), 0); },
       "untrusted VPN state directory /var/lib/zund-vpn-runtime/vpn/servers: mode 0755"},
  };

  startDaemon();
  ASSERT_EQ(act(createServer(true)), "") << log();
  ASSERT_EQ(act(createClient()), "") << log();
  connectClient("c1");
  ASSERT_TRUE(testsupport::pingsSoon(client, "192.168.10.2")) << corporateTable();
  killDaemon();
  const std::string dir = kStateDir;
  const std::string good = testsupport::readFile(dir + "/runtime.json");
  const std::string serversTable = mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"});
  // What the killed run left in force, the client's accept rules with it.
  const std::string lastTable = corporateTable();
  ASSERT_THAT(lastTable, HasSubstr("10.8.0.2"));
  const std::string lastTableFile = (logs.path() / "last.nft").string();
  testsupport::writeFile(lastTableFile, lastTable, 0600);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir + "/runtime.json");
    fs::remove_all(dir + "/runtime.json.elsewhere");
    fs::remove(dir + "/routes.json");
    fs::remove_all(dir + "/journal");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir + "/vpn/servers").c_str(), 0700), 0);
    testsupport::writeFile(dir + "/runtime.json", good, 0600);
    mustRun({"nft", "delete", "table", "inet", "brenix_corporate"});
    mustRun({"nft", "-f", lastTableFile});
    if (c.pinged) {
      ASSERT_TRUE(testsupport::pingsSoon(client, "192.168.10.2")) << "open before the start";
    }
    c.spoil(dir + "/" + c.file);

    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{testsupport::daemonPath()},
          std::vector<std::string>{testsupport::daemonPath(), "-guard"}}) {
      std::vector<std::string> command = {"env"};
      for (const auto& e : env()) command.push_back(e);
      command.insert(command.end(), argv.begin(), argv.end());
      const auto result = run(command, 60'000ms);
      EXPECT_EQ(result.exitCode, 1) << argv.size() << "\n" << result.output;
      EXPECT_THAT(result.output, HasSubstr(c.message));
      const std::string table = corporateTable();
      EXPECT_THAT(table, HasSubstr("iifname \"wg0\"")) << argv.size();
      EXPECT_THAT(table, Not(HasSubstr("10.8.0.2"))) << argv.size() << ": no client rule is left open";
      if (c.pinged) {
        EXPECT_FALSE(testsupport::pings(client, "192.168.10.2")) << argv.size() << ": the client is cut off";
        mustRun({"nft", "delete", "table", "inet", "brenix_corporate"});
        mustRun({"nft", "-f", lastTableFile});
        ASSERT_TRUE(testsupport::pingsSoon(client, "192.168.10.2")) << "open again for the next mode";
      }
    }
    // What the servers themselves need stays: their interface and table.
    EXPECT_TRUE(run({"ip", "link", "show", "dev", "wg0"}).ok());
    EXPECT_EQ(mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"}), serversTable);
  }
}

}  // namespace
