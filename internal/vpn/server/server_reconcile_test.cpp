#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "support/tempdir.h"
#include "vpn/fixture_test.h"
#include "vpn/server/unit_model_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using testing::UnitModel;
using testsupport::Call;

constexpr const char* kUnit = "wg-quick@wg0.service";

class ServerReconcile : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m.settingsForTest().serverRunDir = root + "/run/zund/vpn-servers";
  }

  ServerRecord store(bool enabled, std::optional<bool> autostart,
                     const std::string& transport = "wireguard") {
    ServerInput in = wgInput("wg0", 51820);
    in.transport = transport;
    rec = storeServer(in);
    rec.enabled = enabled;
    rec.autostart = autostart;
    statefile::Write(servers().serverRecordPath(transport, "wg0"), rec);
    unit = std::make_unique<UnitModel>(*runner, m, rec);
    return rec;
  }

  // systemctl calls that change the unit.
  std::vector<std::string> unitChanges() const {
    std::vector<std::string> out;
    for (const auto& c : runner->calls()) {
      if (c.program == "systemctl" && !UnitModel::isProbe(c)) out.push_back(c.text());
    }
    return out;
  }
  bool synced() const {
    for (const auto& c : runner->calls()) {
      if (c.program == "wg" && c.args[0] == "syncconf") return true;
    }
    return false;
  }

  common::Context ctx = common::Context::background();
  ServerRecord rec;
  std::unique_ptr<UnitModel> unit;
};

// A server whose interface already holds exactly its peers is only probed
// and written; one that lacks a client, or holds a stray one, is synced.
TEST_F(ServerReconcile, AMatchingServerOnlyProbesAndWritesOthersAreSynced) {
  store(true, true);
  unit->active = unit->enabled = true;
  servers().reconcileServers(ctx);
  EXPECT_TRUE(unitChanges().empty());
  EXPECT_FALSE(synced());
  EXPECT_TRUE(testing::exists(root + "/wireguard/wg0.conf"));

  const auto phone = addPeerClient(rec, "phone", "10.77.0.2/32");
  const std::string psk(common::trimSpace(testsupport::readFile(servers().peerClientPSKPath("phone", rec))));
  const std::string head = "priv\t" + servers().loadPeerServerKeys(rec).second + "\t51820\toff\n";
  const std::string withPhone =
      head + phone.public_key + "\t" + psk + "\t(none)\t10.77.0.2/32\t0\t0\t0\toff\n";
  unit->onSync = [&] { return withPhone; };
  servers().reconcileServers(ctx);
  EXPECT_TRUE(synced());
  EXPECT_EQ(unit->liveDump, withPhone);

  // Now matching: no further sync.
  const size_t before = runner->calls().size();
  servers().reconcileServers(ctx);
  for (size_t i = before; i < runner->calls().size(); ++i) {
    EXPECT_NE(runner->calls()[i].text().rfind("wg syncconf", 0), 0u) << runner->calls()[i].text();
  }

  // A peer added by hand is taken away by the next sync.
  unit->liveDump = withPhone + generateWGKeypair().second + "\t(none)\t(none)\t10.77.0.9/32\t0\t0\t0\toff\n";
  servers().reconcileServers(ctx);
  EXPECT_EQ(unit->liveDump, withPhone);
  EXPECT_TRUE(unitChanges().empty());
}

// The pass's probe reads a running interface whole, and the peer check of a
// server whose unit it leaves alone compares that read; once the pass has
// done anything to the unit, the check reads the interface again.
TEST_F(ServerReconcile, ThePeerCheckReadsTheInterfaceAgainOnlyAfterTheUnitWasTouched) {
  store(true, true);
  unit->active = unit->enabled = true;
  const auto phone = addPeerClient(rec, "phone", "10.77.0.2/32");
  const std::string psk(common::trimSpace(testsupport::readFile(servers().peerClientPSKPath("phone", rec))));
  const std::string withPhone = "priv\t" + servers().loadPeerServerKeys(rec).second + "\t51820\toff\n" +
                                phone.public_key + "\t" + psk + "\t(none)\t10.77.0.2/32\t0\t0\t0\toff\n";
  unit->liveDump = withPhone;
  unit->onSync = [&] { return withPhone; };
  servers().reconcileServers(ctx);
  EXPECT_FALSE(synced());
  EXPECT_EQ(unit->interfaceReads, 1);

  // Disabled at boot by the pass, and a stray peer shows up meanwhile: the
  // check must see it, not the probe's read from before.
  rec.autostart = false;
  statefile::Write(servers().serverRecordPath("wireguard", "wg0"), rec);
  const std::string stray = generateWGKeypair().second + "\t(none)\t(none)\t10.77.0.9/32\t0\t0\t0\toff\n";
  runner->expect("systemctl", {"disable", kUnit}).then([&](const Call&) {
    unit->enabled = false;
    unit->liveDump = withPhone + stray;
  });
  servers().reconcileServers(ctx);
  EXPECT_THAT(unitChanges(), ElementsAre(std::string("systemctl disable ") + kUnit));
  EXPECT_TRUE(synced());
  EXPECT_EQ(unit->liveDump, withPhone);
}

// A peer line the peer check cannot read makes the interface differ from
// its clients, yet the probe still sees the server running: a disabled one
// is stopped, and an enabled one is left running and synced.
TEST_F(ServerReconcile, APeerTheCheckCannotReadLeavesTheProbesAnswerAsItIs) {
  store(false, false);
  unit->active = true;
  const std::string head = "priv\t" + servers().loadPeerServerKeys(rec).second + "\t51820\toff\n";
  const std::string unreadable =
      head + generateWGKeypair().second + "\tnot-a-key\t(none)\t10.77.0.9/32\t0\t0\t0\toff\n";
  unit->liveDump = unreadable;
  servers().reconcileServers(ctx);
  EXPECT_THAT(unitChanges(), ElementsAre(std::string("systemctl stop ") + kUnit));

  rec.enabled = true;
  rec.autostart = true;
  statefile::Write(servers().serverRecordPath("wireguard", "wg0"), rec);
  unit->active = unit->enabled = true;
  unit->onSync = [&] { return head; };
  servers().reconcileServers(ctx);
  EXPECT_THAT(unitChanges(), ElementsAre(std::string("systemctl stop ") + kUnit)) << "nothing more";
  EXPECT_TRUE(synced());
  EXPECT_EQ(unit->liveDump, head);
}

// The peer check compares the pre-shared keys the pass's render read: a key
// changed on disk since the interface was synced is found and synced again.
TEST_F(ServerReconcile, APreSharedKeyChangedOnDiskIsSyncedOnTheNextPass) {
  store(true, true);
  unit->active = unit->enabled = true;
  const auto phone = addPeerClient(rec, "phone", "10.77.0.2/32");
  const auto tablet = addPeerClient(rec, "tablet", "10.77.0.3/32");
  const std::string head = "priv\t" + servers().loadPeerServerKeys(rec).second + "\t51820\toff\n";
  auto dump = [&] {
    std::string text = head;
    for (const auto* c : {&phone, &tablet}) {
      const std::string psk(
          common::trimSpace(testsupport::readFile(servers().peerClientPSKPath(c->name, rec))));
      text += c->public_key + "\t" + psk + "\t(none)\t" + c->address + "\t0\t0\t0\toff\n";
    }
    return text;
  };
  unit->liveDump = dump();
  unit->onSync = dump;
  servers().reconcileServers(ctx);
  ASSERT_FALSE(synced());

  statefile::Bytes(servers().peerClientPSKPath("tablet", rec), generatePSK() + "\n", 0600);
  const std::string stale = unit->liveDump;
  servers().reconcileServers(ctx);
  EXPECT_TRUE(synced());
  EXPECT_NE(unit->liveDump, stale);
  EXPECT_EQ(unit->liveDump, dump());
}

// The pass renders wg0.conf every time but writes it only when the bytes
// or the file's bits differ: an untouched file keeps its inode and times, one
// edited or opened up by hand is put back whole.
TEST_F(ServerReconcile, TheConfigurationIsWrittenOnlyWhenItDiffersFromTheRender) {
  store(false, false);  // stopped: no device to sync with
  addPeerClient(rec, "phone", "10.77.0.2/32");
  const std::string conf = root + "/wireguard/wg0.conf";
  servers().reconcileServers(ctx);
  const std::string rendered = testsupport::readFile(conf);
  auto status = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(conf.c_str(), &st), 0);
    return st;
  };
  const struct stat first = status();
  servers().reconcileServers(ctx);
  const struct stat kept = status();
  EXPECT_EQ(kept.st_ino, first.st_ino);
  EXPECT_EQ(kept.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(kept.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  for (const std::string edit : {"content", "mode"}) {
    SCOPED_TRACE(edit);
    if (edit == "content") {
      std::ofstream(conf, std::ios::app) << "PostUp = true\n";
    } else {
      ::chmod(conf.c_str(), 0644);
    }
    const struct stat edited = status();
    servers().reconcileServers(ctx);
    EXPECT_EQ(testsupport::readFile(conf), rendered);
    EXPECT_EQ(status().st_mode & 07777, 0600u);
    EXPECT_NE(status().st_ino, edited.st_ino);
  }
}

// What the pass read of each client list it hands on, sorted by name as the
// listing gives it; a list that does not read is not among them.
TEST_F(ServerReconcile, ThePassHandsOnTheClientListsItRead) {
  store(false, false);  // stopped: no device to sync with
  addPeerClient(rec, "tablet", "10.77.0.3/32");
  addPeerClient(rec, "phone", "10.77.0.2/32");
  PassClientLists lists;
  servers().reconcileServers(ctx, &lists);
  ASSERT_EQ(lists.size(), 1u);
  const auto& read = lists.at({"wireguard", "wg0"});
  const auto listed = servers().ServerClients(m.lockForTest(), "wireguard", "wg0").clients;
  ASSERT_EQ(read.size(), listed.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].name, listed[i].name);
    EXPECT_EQ(read[i].address, listed[i].address);
  }
  EXPECT_EQ(read.front().name, "phone");

  std::filesystem::remove(servers().serverClientsPath("wireguard", "wg0"));
  testsupport::writeFile(servers().serverClientsPath("wireguard", "wg0"), "{", 0600);
  lists.clear();
  servers().reconcileServers(ctx, &lists);
  EXPECT_TRUE(lists.empty());
}

TEST_F(ServerReconcile, BootStateFollowsTheEffectiveAutostart) {
  // Enabled at boot against the record: disabled, and it keeps running.
  store(true, false);
  unit->active = unit->enabled = true;
  servers().reconcileServers(ctx);
  EXPECT_THAT(unitChanges(), ElementsAre(std::string("systemctl disable ") + kUnit));
  EXPECT_TRUE(unit->active);

  // No autostart in the record but enabled: enabled at boot and started.
  rec.autostart.reset();
  unit->active = unit->enabled = false;
  servers().reconcileServer(ctx, rec);
  EXPECT_THAT(unitChanges(),
              ElementsAre(std::string("systemctl disable ") + kUnit, std::string("systemctl enable ") + kUnit,
                          std::string("systemctl restart ") + kUnit));
  EXPECT_TRUE(unit->active && unit->enabled);
}

TEST_F(ServerReconcile, FailedUnitIsRestartedThenResetAndStarted) {
  store(true, true);
  unit->enabled = true;
  unit->failingOnce = {"restart"};
  servers().reconcileServer(ctx, rec);
  EXPECT_THAT(unitChanges(), ElementsAre(std::string("systemctl restart ") + kUnit,
                                         std::string("systemctl reset-failed ") + kUnit,
                                         std::string("systemctl start ") + kUnit));
  EXPECT_TRUE(unit->active);

  unit->active = false;
  unit->failing = {"restart", "start"};
  EXPECT_EQ(errorOf([&] { servers().reconcileServer(ctx, rec); }), "VPN_RECONCILE_FAILED");
}

TEST_F(ServerReconcile, UnitActiveButServerWrongIsLookedAtAgainThenRestarted) {
  store(true, true);
  unit->active = unit->enabled = true;
  unit->reportedPort = 4444;
  runner->expect("systemctl", {"restart", kUnit}).then([this](const Call&) { unit->reportedPort = 0; });
  servers().reconcileServer(ctx, rec);
  EXPECT_THAT(unitChanges(), ElementsAre(std::string("systemctl restart ") + kUnit));
}

TEST_F(ServerReconcile, StartingUnitIsWaitedFor) {
  store(true, true);
  unit->enabled = true;
  // Still starting at the first look, up a moment later.
  runner->expect("systemctl", {"is-active", kUnit}).output("activating\n").fails(3);
  runner->expect("systemctl", {"is-active", kUnit}).output("activating\n").fails(3);
  runner->expect("systemctl", {"is-active", kUnit})
      .then([this](const Call&) { unit->active = true; })
      .output("active\n");
  servers().reconcileServer(ctx, rec);
  EXPECT_TRUE(unitChanges().empty());
}

TEST_F(ServerReconcile, StoppedRecordStopsItsUnit) {
  store(false, false);
  unit->active = true;
  servers().reconcileServer(ctx, rec);
  EXPECT_THAT(unitChanges(), ElementsAre(std::string("systemctl stop ") + kUnit));
  EXPECT_FALSE(synced());
}

TEST_F(ServerReconcile, AdapterAndFailuresJoinedInOrder) {
  store(false, false, "amneziawg");
  m.settingsForTest().serverAdapters.clear();
  // A disabled server of a missing adapter still gets its file and stays stopped.
  servers().reconcileServer(ctx, rec);
  EXPECT_TRUE(testing::exists(root + "/amneziawg/wg0.conf"));

  rec.enabled = true;
  statefile::Write(servers().serverRecordPath("amneziawg", "wg0"), rec);
  ServerRecord second = storeServer(wgInput("wg1", 51821, "10.78.0.0/24"));
  second.enabled = true;
  statefile::Write(servers().serverRecordPath("wireguard", "wg1"), second);
  m.settingsForTest().serverFirewallEnabled = true;
  runner->expect("nft", {"--stateless", "list", "table", "inet", "brenix_vpn"})
      .fails(1, "Error: Permission denied\n");
  try {
    servers().reconcileServers(ctx);
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.text(),
              "VPN_SERVER_ADAPTER_UNAVAILABLE\nVPN_SERVER_ADAPTER_UNAVAILABLE\nVPN_SERVER_FIREWALL_FAILED");
    EXPECT_TRUE(common::codeIs(e, "VPN_SERVER_FIREWALL_FAILED"));
  }
}

TEST_F(ServerReconcile, AnUnreadableRecordOrClientListIsLeftAsItStands) {
  // The stored wg0 runs; what it should be is unknown once its files do
  // not read: nothing is run for it, and the pass fails for nobody.
  store(true, true);
  m.settingsForTest().serverAdapters["wireguard"] = true;
  unit->active = unit->enabled = false;
  for (const std::string spoil : {"client list", "record"}) {
    SCOPED_TRACE(spoil);
    const std::string file = spoil == "record" ? servers().serverRecordPath("wireguard", "wg0")
                                               : servers().serverClientsPath("wireguard", "wg0");
    std::filesystem::remove(file);
    testsupport::writeFile(file, "{", 0600);
    const size_t before = runner->calls().size();
    EXPECT_EQ(errorOf([&] { servers().reconcileServers(ctx); }), "");
    const auto calls = runner->calls();
    for (size_t i = before; i < calls.size(); ++i) {
      const auto& call = calls[i];
      EXPECT_FALSE(call.program == "systemctl" && call.args.size() > 1 && call.args[0] != "is-active" &&
                   call.args[0] != "is-enabled")
          << call.text();
    }
  }
}

TEST_F(ServerReconcile, AmneziaServersGetNoLiveSync) {
  store(true, true, "amneziawg");
  m.settingsForTest().serverAdapters["amneziawg"] = true;
  unit->active = unit->enabled = true;
  servers().reconcileServer(ctx, rec);
  EXPECT_FALSE(synced());
}

TEST_F(ServerReconcile, StoredInputThatNoLongerPasses) {
  store(false, false);
  rec.input.server_address = "10.1.0.1/24";
  EXPECT_EQ(errorOf([&] { servers().reconcileServer(ctx, rec); }), "VPN_STATE_INVALID");
}

}  // namespace
}  // namespace vpn
