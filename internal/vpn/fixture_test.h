// A manager on a private temporary tree for the unit tests: state root,
// configuration directories, a scripted runner, a port inventory the test
// fills in and a fixed clock.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "statefile/statefile.h"
#include "support/fake_listening_ports.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"
#include "vpn/manager.h"
#include "vpn/server/server_peers.h"

namespace vpn::testing {

// 2026-12-15T05:27:25.5Z
inline common::SysTime fixedTime() {
  using namespace std::chrono;
  // Half a second is included so that a test also sees how fractions are written: the matching
  // text ends in "25.5Z".
  return sys_days(year{2026} / December / 15) + 5h + 27min + 25s + 500ms;
}

// The code of a thrown Error, or "" when nothing was thrown.
template <class F> std::string errorOf(F&& f) {
  try {
    f();
  } catch (const common::Error& e) {
    // Gives the bare code, so a test can compare it with a constant. Another exception type gets a
    // prefix below and cannot be mistaken for a code.
    return e.text();
  } catch (const std::exception& e) {
    return std::string("non-Error: ") + e.what();
  }
  return "";
}

inline void makeDir(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  // mkdir's mode is cut down by the umask; chmod sets exactly the bits the test asked for.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Does not follow links. A path that cannot be read gives 0, the same as a file with no permission
// bits.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A dangling symbolic link counts as existing, unlike in pathExists, so a test can tell that a
// link itself was removed.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets its own tree and manager. SetUp points the manager's settings into the tree and
// then calls Init; the helpers afterwards write server records and clients straight to disk, past
// the manager's create path, so a test can start from a stored state.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path().string();
    makeDir(root + "/state");
    makeDir(root + "/wireguard");
    makeDir(root + "/amneziawg");
    makeDir(root + "/amneziawg-v3");
    makeDir(root + "/wg-sockets");
    // Only the parent "state" directory was made above; "vpn" below it is left to the code under
    // test.
    m.settingsForTest().stateRoot = root + "/state/vpn";
    m.settingsForTest().runner = runner;
    m.settingsForTest().now = [] { return fixedTime(); };
    m.settingsForTest().sources = {{"wireguard", root + "/wireguard", "wg", "wg-quick", "wg-quick@"}};
    m.settingsForTest().serverWGDir = root + "/wireguard";
    m.settingsForTest().serverAWGDir = root + "/amneziawg";
    m.settingsForTest().serverAWGV3Dir = root + "/amneziawg-v3";
    m.settingsForTest().wireguardSocketDir = root + "/wg-sockets";
    // Reads the set at call time, so a test can add or remove an interface after SetUp.
    m.settingsForTest().interfacePresent = [this](const std::string& name) { return links.contains(name); };
    // WireGuard alone has a source row and a server adapter here; a test of another transport must
    // add its own before using it.
    m.settingsForTest().serverAdapters = {{"wireguard", true}};
    m.settingsForTest().serverPortInventory = ports;
    // Comes last, so that Init sees the temporary paths and not the defaults.
    m.Init();
  }

  static ServerInput wgInput(const std::string& name, int port = 0,
                             const std::string& network = "10.77.0.0/24") {
    ServerInput in;
    in.name = name;
    in.transport = "wireguard";
    in.listen_port = port;
    in.server_address = network.substr(0, network.rfind('.')) + ".1/" + network.substr(network.find('/') + 1);
    in.client_network = network;
    return in;
  }

  static ServerRecord recordOf(const ServerInput& in) {
    ServerRecord rec;
    rec.schema = 1;
    // Normalized so that the paths below are built from the same name and transport that the
    // record holds.
    rec.input = normalizeServerInput(in);
    rec.autostart = false;
    rec.created_at = rec.updated_at = "2026-12-15T05:27:25.5Z";
    return rec;
  }

  // Writes the record, its secrets directory, keys (peer kinds) and an
  // empty client list.
  ServerRecord storeServer(const ServerInput& in) {
    ServerRecord rec = recordOf(in);
    const std::string secrets = servers().serverSecretPath(rec.input.transport, rec.input.name);
    // The directory must exist before the keys are written into it. EXPECT is used because ASSERT
    // cannot return from a function that has a result.
    EXPECT_EQ(::mkdir(secrets.c_str(), 0700), 0);
    if (isPeerTransport(rec.input.transport)) servers().createPeerServerSecrets(rec);
    statefile::Write(servers().serverClientsPath(rec.input.transport, rec.input.name),
                     std::vector<ServerClientRecord>{});
    // The record is written last, once its keys and client list are in place.
    statefile::Write(servers().serverRecordPath(rec.input.transport, rec.input.name), rec);
    return rec;
  }

  // Appends a peer client with its own key and a pre-shared key file.
  ServerClientRecord addPeerClient(const ServerRecord& rec, const std::string& name,
                                   const std::string& address) {
    auto list = servers().serverClients(rec);
    ServerClientRecord c;
    c.name = name;
    c.address = address;
    // Keeps the second half of the pair, the public key; the private half is dropped, so the test
    // cannot act as this client.
    c.public_key = generateWGKeypair().second;
    c.created_at = "2026-12-15T05:27:25.5Z";
    list.push_back(c);
    statefile::Bytes(servers().peerClientPSKPath(name, rec), generatePSK() + "\n", 0600);
    // Rewrites the whole list with the new entry at its end. Names and addresses are not checked
    // for duplicates here.
    statefile::Write(servers().serverClientsPath(rec.input.transport, rec.input.name), list);
    return c;
  }

  // Interfaces the kernel is said to have.
  std::set<std::string> links;

  ClientTunnels& tunnels() { return m.tunnelsForTest(); }
  VPNServers& servers() { return m.serversForTest(); }
  const VPNServers& servers() const { return m.serversForTest(); }

  testsupport::TempDir tmp{"vpn-manager-"};
  std::string root;
  std::shared_ptr<testsupport::FakeRunner> runner = std::make_shared<testsupport::FakeRunner>();
  std::shared_ptr<testsupport::FakeListeningPorts> ports =
      std::make_shared<testsupport::FakeListeningPorts>();
  // Declared last, so it is destroyed first, while the runner, the ports, the links and the
  // directory it was pointed at still exist.
  Manager m;
};

}  // namespace vpn::testing
