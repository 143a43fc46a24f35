// The lifecycle's forward paths, rollback orders and time-outs against a
// scripted unit: the runner records the time left on each call's context.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/fixture_test.h"
#include "vpn/server/unit_model_test.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::UnitModel;
using testsupport::Call;

// Has to be the unit name the server code derives for "wg0", because the tests compare whole
// command texts that end in it.
constexpr const char* kUnit = "wg-quick@wg0.service";

// The clock one hour on: records created at 05:27:25.5Z get 06:27:25.5Z as updated_at, so a test
// can tell a changed timestamp from a kept one.
common::SysTime later() { return testing::fixedTime() + 1h; }

// Keeps a real record and configuration under the test's root while systemctl and nft are only
// scripted. A test stores a record, builds a UnitModel from it, calls the manager, and then
// compares the logged calls with what is on disk.
class ServerLifecycle : public testing::ManagerTest {
 protected:
  // The base class goes first, since root and m are its members. With the run directory under
  // root, a test can read the firewall.nft that the server code writes there.
  void SetUp() override {
    ManagerTest::SetUp();
    m.settingsForTest().serverRunDir = root + "/run/zund/vpn-servers";
    m.settingsForTest().serverPortInventory = nullptr;
  }

  // The record is written a second time because storeServer takes only the input, not the two
  // flags. A nullopt autostart gives a record that leaves autostart unset, which StartAndStop
  // needs. The configuration is written too, as an earlier create would have left it.
  ServerRecord store(bool enabled, std::optional<bool> autostart) {
    ServerRecord rec = storeServer(wgInput("wg0", 51820));
    rec.enabled = enabled;
    rec.autostart = autostart;
    statefile::Write(recordPath(), rec);
    servers().writeServerProvider(rec);
    return rec;
  }
  std::string recordPath() const { return servers().serverRecordPath("wireguard", "wg0"); }
  // Reads from disk on each call, so expectations built on it speak of what was persisted and not
  // of an object in memory.
  ServerRecord stored() const { return servers().loadServer("wireguard", "wg0"); }

  // The calls that change something, without the probes and the legacy clean-up.
  std::vector<Call> changes() const {
    // The order of the log is kept, so tests may address steps by index and compare neighbours.
    // Each Call is copied together with the time left on its context.
    std::vector<Call> out;
    for (const auto& c : runner->calls()) {
      if (!UnitModel::isProbe(c) && c.program != "iptables-legacy") out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> changeTexts() const {
    std::vector<std::string> out;
    for (const auto& c : changes()) out.push_back(c.text());
    return out;
  }
  // Checks the scripted expectations so far and marks the end of the log; newCalls then returns
  // only what was run after the mark.
  void forget() {
    runner->verify();
    seen = runner->calls().size();
  }
  std::vector<Call> newCalls() const {
    // One local copy, so that both iterators belong to the same vector. The cast is there because
    // iterator offsets are signed and seen is not.
    auto all = runner->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
  }

  common::Context ctx = common::Context::background();
  size_t seen = 0;
};

// The range excludes low and includes high: a 15 s limit read a moment later, say at 14.99 s, lies
// within 14 s to 15 s. A call without a deadline has no remaining value and is never within.
bool within(const Call& c, std::chrono::milliseconds low, std::chrono::milliseconds high) {
  return c.remaining && *c.remaining > low && *c.remaining <= high;
}

// Turning autostart on also starts a stopped server, but turning it off leaves a running one
// alone. The last two values of the expected result are the enabled and autostart flags, so "off"
// yields true, false.
TEST_F(ServerLifecycle, AutostartOnStartsAStoppedServer) {
  store(false, false);
  UnitModel unit(*runner, m, stored());
  // Set after the record is stored, so the new updated_at can only come from the change under
  // test.
  m.settingsForTest().now = later;

  auto r = m.SetServerAutostart(ctx, "wireguard", "wg0", true);
  EXPECT_EQ(r, (MutationResult{"autostart-updated", "wg0", "wireguard", true, true}));
  EXPECT_THAT(changeTexts(), ElementsAre(std::string("systemctl enable --now ") + kUnit));
  EXPECT_TRUE(stored().enabled);
  EXPECT_EQ(stored().autostart, true);
  EXPECT_EQ(stored().updated_at, "2026-12-15T06:27:25.5Z");

  // The wait probes under its own 15 s, and the first probe matched.
  auto calls = runner->calls();
  // Searches the unfiltered log, because the call of interest is the probe right after the enable
  // and changes() would have dropped it.
  auto enable = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
    return c.text().find("enable --now") != std::string::npos;
  });
  ASSERT_NE(enable + 1, calls.end());
  // ctx has no deadline of its own, so a remaining time just below 15 s must have been set by the
  // wait itself.
  EXPECT_TRUE(within(*(enable + 1), 14s, 15s)) << (enable + 1)->text();

  // Off: "disable" only, the server keeps running.
  runner->verify();
  auto off = m.SetServerAutostart(ctx, "wireguard", "wg0", false);
  EXPECT_EQ(off, (MutationResult{"autostart-updated", "wg0", "wireguard", true, false}));
  // Only the last entry is compared, since the log still holds the enable from the first half.
  EXPECT_EQ(changeTexts().back(), std::string("systemctl disable ") + kUnit);
  EXPECT_TRUE(unit.active);
  EXPECT_TRUE(stored().enabled);
  EXPECT_EQ(stored().autostart, false);
}

// Three time budgets meet here: the caller's for the forward steps, a fresh 12 s for putting the
// unit back, and none for putting the firewall back.
TEST_F(ServerLifecycle, NeverActiveUnitIsPutBackUnderItsOwnTwelveSeconds) {
  store(false, false);
  // With the firewall on, each application shows up as four nft calls: list, check, load, list.
  m.settingsForTest().serverFirewallEnabled = true;
  const std::string before = testsupport::readFile(recordPath());
  UnitModel unit(*runner, m, stored());
  // The enable command succeeds but the unit never reports active, so the failure comes from the
  // wait and not from the command.
  unit.neverActive = true;

  // The caller's context ends long before the 15 s: the wait ends with it,
  // and the restore still has its own time.
  const auto caller = ctx.withTimeout(400ms);
  EXPECT_EQ(errorOf([&] { m.SetServerAutostart(caller, "wireguard", "wg0", true); }),
            "VPN_SERVER_LIFECYCLE_FAILED");
  // Shows that the wait used up the caller's 400 ms. A restore running on the same context would
  // have had no time left.
  EXPECT_TRUE(caller.done());

  const auto c = changes();
  std::vector<std::string> texts;
  for (const auto& call : c) texts.push_back(call.text());
  // Eleven changes: four nft calls, the enable, then disable and stop, then four nft calls again.
  // The unit is put back before the firewall. ASSERT is needed because the checks below use fixed
  // indexes into this list.
  ASSERT_THAT(texts,
              ElementsAre("nft --stateless list table inet brenix_vpn", HasSubstr("nft --check --file"),
                          HasSubstr("nft --file"), "nft --stateless list table inet brenix_vpn",
                          std::string("systemctl enable --now ") + kUnit,
                          std::string("systemctl disable ") + kUnit, std::string("systemctl stop ") + kUnit,
                          "nft --stateless list table inet brenix_vpn", HasSubstr("nft --check --file"),
                          HasSubstr("nft --file"), "nft --stateless list table inet brenix_vpn"));
  // Indexes 0 to 4 are the forward steps, the last being the enable; all of them run on what is
  // left of the caller's 400 ms.
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(within(c[i], 0ms, 400ms)) << texts[i];
  // More than 11 s left although the caller's context has ended: the unit's restore does not
  // inherit that deadline.
  EXPECT_TRUE(within(c[5], 11s, 12s));
  EXPECT_TRUE(within(c[6], 11s, 12s));
  // Indexes 7 to 10 reload the previous firewall and must carry no deadline at all.
  for (size_t i = 7; i < c.size(); ++i) EXPECT_FALSE(c[i].remaining) << texts[i];

  // Compared byte for byte, so even a new timestamp in an otherwise equal record would be noticed.
  EXPECT_EQ(testsupport::readFile(recordPath()), before);
  EXPECT_FALSE(unit.enabled);
  // The restored table no longer opens the server's port.
  EXPECT_THAT(testsupport::readFile(m.settingsForTest().serverRunDir + "/firewall.nft"),
              ::testing::Not(HasSubstr("wg0:listen")));
}

// The error code tells the two outcomes apart: a failed change that was undone reports
// VPN_SERVER_LIFECYCLE_FAILED, and one that could not be undone reports VPN_ROLLBACK_FAILED.
TEST_F(ServerLifecycle, FailedRestoreIsARollbackFailure) {
  store(false, false);
  UnitModel unit(*runner, m, stored());
  unit.neverActive = true;
  // Only the disable fails. The enable still goes through, so the wait runs into the 300 ms limit
  // and the restore then trips over its first command.
  unit.failing = {"disable"};
  EXPECT_EQ(errorOf([&] { m.SetServerAutostart(ctx.withTimeout(300ms), "wireguard", "wg0", true); }),
            "VPN_ROLLBACK_FAILED");

  // The restore's probe disagreeing is one too: the start leaves the unit inactive.
  unit.failing.clear();
  ServerRecord rec = stored();
  // Calls the rollback directly. neverActive still holds, so its commands succeed and only the
  // probe afterwards can raise the error.
  EXPECT_EQ(errorOf([&] { servers().rollbackServerToggle(true, false, rec); }), "VPN_ROLLBACK_FAILED");
}

// When the enable command itself fails, no disable or stop follows; the firewall, applied before
// it, is the only thing put back.
TEST_F(ServerLifecycle, FailedUnitCommandRestoresOnlyTheFirewall) {
  store(false, false);
  m.settingsForTest().serverFirewallEnabled = true;
  UnitModel unit(*runner, m, stored());
  unit.failing = {"enable"};
  EXPECT_EQ(errorOf([&] { m.SetServerAutostart(ctx, "wireguard", "wg0", true); }),
            "VPN_SERVER_LIFECYCLE_FAILED");
  const auto c = changes();
  // Nine changes: four nft calls, the failed enable at index 4, and four nft calls for the
  // restore. A disable and stop would have made it eleven.
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[4].text(), std::string("systemctl enable --now ") + kUnit);
  EXPECT_EQ(c[5].text(), "nft --stateless list table inet brenix_vpn");
  // The firewall restore runs without a deadline here too, just as it does after a wait that timed
  // out.
  EXPECT_FALSE(c[5].remaining);
  EXPECT_FALSE(stored().enabled);
}

// The record is written last, after the unit is up, so a failed write has to take the unit down
// again.
TEST_F(ServerLifecycle, FailedRecordWritePutsTheUnitBack) {
  store(false, false);
  UnitModel unit(*runner, m, stored());
  // A second link makes the record an untrusted target for the final write.
  const std::string extra = recordPath() + ".link";
  // The link is made inside the enable call, after the record has been loaded and before it is
  // saved. This expectation answers in place of the model, so the callback must set the model's
  // flags itself or the following wait would not see a running unit.
  runner->expect("systemctl", {"enable", "--now", kUnit}).then([&](const Call&) {
    ASSERT_EQ(::link(recordPath().c_str(), extra.c_str()), 0);
    unit.enabled = unit.active = true;
  });
  EXPECT_EQ(errorOf([&] { m.SetServerAutostart(ctx, "wireguard", "wg0", true); }), "VPN_STATE_WRITE_FAILED");
  // The restore runs disable, then stop, the reverse of what "enable --now" did.
  EXPECT_THAT(changeTexts(),
              ElementsAre(std::string("systemctl enable --now ") + kUnit,
                          std::string("systemctl disable ") + kUnit, std::string("systemctl stop ") + kUnit));
  EXPECT_FALSE(unit.active);
  EXPECT_FALSE(unit.enabled);
  ::unlink(extra.c_str());
  // Read only once the second link is gone, so the record has a single link again. It still says
  // disabled, because the failed write did not replace it.
  EXPECT_FALSE(stored().enabled);
}

// Start and stop change only the running state and use plain systemctl start and stop. A server
// whose autostart is on cannot be stopped this way; autostart has to be turned off first.
TEST_F(ServerLifecycle, StartAndStop) {
  // A record without autostart but enabled: its effective autostart is on.
  store(true, std::nullopt);
  UnitModel unit(*runner, m, stored());
  unit.active = unit.enabled = true;
  // A missing autostart takes the value of enabled, so true with no autostart counts as on and the
  // stop is refused before any command is run.
  EXPECT_EQ(errorOf([&] { m.SetServerRunning(ctx, "wireguard", "wg0", false); }),
            "VPN_SERVER_AUTOSTART_ENABLED");
  EXPECT_TRUE(changes().empty());

  ServerRecord rec = stored();
  // An explicit false, so autostart no longer follows enabled and the stop is allowed. The model's
  // boot state is changed along with it, to agree with the record.
  rec.autostart = false;
  statefile::Write(recordPath(), rec);
  unit.enabled = false;
  auto stop = m.SetServerRunning(ctx, "wireguard", "wg0", false);
  EXPECT_EQ(stop, (MutationResult{"disabled", "wg0", "wireguard", false, false}));
  EXPECT_FALSE(stored().enabled);
  auto start = m.SetServerRunning(ctx, "wireguard", "wg0", true);
  EXPECT_EQ(start, (MutationResult{"enabled", "wg0", "wireguard", true, false}));
  // The whole log is compared: the refused stop above left nothing in it, and neither direction
  // touches the boot state.
  EXPECT_THAT(changeTexts(),
              ElementsAre(std::string("systemctl stop ") + kUnit, std::string("systemctl start ") + kUnit));

  // No adapter: autostart refuses up front, a start is tried and fails.
  m.settingsForTest().serverAdapters.clear();
  unit.active = false;
  // The start above left the record enabled, so record and model are both set back to stopped
  // before the next attempts.
  rec = stored();
  rec.enabled = false;
  statefile::Write(recordPath(), rec);
  EXPECT_EQ(errorOf([&] { m.SetServerAutostart(ctx, "wireguard", "wg0", true); }),
            "VPN_SERVER_ADAPTER_UNAVAILABLE");
  // The start gets as far as the systemctl command, which is why the code is the lifecycle one and
  // not the missing adapter seen from autostart.
  unit.failing = {"start"};
  EXPECT_EQ(errorOf([&] { m.SetServerRunning(ctx, "wireguard", "wg0", true); }),
            "VPN_SERVER_LIFECYCLE_FAILED");
}

// Restart is allowed only with autostart on: the first call fails although the unit is running,
// because the record says autostart is off.
TEST_F(ServerLifecycle, Restart) {
  store(true, false);
  UnitModel unit(*runner, m, stored());
  unit.active = true;
  EXPECT_EQ(errorOf([&] { m.RestartServer(ctx, "wireguard", "wg0"); }), "VPN_SERVER_RESTART_NOT_ALLOWED");

  ServerRecord rec = stored();
  rec.autostart = true;
  statefile::Write(recordPath(), rec);
  unit.enabled = true;
  EXPECT_EQ(m.RestartServer(ctx, "wireguard", "wg0"),
            (MutationResult{"restarted", "wg0", "wireguard", true, true}));
  EXPECT_EQ(stored().updated_at, rec.updated_at);

  // A failed restart is reported, not undone.
  forget();
  unit.failing = {"restart"};
  EXPECT_EQ(errorOf([&] { m.RestartServer(ctx, "wireguard", "wg0"); }), "VPN_SERVER_LIFECYCLE_FAILED");
  // The restart is the very last call, so nothing is run after it to undo or retry.
  EXPECT_EQ(newCalls().back().text(), std::string("systemctl restart ") + kUnit);
}

// A unit that is running or merely enabled at boot blocks the delete, each on its own: the first
// case is enabled but stopped, the second running but not enabled.
TEST_F(ServerLifecycle, Delete) {
  store(false, false);
  UnitModel unit(*runner, m, stored());
  unit.enabled = true;
  EXPECT_EQ(errorOf([&] { m.DeleteServer(ctx, "wireguard", "wg0"); }), "VPN_SERVER_ACTIVE");
  unit.enabled = false;
  unit.active = true;
  EXPECT_EQ(errorOf([&] { m.DeleteServer(ctx, "wireguard", "wg0"); }), "VPN_SERVER_ACTIVE");
  unit.active = false;

  // A configuration file that is already gone is no obstacle.
  ::unlink((root + "/wireguard/wg0.conf").c_str());
  EXPECT_EQ(m.DeleteServer(ctx, "wireguard", "wg0"),
            (MutationResult{"deleted", "wg0", "wireguard", false, false}));
  EXPECT_FALSE(testing::exists(recordPath()));
  EXPECT_FALSE(testing::exists(servers().serverSecretPath("wireguard", "wg0")));
  // Neither the refusals nor the delete ran a changing command; a server with a readable record
  // has to be stopped beforehand.
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(errorOf([&] { m.DeleteServer(ctx, "wireguard", "wg0"); }), "VPN_SERVER_NOT_FOUND");
}

// Port 0 and the padded, mixed-case transport show the normalising: they are stored as 51820 and
// found again under "wireguard".
TEST_F(ServerLifecycle, CreateLeavesTheServerStoppedAndDisabled) {
  ServerInput in = wgInput("wg0", 0);
  in.transport = " WireGuard ";
  // Plays a host where the unit is neither active nor enabled: only "disable" succeeds, and the
  // probes answer with exit status 3. The error is set along with the non-zero code, so that code
  // looking at either one sees a failure.
  runner->otherwise([](const Call& c) -> std::optional<common::CommandResult> {
    common::CommandResult r;
    r.output = c.args[0] == "is-active" ? "inactive\n" : "disabled\n";
    r.exitCode = c.args[0] == "disable" ? 0 : 3;
    if (r.exitCode != 0) r.error = common::Error("exit status 3");
    return r;
  });
  EXPECT_EQ(m.CreateServer(ctx, in), (MutationResult{"created", "wg0", "wireguard", false, false}));
  // The disable is the first command run, before any probe of the unit.
  EXPECT_EQ(runner->callTexts().front(), std::string("systemctl disable --now ") + kUnit);

  const ServerRecord rec = stored();
  EXPECT_FALSE(rec.enabled);
  EXPECT_EQ(rec.autostart, false);
  EXPECT_EQ(rec.created_at, "2026-12-15T05:27:25.5Z");
  EXPECT_EQ(rec.updated_at, rec.created_at);
  EXPECT_EQ(rec.input.listen_port, 51820);
  // Autostart is written out as false. If it were left out, it would later follow enabled, as
  // StartAndStop shows.
  EXPECT_THAT(testsupport::readFile(recordPath()), HasSubstr("\"autostart\":false"));
  const std::string secrets = servers().serverSecretPath("wireguard", "wg0");
  EXPECT_EQ(testing::modeOf(secrets), 0700u);
  // The client list exists from the start as an empty array, so a new server reads as having no
  // clients.
  EXPECT_EQ(testsupport::readFile(secrets + "/clients.json"), "[]");
  EXPECT_EQ(testing::modeOf(secrets + "/server.key"), 0600u);
  EXPECT_TRUE(testing::exists(root + "/wireguard/wg0.conf"));
  EXPECT_TRUE(servers().serverClients(rec).empty());

  // The second create meets the record and configuration of the first and is refused by name.
  EXPECT_EQ(errorOf([&] { m.CreateServer(ctx, in); }), "VPN_SERVER_EXISTS");
}

// The first two creates are refused because of files already present, the third because the host
// does not end up disabled. What was there before has to survive, and what the create added has to
// go.
TEST_F(ServerLifecycle, CreateRefusals) {
  runner->otherwise([](const Call&) -> std::optional<common::CommandResult> {
    common::CommandResult r;
    r.output = "inactive\n";
    r.exitCode = 3;
    r.error = common::Error("exit status 3");
    return r;
  });
  // A configuration file of the name without a record: nothing is written.
  testsupport::writeFile(root + "/wireguard/wg1.conf", "[Interface]\n", 0600);
  EXPECT_EQ(errorOf([&] { m.CreateServer(ctx, wgInput("wg1")); }), "VPN_SERVER_EXISTS");
  EXPECT_FALSE(testing::exists(servers().serverSecretPath("wireguard", "wg1")));

  // A leftover secrets directory is not taken over and stays as it was.
  const std::string leftover = servers().serverSecretPath("wireguard", "wg2");
  testing::makeDir(leftover);
  testsupport::writeFile(leftover + "/keep", "x", 0600);
  EXPECT_EQ(errorOf([&] { m.CreateServer(ctx, wgInput("wg2", 51830, "10.78.0.0/24")); }),
            "VPN_STATE_WRITE_FAILED");
  EXPECT_EQ(testsupport::readFile(leftover + "/keep"), "x");
  // Both refusals came before any command was run, so the unit of that name was not touched
  // either.
  EXPECT_TRUE(runner->calls().empty());

  // Still enabled at boot after the disable: everything new goes again.
  runner->otherwise([](const Call& c) -> std::optional<common::CommandResult> {
    common::CommandResult r;
    r.exitCode = 0;
    if (c.args[0] == "is-enabled") r.output = "enabled\n";
    if (c.args[0] == "is-active") {
      r.output = "inactive\n";
      r.exitCode = 3;
      r.error = common::Error("exit status 3");
    }
    return r;
  });
  EXPECT_EQ(errorOf([&] { m.CreateServer(ctx, wgInput("wg3", 51831, "10.79.0.0/24")); }),
            "VPN_DISABLE_FAILED");
  // Secrets, record and configuration are checked one by one, since each is a separate file or
  // directory to clean up.
  EXPECT_FALSE(testing::exists(servers().serverSecretPath("wireguard", "wg3")));
  EXPECT_FALSE(testing::exists(servers().serverRecordPath("wireguard", "wg3")));
  EXPECT_FALSE(testing::exists(root + "/wireguard/wg3.conf"));
}

// The update is applied as firewall, then restart, and undone in the same order, with the old
// files back in place.
TEST_F(ServerLifecycle, UpdateRestartFailureRollsBackWithoutDeadlines) {
  store(true, true);
  m.settingsForTest().serverFirewallEnabled = true;
  const std::string before = testsupport::readFile(recordPath());
  const std::string conf = root + "/wireguard/wg0.conf";
  const std::string oldConf = testsupport::readFile(conf);
  UnitModel unit(*runner, m, stored());
  unit.active = unit.enabled = true;
  // Only the first restart fails. The one in the rollback succeeds, so the code stays the
  // lifecycle one.
  unit.failingOnce = {"restart"};

  const auto caller = ctx.withTimeout(20s);
  EXPECT_EQ(errorOf([&] { m.UpdateServer(caller, "wireguard", "wg0", wgInput("wg0", 51999)); }),
            "VPN_SERVER_LIFECYCLE_FAILED");
  const auto c = changes();
  std::vector<std::string> texts;
  for (const auto& call : c) texts.push_back(call.text());
  // Ten changes in two equal halves: list, check, load, list, restart with the new port 51999,
  // then the same five with the old port 51820.
  ASSERT_THAT(
      texts,
      ElementsAre("nft --stateless list table inet brenix_vpn", HasSubstr("nft --check --file"),
                  HasSubstr("nft --file"), "nft --stateless list table inet brenix_vpn",
                  std::string("systemctl restart ") + kUnit, "nft --stateless list table inet brenix_vpn",
                  HasSubstr("nft --check --file"), HasSubstr("nft --file"),
                  "nft --stateless list table inet brenix_vpn", std::string("systemctl restart ") + kUnit));
  // The first five calls share the caller's 20 s. The five of the rollback have no deadline, so a
  // caller about to time out cannot cut the restore short.
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(within(c[i], 19s, 20s)) << texts[i];
  for (size_t i = 5; i < c.size(); ++i) EXPECT_FALSE(c[i].remaining) << texts[i];
  EXPECT_EQ(testsupport::readFile(conf), oldConf);
  EXPECT_EQ(testsupport::readFile(recordPath()), before);
  EXPECT_THAT(testsupport::readFile(m.settingsForTest().serverRunDir + "/firewall.nft"),
              HasSubstr("udp dport 51820 "));

  // A restore that cannot restart either.
  unit.failing = {"restart"};
  EXPECT_EQ(errorOf([&] { m.UpdateServer(ctx, "wireguard", "wg0", wgInput("wg0", 51999)); }),
            "VPN_ROLLBACK_FAILED");
  // The record is back even though the unit could not be restarted: the files are restored whether
  // or not the restart works.
  EXPECT_EQ(testsupport::readFile(recordPath()), before);

  // Restarted but the boot state disagrees with the record: rolled back too.
  unit.failing.clear();
  // The record has autostart on while the unit is not enabled at boot. The restart itself works,
  // so only the comparison afterwards makes the update fail.
  unit.enabled = false;
  EXPECT_EQ(errorOf([&] { m.UpdateServer(ctx, "wireguard", "wg0", wgInput("wg0", 51999)); }),
            "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(testsupport::readFile(conf), oldConf);
}

// For a stopped server an update only rewrites files, without systemctl or nft. Transport and name
// form the identity and cannot be changed.
TEST_F(ServerLifecycle, UpdateOfADisabledServerAndIdentity) {
  store(false, false);
  UnitModel unit(*runner, m, stored());
  m.settingsForTest().now = later;
  ServerInput in = wgInput("wg0", 51999);
  // Differs from the stored transport in case only; it is normalised before the identity check and
  // so passes.
  in.transport = "WIREGUARD";
  EXPECT_EQ(m.UpdateServer(ctx, "wireguard", "wg0", in),
            (MutationResult{"updated", "wg0", "wireguard", false, false}));
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(stored().input.listen_port, 51999);
  EXPECT_EQ(stored().updated_at, "2026-12-15T06:27:25.5Z");
  EXPECT_EQ(stored().created_at, "2026-12-15T05:27:25.5Z");
  EXPECT_THAT(testsupport::readFile(root + "/wireguard/wg0.conf"), HasSubstr("ListenPort = 51999\n"));

  // Names, unlike transports, are compared with their case: "WG0" is not "wg0".
  EXPECT_EQ(errorOf([&] { m.UpdateServer(ctx, "wireguard", "wg0", wgInput("WG0")); }),
            "VPN_IDENTITY_IMMUTABLE");
  in.transport = "amneziawg";
  EXPECT_EQ(errorOf([&] { m.UpdateServer(ctx, "wireguard", "wg0", in); }), "VPN_IDENTITY_IMMUTABLE");
  EXPECT_EQ(errorOf([&] { m.UpdateServer(ctx, "wireguard", "nope", wgInput("nope")); }),
            "VPN_SERVER_NOT_FOUND");
}

// Moving a server to another network gives its clients new addresses but keeps their keys.
// Profiles waiting for export hold the old address and are dropped.
TEST_F(ServerLifecycle, UpdateReaddressesClientsAndDropsTheirExports) {
  ServerInput in = wgInput("wg0", 51820);
  in.published_endpoint = "192.0.2.1:51820";
  ServerRecord rec = storeServer(in);
  servers().writeServerProvider(rec);
  UnitModel unit(*runner, m, rec);
  const auto a = m.IssueServerClient("wireguard", "wg0", "a", "alice");
  m.IssueServerClient("wireguard", "wg0", "b", "alice");
  m.PrepareServerClientExport("wireguard", "wg0", "a", "bob");
  // Three exports: one from issuing each of the two clients, and a second one of "a", prepared for
  // bob.
  ASSERT_EQ(servers().exportsForTest().size(), 3u);
  const std::string oldProfile = testsupport::readFile(servers().serverClientProfilePath(rec, "a"));

  in.server_address = "10.50.0.1/24";
  in.client_network = "10.50.0.0/24";
  m.UpdateServer(ctx, "wireguard", "wg0", in);
  const auto clients = servers().serverClients(stored());
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].address, "10.50.0.2/32");
  EXPECT_EQ(clients[1].address, "10.50.0.3/32");
  const std::string profile = testsupport::readFile(servers().serverClientProfilePath(rec, "a"));
  EXPECT_THAT(profile, HasSubstr("Address = 10.50.0.2/32\n"));
  // The same private key in a new profile: the client's peer entry stays valid and only the
  // address moves.
  EXPECT_EQ(peerClientPrivateKey(profile), peerClientPrivateKey(oldProfile));
  EXPECT_TRUE(servers().exportsForTest().empty());
  EXPECT_EQ(errorOf([&] { m.ExportServerClient(a.token, "alice"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");
  EXPECT_THAT(testsupport::readFile(root + "/wireguard/wg0.conf"), HasSubstr("AllowedIPs = 10.50.0.3/32\n"));

  // A refused firewall puts the old profiles and list back.
  m.settingsForTest().serverFirewallEnabled = true;
  runner->expect("nft", {"--check", "--file", testsupport::FakeRunner::kAnyArg}).fails(1);
  in.server_address = "10.60.0.1/24";
  in.client_network = "10.60.0.0/24";
  EXPECT_EQ(errorOf([&] { m.UpdateServer(ctx, "wireguard", "wg0", in); }), "VPN_SERVER_FIREWALL_FAILED");
  EXPECT_EQ(servers().serverClients(stored())[0].address, "10.50.0.2/32");
  // Equal to the profile of the first, successful update, so the rollback returns to the last good
  // state and not to the first one.
  EXPECT_EQ(testsupport::readFile(servers().serverClientProfilePath(rec, "a")), profile);
}

}  // namespace
}  // namespace vpn

namespace vpn {
namespace {

// A create that never finished leaves files no record stands for; they are
// found and removed by name alone, once nothing runs from them.
class ServerRemainsTest : public testing::ManagerTest {
 protected:
  // A scripted host: the unit's state and whether the interface exists.
  void script() {
    // Captures this, so a test can change the flags later and the next call is answered
    // accordingly. A disable reports success even when stuck is set, which leaves the is-active
    // probe as the only sign that the unit still runs.
    runner->otherwise([this](const Call& c) -> std::optional<common::CommandResult> {
      common::CommandResult r;
      auto failWith = [&r](int code) {
        r.exitCode = code;
        r.error = common::Error("exit status " + std::to_string(code));
      };
      if (c.program == "systemctl" && c.args[0] == "disable") {
        if (!stuck) unitActive = false;
      } else if (c.program == "systemctl" && c.args[0] == "is-active") {
        r.output = unitActive ? "active\n" : "inactive\n";
        if (!unitActive) failWith(3);
      } else if (c.program == "systemctl") {
        r.output = "disabled\n";
        failWith(1);
      } else if (c.program == "ip" && c.args[1] == "show") {
        if (!link) failWith(1);
      } else if (c.program == "ip" && c.args[1] == "delete") {
        link = false;
      } else {
        // Any other program fails, so the removal may not depend on one beyond systemctl and ip.
        failWith(1);
      }
      return r;
    });
  }
  // The starting host has a running unit and an existing interface, and a disable that works. A
  // removal through the runner changes these flags, so they carry over to the next one in the same
  // test.
  bool unitActive = true, stuck = false, link = true;
  common::Context ctx = common::Context::background();
};

// The listing takes a name from either a record or a secrets directory, provided that its prefix
// is a known kind. wg0 has both, wg8 only the directory.
TEST_F(ServerRemainsTest, AreListedByRecordOrSecretsAndRemovedCompletely) {
  script();
  servers().writeServerProvider(storeServer(wgInput("wg0", 51820)));
  testing::makeDir(servers().serverSecretPath("wireguard", "wg8"));  // killed before its record
  testsupport::writeFile(root + "/wireguard/wg8.conf", "[Interface]\n", 0600);
  // Not servers of ours: another kind, no kind at all, not a record.
  testsupport::writeFile(servers().serverRecordPath("bogus", "wg5"), "{", 0600);
  testing::makeDir(servers().serverSecretsDir() + "/notes");
  // Named like a record except for the ending, as a half-finished write would leave it.
  testsupport::writeFile(servers().serverRecordPath("wireguard", "wg9") + ".tmp", "{", 0600);

  EXPECT_EQ(m.ServerRemains(), (std::vector<ServerRef>{{"wireguard", "wg0"}, {"wireguard", "wg8"}}));

  m.RemoveServerRemains(ctx, {"wireguard", "wg0"});
  // A superset check: probes may come in between and the order is left open, but both commands
  // must have been run.
  EXPECT_THAT(runner->callTexts(), ::testing::IsSupersetOf({"systemctl disable --now wg-quick@wg0.service",
                                                            "ip link delete dev wg0"}));
  EXPECT_FALSE(testing::exists(servers().serverRecordPath("wireguard", "wg0")));
  EXPECT_FALSE(testing::exists(servers().serverSecretPath("wireguard", "wg0")));
  EXPECT_FALSE(testing::exists(root + "/wireguard/wg0.conf"));

  // Without a record: no interface to take down, the files go all the same.
  m.RemoveServerRemains(ctx, {"wireguard", "wg8"});
  EXPECT_FALSE(testing::exists(servers().serverSecretPath("wireguard", "wg8")));
  EXPECT_FALSE(testing::exists(root + "/wireguard/wg8.conf"));
  EXPECT_EQ(m.ServerRemains(), std::vector<ServerRef>{});
  EXPECT_TRUE(testing::exists(servers().serverRecordPath("bogus", "wg5"))) << "not a server of ours";
}

// Files are deleted only once the unit is seen to be down; otherwise a running server would lose
// the keys and configuration it was started from.
TEST_F(ServerRemainsTest, AUnitThatKeepsRunningKeepsItsFiles) {
  script();
  stuck = true;
  servers().writeServerProvider(storeServer(wgInput("wg0", 51820)));
  EXPECT_EQ(errorOf([&] { m.RemoveServerRemains(ctx, {"wireguard", "wg0"}); }), "VPN_DISABLE_FAILED");
  EXPECT_TRUE(testing::exists(servers().serverRecordPath("wireguard", "wg0")));
  EXPECT_TRUE(testing::exists(servers().serverSecretPath("wireguard", "wg0") + "/server.key"));
  EXPECT_TRUE(testing::exists(root + "/wireguard/wg0.conf"));
  // A name that would lead out of the directory is answered as not found, and no path is built
  // from it for deletion.
  EXPECT_EQ(errorOf([&] { m.RemoveServerRemains(ctx, {"wireguard", "../x"}); }), "VPN_SERVER_NOT_FOUND");
}

// A record that no longer reads hides no other server from the listing and
// is still deleted by its name.
TEST_F(ServerRemainsTest, ABrokenRecordIsListedApartAndDeletedByName) {
  // The broken record belongs to wg1 while a healthy server "good" stands beside it, so each case
  // can check that one does not affect the other.
  const std::string path = servers().serverRecordPath("wireguard", "wg1");
  // Each case writes a different kind of damage to the same path: no JSON at all, JSON cut off
  // halfway, and valid JSON whose fields have the wrong types.
  struct Case {
    std::string what;
    std::function<void()> plant;
  } cases[] = {
      {"garbage", [&] { testsupport::writeFile(path, "not json at all", 0600); }},
      {"truncated",
       [&] {
         statefile::Write(path, recordOf(wgInput("wg1", 51821, "10.91.0.0/24")));
         const std::string whole = testsupport::readFile(path);
         testsupport::writeFile(path, whole.substr(0, whole.size() / 2), 0600);
       }},
      {"wrong type", [&] { testsupport::writeFile(path, R"({"schema":"one","input":[]})", 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script();
    // Set anew for each case, because the delete of the previous one cleared link. The unit has to
    // be stopped for the delete to go ahead, and the interface has to exist for its removal to
    // show in the log.
    unitActive = false;
    link = true;
    storeServer(wgInput("good", 51840, "10.90.0.0/24"));
    testing::makeDir(servers().serverSecretPath("wireguard", "wg1"));
    c.plant();

    const ServersResult listed = m.Servers(ctx);
    ASSERT_EQ(listed.servers.size(), 1u);
    EXPECT_EQ(listed.servers[0].name, "good");
    ASSERT_EQ(listed.broken.size(), 1u);
    // The broken entry is named by its file, transport and name joined by "--", since nothing
    // inside it can be relied on.
    EXPECT_EQ(listed.broken[0].file, "wireguard--wg1.json");
    EXPECT_EQ(listed.broken[0].code, "VPN_STATE_INVALID");
    // The readable record lists its port; the broken one fails nothing.
    EXPECT_THAT(m.ServerPortUses(ctx), ElementsAre(ServerPortUse{"udp", 51840, "wireguard/good"}));

    EXPECT_EQ(m.DeleteServer(ctx, "wireguard", "wg1").name, "wg1");
    // Deleting by name goes further than a delete with a readable record: it also takes down the
    // interface.
    EXPECT_THAT(runner->callTexts(), ::testing::Contains("ip link delete dev wg1"));
    EXPECT_EQ(m.ServerRemains(), (std::vector<ServerRef>{{"wireguard", "good"}}));
    EXPECT_TRUE(m.Servers(ctx).broken.empty());
    // Clears the healthy server away, so that the next case starts from an empty directory and can
    // store "good" again.
    m.RemoveServerRemains(ctx, {"wireguard", "good"});
  }
}

}  // namespace
}  // namespace vpn
