/*
 * Runs create, update, delete and toggle against real files in a temporary tree and a modelled
 * host that answers the commands and keeps units and routes. Tests provoke failures by telling the
 * model which command fails or which unit never changes state, or by making files and directories
 * unwritable. They then compare records, profiles, routes and the list of changing commands with
 * what was there before. That list grows across steps, so tests clear it before the step they
 * measure. Settings and modes that a test alters must be put back before later steps read or write
 * the tree. The last test checks the journal phrase tables without a fixture.
 */
#include "vpn/tunnel/lifecycle.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "support/immutable.h"
#include "vpn/tunnel/tunnel_model_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using testing::exists;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::wgText;

// The auth-user-pass line names no file, so a username and a password become required input for
// this profile.
const char* kOpenVPNProfile = "client\ndev tun\nremote 198.51.100.20 1194 udp\nauth-user-pass\n";

class TunnelLifecycle : public testing::TunnelTest {
 protected:
  // Fills in the text method; tests that need "current", credentials or route-all change the
  // returned value.
  Input request(const std::string& name, const std::string& text,
                const std::string& transport = "wireguard") {
    Input in;
    in.name = name;
    in.transport = transport;
    in.method = "text";
    in.config_text = text;
    return in;
  }
  Record load(const std::string& name, const std::string& transport = "wireguard") {
    return tunnels().loadRecord(transport, name);
  }
  void addOpenVPNRow() {
    testing::makeDir(root + "/openvpn", 0755);
    m.settingsForTest().sources.push_back({"openvpn", root + "/openvpn", "openvpn", "", "openvpn-client@"});
  }
  std::string conf(const std::string& name) { return root + "/wireguard/" + name + ".conf"; }
  // A created tunnel switched on: unit up, routes in place.
  void createdAndOn(const std::string& name, const std::string& text) {
    // The commands of the set-up are cleared at the end, so a test sees just those of the step
    // that follows.
    m.Create(ctx, request(name, text));
    m.Toggle(ctx, "wireguard", name, true);
    host.mutations.clear();
  }

  // Attaches itself to the fixture's runner, so commands sent by the manager reach the model and
  // change its units and routes.
  testing::TunnelModel host{*runner};
  // Built once per test, because wgText makes new keys on each call: two calls with equal
  // arguments give different configurations.
  const std::string text = wgText("198.51.100.7:51820", "10.60.0.0/24");
};

TEST_F(TunnelLifecycle, CreateStoresADisabledTunnel) {
  // The blanks around the name are trimmed, and the result as well as the file names use c1.
  auto result = m.Create(ctx, request(" c1 ", text));
  EXPECT_EQ(result, (MutationResult{"created", "c1", "wireguard", false, false}));
  Record rec = load("c1");
  EXPECT_FALSE(rec.enabled);
  EXPECT_EQ(rec.method, "text");
  EXPECT_EQ(rec.created_at, "2026-12-15T05:27:25.5Z");
  EXPECT_EQ(rec.updated_at, rec.created_at);
  EXPECT_EQ(testing::modeOf(conf("c1")), 0600u);
  EXPECT_EQ(testsupport::readFile(conf("c1")), rec.config);
  // The unit is switched off even for a brand-new tunnel, in case one of that name was left
  // enabled.
  EXPECT_THAT(host.mutations, ElementsAre("systemctl disable --now wg-quick@c1.service"));
  // The preflight ran on the full text in a work directory that is gone.
  bool stripped = false;
  for (const auto& c : runner->calls()) stripped = stripped || c.program == "wg-quick";
  EXPECT_TRUE(stripped);
}

TEST_F(TunnelLifecycle, CreateRefusesWhatExists) {
  m.Create(ctx, request("c1", text));
  EXPECT_EQ(errorOf([&] { m.Create(ctx, request("c1", text)); }), "VPN_TUNNEL_EXISTS");

  // A profile without a record, as an administrator might have written by hand, is not taken over;
  // the refusal must come before a record is stored.
  writeConf("u1.conf", "[Interface]\n");
  EXPECT_EQ(errorOf([&] { m.Create(ctx, request("u1", text)); }), "VPN_TUNNEL_EXISTS");
  EXPECT_FALSE(exists(tunnels().recordPath("wireguard", "u1")));

  // Neither a record nor a profile exists here, so the running unit alone has to cause the
  // refusal.
  host.unit("wg-quick@a1.service").active = true;
  EXPECT_EQ(errorOf([&] { m.Create(ctx, request("a1", text)); }), "VPN_TUNNEL_EXISTS");
  EXPECT_FALSE(exists(tunnels().recordPath("wireguard", "a1")));
  EXPECT_FALSE(exists(conf("a1")));

  m.settingsForTest().stateRoot.clear();
  EXPECT_EQ(errorOf([&] { m.Create(ctx, request("c2", text)); }), "VPN_STATE_UNAVAILABLE");
}

TEST_F(TunnelLifecycle, CreateOpenVPNCredentialsAndCleanUp) {
  addOpenVPNRow();
  // The parser lists the missing credentials instead of failing, and the create turns that list
  // into its own code.
  EXPECT_EQ(errorOf([&] { m.Create(ctx, request("ov1", kOpenVPNProfile, "openvpn")); }),
            "VPN_REQUIRED_INPUT_MISSING");

  Input in = request("ov1", kOpenVPNProfile, "openvpn");
  in.manual.username = " alice ";
  in.manual.password = " pw ";
  m.Create(ctx, in);
  Record rec = load("ov1", "openvpn");
  EXPECT_EQ(rec.auth_username, "alice");
  EXPECT_EQ(rec.auth_password, " pw ");
  // Username and password stand on a line each. The username has lost its blanks while the
  // password has kept them.
  EXPECT_EQ(testsupport::readFile(tunnels().authPath(rec)), "alice\n pw \n");
  EXPECT_THAT(testsupport::readFile(root + "/openvpn/ov1.conf"),
              HasSubstr("auth-user-pass " + tunnels().authPath(rec) + "\n"));

  // The unit stays enabled after disable --now: nothing of the new tunnel is left.
  in.name = "ov2";
  // With the command failing and the unit still enabled, the check after it sees a unit that is
  // not off, and the cleanup has to remove record, credentials and profile.
  host.unit("openvpn-client@ov2.service").enabled = true;
  host.failing.insert("disable openvpn-client@ov2.service");
  EXPECT_EQ(errorOf([&] { m.Create(ctx, in); }), "VPN_DISABLE_FAILED");
  EXPECT_FALSE(exists(tunnels().recordPath("openvpn", "ov2")));
  EXPECT_FALSE(exists(tunnels().recordPath("openvpn", "ov2") + ".auth"));
  EXPECT_FALSE(exists(root + "/openvpn/ov2.conf"));
}

TEST_F(TunnelLifecycle, AFailedCreateLeavesNoPasswordBehind) {
  // A state tree whose path cannot stand in an OpenVPN profile: the
  // credentials file is written, then the profile fails.
  testing::makeDir(root + "/state dir");
  // The blank in the directory name is what the profile cannot hold, since the credentials path is
  // written into its auth-user-pass line.
  m.settingsForTest().stateRoot = root + "/state dir/vpn";
  m.Init();
  addOpenVPNRow();
  Input in = request("ov1", kOpenVPNProfile, "openvpn");
  in.manual.username = "alice";
  in.manual.password = "secret";
  // The record and the credentials file were written before the profile failed, so both have to be
  // gone afterwards.
  EXPECT_EQ(errorOf([&] { m.Create(ctx, in); }), "VPN_STATE_INVALID");
  EXPECT_FALSE(exists(tunnels().recordPath("openvpn", "ov1") + ".auth"));
  EXPECT_FALSE(exists(tunnels().recordPath("openvpn", "ov1")));
}

TEST_F(TunnelLifecycle, UpdateOfADisabledTunnelRewritesItsFiles) {
  Record stored = storeRecord("c1", text);
  // An old timestamp and an old failure are planted so that the test can see the update replace
  // the one and clear the other.
  stored.updated_at = "2026-01-01T00:00:00Z";
  stored.last_error = "VPN_TUNNEL_NOT_READY";
  stored.last_error_at = "2026-01-01T00:00:00Z";
  statefile::Write(tunnels().recordPath("wireguard", "c1"), stored);

  Input in = request("c1", "");
  // "current" parses the stored text again, so the empty text in the request is ignored and the
  // stored method is kept.
  in.method = "current";
  in.transport = " WireGuard ";
  // Set here but expected to stay false below: an update does not change the route-all choice,
  // which is left to the toggle.
  in.route_all_traffic = true;
  EXPECT_EQ(m.Update(ctx, "wireguard", "c1", in),
            (MutationResult{"updated", "c1", "wireguard", false, false}));
  Record rec = load("c1");
  EXPECT_EQ(rec.config, stored.config);
  EXPECT_EQ(rec.method, "text");
  EXPECT_EQ(rec.updated_at, "2026-12-15T05:27:25.5Z");
  EXPECT_EQ(rec.last_error, "");
  EXPECT_EQ(rec.last_error_at, "");
  EXPECT_FALSE(rec.route_all_traffic);
  EXPECT_EQ(testsupport::readFile(conf("c1")), rec.config);
  EXPECT_THAT(host.mutations, IsEmpty());

  // The masked preview edited: the secrets come back. In capitals the
  // method is passed on as it is, and the mask stays a mask.
  Input masked = request("c1", ParseInput(recordInput(rec)).preview.maskedConfig);
  m.Update(ctx, "wireguard", "c1", masked);
  EXPECT_EQ(load("c1").config, rec.config);
  masked.method = "TEXT";
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "c1", masked); }), "VPN_CONFIG_INVALID");

  Input other = request("c2", text);
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "c1", other); }), "VPN_IDENTITY_IMMUTABLE");
  other = request("c1", text, "amneziawg");
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "c1", other); }), "VPN_IDENTITY_IMMUTABLE");
  // The request does not fit the stored identity either, but the record is loaded first, so the
  // missing tunnel is what gets reported.
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "nope", other); }), "VPN_TUNNEL_NOT_FOUND");
}

TEST_F(TunnelLifecycle, UpdateOfAnEnabledTunnel) {
  createdAndOn("c1", text);
  const Record before = load("c1");
  ASSERT_TRUE(before.enabled);

  // Only the keys change: the routes stay, the unit restarts.
  const std::string rekeyed = wgText("198.51.100.7:51820", "10.60.0.0/24");
  EXPECT_EQ(m.Update(ctx, "wireguard", "c1", request("c1", rekeyed)),
            (MutationResult{"updated", "c1", "wireguard", true, true}));
  EXPECT_THAT(host.mutations, ElementsAre("systemctl restart wg-quick@c1.service"));
  EXPECT_TRUE(host.hasRoute("198.51.100.7/32", "eth0"));
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "c1"));
  const Record rekeyedRec = load("c1");
  EXPECT_NE(rekeyedRec.config, before.config);

  // The restart fails: the old configuration is back and running.
  host.mutations.clear();
  // This setting lasts, so the restart inside the rollback fails as well and the result is
  // VPN_ROLLBACK_FAILED, not the code of the first failure.
  host.failing.insert("restart wg-quick@c1.service");
  const std::string moved = wgText("198.51.100.8:51820", "10.61.0.0/24");
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "c1", request("c1", moved)); }), "VPN_ROLLBACK_FAILED");
  host.failing.clear();
  // The rollback could not bring the unit up, so it is set by hand; otherwise the next update
  // would already stop at its check for a running tunnel.
  host.unit("wg-quick@c1.service").active = true;

  host.mutations.clear();
  host.neverUpOnce.insert("wg-quick@c1.service");
  // The caller's time runs out while waiting for the unit. The rollback still finishes, because it
  // runs under a context with a limit of its own.
  auto shortCtx = ctx.withTimeout(std::chrono::milliseconds(500));
  EXPECT_EQ(errorOf([&] { m.Update(shortCtx, "wireguard", "c1", request("c1", moved)); }),
            "VPN_TUNNEL_NOT_READY");
  // Two restarts: the first with the new profile, which never comes up, and the second with the
  // old one during the rollback.
  EXPECT_THAT(host.mutations,
              ElementsAre("systemctl restart wg-quick@c1.service", "systemctl restart wg-quick@c1.service"));
  EXPECT_EQ(load("c1").config, rekeyedRec.config);
  EXPECT_EQ(testsupport::readFile(conf("c1")), rekeyedRec.config);
  EXPECT_TRUE(host.hasRoute("198.51.100.7/32", "eth0"));
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "c1"));
  EXPECT_FALSE(host.hasRoute("198.51.100.8/32", "eth0"));
  EXPECT_FALSE(host.hasRoute("10.61.0.0/24", "c1"));

  // Running but not enabled at boot: nothing is touched.
  host.unit("wg-quick@c1.service").enabled = false;
  host.mutations.clear();
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "c1", request("c1", moved)); }), "VPN_LIFECYCLE_FAILED");
  EXPECT_THAT(host.mutations, IsEmpty());
}

TEST_F(TunnelLifecycle, UpdateRollsBackAFailedRestart) {
  createdAndOn("c1", text);
  const Record before = load("c1");
  const std::string beforeState = testsupport::readFile(tunnels().routePath(before));
  // Fails a single time, so the restart in the rollback succeeds and the caller sees the original
  // VPN_LIFECYCLE_FAILED.
  host.failingOnce.insert("restart wg-quick@c1.service");
  const std::string moved = wgText("198.51.100.8:51820", "10.61.0.0/24");
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "c1", request("c1", moved)); }), "VPN_LIFECYCLE_FAILED");
  EXPECT_EQ(load("c1").config, before.config);
  EXPECT_EQ(testsupport::readFile(conf("c1")), before.config);
  // The saved route state must match byte for byte, which also catches leftovers of the new plan
  // in the file.
  EXPECT_EQ(testsupport::readFile(tunnels().routePath(before)), beforeState);
  EXPECT_TRUE(host.hasRoute("198.51.100.7/32", "eth0"));
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "c1"));
  EXPECT_EQ(host.routesOf("242"), 2u);
  EXPECT_TRUE(host.unit("wg-quick@c1.service").active);
}

TEST_F(TunnelLifecycle, DeleteNeedsAStoppedTunnelAndRemovesEverything) {
  createdAndOn("c1", text);
  EXPECT_EQ(errorOf([&] { m.Delete(ctx, "wireguard", "c1"); }), "VPN_TUNNEL_ACTIVE");
  m.Toggle(ctx, "wireguard", "c1", false);
  // Stopped but still enabled at boot: a delete would leave a unit that starts without a profile,
  // so it has to refuse.
  host.unit("wg-quick@c1.service").enabled = true;
  EXPECT_EQ(errorOf([&] { m.Delete(ctx, "wireguard", "c1"); }), "VPN_TUNNEL_ACTIVE");
  host.unit("wg-quick@c1.service").enabled = false;

  EXPECT_EQ(m.Delete(ctx, " wireguard ", "c1"), (MutationResult{"deleted", "c1", "wireguard", false, false}));
  EXPECT_FALSE(exists(tunnels().recordPath("wireguard", "c1")));
  EXPECT_FALSE(exists(conf("c1")));
  EXPECT_FALSE(exists(m.settingsForTest().stateRoot + "/routes/wireguard--c1.json"));

  // Without a provider file.
  storeRecord("bare", text);
  m.Delete(ctx, "wireguard", "bare");
  EXPECT_FALSE(exists(tunnels().recordPath("wireguard", "bare")));

  addOpenVPNRow();
  Input in = request("ov1", kOpenVPNProfile, "openvpn");
  in.manual.username = "alice";
  in.manual.password = "secret";
  m.Create(ctx, in);
  ASSERT_TRUE(exists(tunnels().recordPath("openvpn", "ov1") + ".auth"));
  m.Delete(ctx, "openvpn", "ov1");
  EXPECT_FALSE(exists(tunnels().recordPath("openvpn", "ov1") + ".auth"));
  EXPECT_FALSE(exists(root + "/openvpn/ov1.conf"));
  EXPECT_FALSE(exists(tunnels().recordPath("openvpn", "ov1")));
}

TEST_F(TunnelLifecycle, UpdateThatCannotStoreTheRecordLeavesTheOldTunnel) {
  // A group-writable directory is one the state writer refuses.
  const std::string tunnels = m.settingsForTest().stateRoot + "/tunnels";
  const std::string moved = wgText("198.51.100.8:51820", "10.61.0.0/24");

  m.Create(ctx, request("off", text));
  const Record off = load("off");
  // Only the directory's mode changes, so the profile can still be written and the failure comes
  // at the record.
  ASSERT_EQ(::chmod(tunnels.c_str(), 0770), 0);
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "off", request("off", moved)); }),
            "VPN_STATE_WRITE_FAILED");
  // The mode goes back before the record is loaded, so that the checks look at the stored data and
  // not at a refused directory.
  ASSERT_EQ(::chmod(tunnels.c_str(), 0700), 0);
  EXPECT_EQ(load("off").config, off.config);
  EXPECT_EQ(testsupport::readFile(conf("off")), off.config) << "the profile is written back";

  createdAndOn("on", text);
  const Record on = load("on");
  const std::string routeState = testsupport::readFile(m.tunnelsForTest().routePath(on));
  ASSERT_EQ(::chmod(tunnels.c_str(), 0770), 0);
  // Here the record is the last step, after the new profile, routes and unit are in place, so all
  // of these have to be undone with a second restart.
  EXPECT_EQ(errorOf([&] { m.Update(ctx, "wireguard", "on", request("on", moved)); }),
            "VPN_STATE_WRITE_FAILED");
  ASSERT_EQ(::chmod(tunnels.c_str(), 0700), 0);
  EXPECT_THAT(host.mutations,
              ElementsAre("systemctl restart wg-quick@on.service", "systemctl restart wg-quick@on.service"));
  EXPECT_EQ(load("on").config, on.config);
  EXPECT_EQ(testsupport::readFile(conf("on")), on.config);
  EXPECT_EQ(testsupport::readFile(m.tunnelsForTest().routePath(on)), routeState);
  EXPECT_TRUE(host.hasRoute("198.51.100.7/32", "eth0"));
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "on"));
  EXPECT_FALSE(host.hasRoute("198.51.100.8/32", "eth0"));
  EXPECT_FALSE(host.hasRoute("10.61.0.0/24", "on"));
  EXPECT_TRUE(host.unit("wg-quick@on.service").active);
}

// Credentials that can no longer be read as trusted refuse the delete
// before anything goes: the profile stays with its record.
TEST_F(TunnelLifecycle, DeleteOverUnreadableCredentialsRemovesNothing) {
  addOpenVPNRow();
  Input in = request("ov1", kOpenVPNProfile, "openvpn");
  in.manual.username = "alice";
  in.manual.password = "secret";
  m.Create(ctx, in);
  const Record rec = load("ov1", "openvpn");
  const std::string profile = testsupport::readFile(root + "/openvpn/ov1.conf");
  // Mode 0666 lets others write the file, so reading it for safekeeping is refused. That happens
  // before the first removal, hence the plain trust code and not VPN_DELETE_FAILED.
  ASSERT_EQ(::chmod(tunnels().authPath(rec).c_str(), 0666), 0);
  EXPECT_EQ(errorOf([&] { m.Delete(ctx, "openvpn", "ov1"); }), "UNTRUSTED_VPN_CONFIG");
  ASSERT_TRUE(exists(root + "/openvpn/ov1.conf"));
  EXPECT_EQ(testsupport::readFile(root + "/openvpn/ov1.conf"), profile);
  EXPECT_TRUE(exists(tunnels().authPath(rec)));
  EXPECT_EQ(load("ov1", "openvpn").config, rec.config);
}

// The order of the put-back when the record's removal fails last: the
// record first, then the profile and the credentials in the order they went.
TEST_F(TunnelLifecycle, DeletePutsTheFilesBackInItsOrder) {
  addOpenVPNRow();
  Input in = request("ov1", kOpenVPNProfile, "openvpn");
  in.manual.username = "alice";
  in.manual.password = "secret";
  m.Create(ctx, in);
  const Record rec = load("ov1", "openvpn");
  const std::string recordFile = tunnels().recordPath("openvpn", "ov1");
  const std::string authFile = tunnels().authPath(rec);
  const std::string profileFile = root + "/openvpn/ov1.conf";

  // Non-blocking, so that the reading loop below ends once the queue is empty instead of waiting
  // for more events.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> dirs;
  for (const std::string& file : {recordFile, authFile, profileFile}) {
    const std::string dir = file.substr(0, file.rfind('/'));
    // The state writer puts a finished file in place by renaming it, so this event marks the
    // moment a file is back. Removals raise other events and are not recorded.
    const int wd = ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO);
    ASSERT_GE(wd, 0);
    // Two files in the same directory get the same watch descriptor from inotify, and the entry is
    // then just set again to the same value.
    dirs[wd] = dir;
  }
  // The profile and the credentials are removed normally. For the record the file does go, and
  // then the flush is reported as failed, so all three files are missing when the undo starts.
  m.settingsForTest().removeFile = [&](const std::string& path) {
    if (path != recordFile) return removeFileAndSync(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    throw common::Error::system("sync", path, EIO);
  };
  EXPECT_EQ(errorOf([&] { m.Delete(ctx, "openvpn", "ov1"); }), "VPN_DELETE_FAILED");
  // The replacement refers to local variables of this test, so it is taken out as soon as the
  // delete is over.
  m.settingsForTest().removeFile = removeFileAndSync;

  std::vector<std::string> written;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    // Events have different lengths: a fixed header followed by e->len bytes for the name, padding
    // included. One read can return several of them.
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      written.push_back(dirs[e->wd] + "/" + e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_THAT(written, ::testing::ElementsAre(recordFile, profileFile, authFile));
}

TEST_F(TunnelLifecycle, DeleteThatCannotRemoveAFilePutsBackWhatItRemoved) {
  addOpenVPNRow();
  struct Files {
    std::string record, profile, credentials;  // credentials: OpenVPN only
  };
  // Names the files that get the immutable flag, whether the profile directory refuses the state
  // writer, and the code expected from the delete.
  struct Case {
    const char* name;
    const char* transport;
    std::function<std::vector<std::string>(const Files&)> immutable;
    bool profileDirRefusesWrites;
    const char* code;
    // The file whose unlink succeeds but whose directory flush then fails.
    std::function<std::string(const Files&)> flushFails = {};
  };
  // The code depends on what the undo can do. Credentials that could not be removed are left
  // alone, so the delete ends in VPN_DELETE_FAILED. A profile or record that could not be removed
  // is written again, which the immutable flag also prevents, so those cases end in
  // VPN_ROLLBACK_FAILED. The other files must be back in either case.
  const std::vector<Case> cases = {
      {"credentials stay: the profile comes back", "openvpn",
       [](const Files& f) { return std::vector<std::string>{f.credentials}; }, false, "VPN_DELETE_FAILED"},
      {"credentials stay and the profile cannot come back", "openvpn",
       [](const Files& f) { return std::vector<std::string>{f.credentials}; }, true, "VPN_ROLLBACK_FAILED"},
      {"the record stays and cannot be rewritten: profile and credentials come back", "openvpn",
       [](const Files& f) { return std::vector<std::string>{f.record}; }, false, "VPN_ROLLBACK_FAILED"},
      {"the record stays and cannot be rewritten: the profile comes back", "wireguard",
       [](const Files& f) { return std::vector<std::string>{f.record}; }, false, "VPN_ROLLBACK_FAILED"},
      {"the profile stays and cannot be rewritten", "wireguard",
       [](const Files& f) { return std::vector<std::string>{f.profile}; }, false, "VPN_ROLLBACK_FAILED"},
      {"credentials gone but their directory flush fails: credentials and profile come back", "openvpn",
       [](const Files&) { return std::vector<std::string>{}; }, false, "VPN_DELETE_FAILED",
       [](const Files& f) { return f.credentials; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per case, d1, d2 and so on, keeps a tunnel left over from one case from
    // clashing with the next create.
    const std::string name = "d" + std::to_string(++n);
    const std::string transport = c.transport;
    Input in = request(name, transport == "openvpn" ? kOpenVPNProfile : text, transport);
    in.manual.username = "alice";
    in.manual.password = "secret";
    m.Create(ctx, in);
    const Record rec = load(name, transport);
    const std::string profileDir = root + "/" + transport;
    const Files f{tunnels().recordPath(transport, name), profileDir + "/" + name + ".conf",
                  transport == "openvpn" ? tunnels().authPath(rec) : ""};
    const std::string profile = testsupport::readFile(f.profile);
    const std::string credentials = f.credentials.empty() ? "" : testsupport::readFile(f.credentials);

    testsupport::ImmutableFiles locked;
    for (const auto& path : c.immutable(f)) {
      // Setting the flag needs support from the file system and enough privilege, so the test is
      // skipped where it cannot be set.
      if (!locked.add(path)) {
        GTEST_SKIP() << "no immutable flag here";
      }
    }
    if (c.profileDirRefusesWrites) {
      // Group write makes the state writer refuse the directory, while an unlink by its owner
      // still works. The profile can therefore be removed but not written back.
      ASSERT_EQ(::chmod(profileDir.c_str(), 0775), 0);
    }
    const std::string flushFails = c.flushFails ? c.flushFails(f) : "";
    m.settingsForTest().removeFile = [&flushFails](const std::string& path) {
      // When a case names no file, flushFails is empty and equals no real path, so each removal
      // takes the normal route.
      if (path != flushFails) return removeFileAndSync(path);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      throw common::Error::system("sync", path, EIO);
    };
    EXPECT_EQ(errorOf([&] { m.Delete(ctx, transport, name); }), c.code);
    m.settingsForTest().removeFile = removeFileAndSync;
    // The mode and the flags are reset before the checks, since the next case writes into the same
    // directories.
    ASSERT_EQ(::chmod(profileDir.c_str(), 0755), 0);
    locked.clear();

    EXPECT_EQ(load(name, transport).config, rec.config);
    if (!c.profileDirRefusesWrites) {
      ASSERT_TRUE(exists(f.profile));
      EXPECT_EQ(testsupport::readFile(f.profile), profile);
      // The put-back must also restore the narrow mode, because the file can hold keys.
      EXPECT_EQ(testing::modeOf(f.profile), 0600u);
    }
    if (!f.credentials.empty()) {
      ASSERT_TRUE(exists(f.credentials));
      EXPECT_EQ(testsupport::readFile(f.credentials), credentials);
    }
  }
}

// Adds nothing to the fixture; it gives the toggle tests a suite name of their own.
class TunnelToggle : public TunnelLifecycle {};

TEST_F(TunnelToggle, OnAndOffWithTheirRoutes) {
  m.Create(ctx, request("c1", text));
  host.mutations.clear();
  EXPECT_EQ(m.Toggle(ctx, "wireguard", "c1", true),
            (MutationResult{"enabled", "c1", "wireguard", true, true}));
  EXPECT_THAT(host.mutations, ElementsAre("systemctl enable --now wg-quick@c1.service"));
  EXPECT_TRUE(host.hasRoute("198.51.100.7/32", "eth0"));
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "c1"));
  Record on = load("c1");
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.updated_at, "2026-12-15T05:27:25.5Z");

  // Already up and enabled: no unit command, routes renewed.
  host.mutations.clear();
  // Switching on twice is allowed. The two routes are still there once and not doubled, and the
  // unit is not touched.
  m.Toggle(ctx, "wireguard", "c1", true);
  EXPECT_THAT(host.mutations, IsEmpty());
  EXPECT_EQ(host.routesOf("242"), 2u);

  EXPECT_EQ(m.Toggle(ctx, "wireguard", "c1", false),
            (MutationResult{"disabled", "c1", "wireguard", false, false}));
  EXPECT_THAT(host.mutations, ElementsAre("systemctl disable --now wg-quick@c1.service"));
  EXPECT_EQ(host.routesOf("242"), 0u);
  // The saved route state goes together with the routes, so a later delete finds nothing left of
  // them.
  EXPECT_FALSE(exists(tunnels().routePath(on)));
  EXPECT_FALSE(load("c1").enabled);

  host.mutations.clear();
  // Switching off a tunnel that is already off runs no unit command either.
  m.Toggle(ctx, "wireguard", "c1", false);
  EXPECT_THAT(host.mutations, IsEmpty());
}

TEST_F(TunnelToggle, FailuresPutEverythingBack) {
  createdAndOn("c1", text);
  // The unit keeps running after disable --now.
  host.neverDown.insert("wg-quick@c1.service");
  // The command itself succeeds but the unit stays up, so it is the check of the real state that
  // detects the failure. The record, the unit and the routes must then all be as before.
  EXPECT_EQ(errorOf([&] { m.Toggle(ctx, "wireguard", "c1", false); }), "VPN_LIFECYCLE_FAILED");
  host.neverDown.clear();
  Record rec = load("c1");
  EXPECT_TRUE(rec.enabled);
  EXPECT_EQ(rec.last_error, "");
  EXPECT_TRUE(host.unit("wg-quick@c1.service").active);
  EXPECT_TRUE(host.unit("wg-quick@c1.service").enabled);
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "c1"));

  // The record cannot be written after a good switch.
  ASSERT_EQ(::chmod((m.settingsForTest().stateRoot + "/tunnels").c_str(), 0770), 0);
  // The unit is already down when storing fails, so the rollback has to start it again and bring
  // its routes back.
  EXPECT_EQ(errorOf([&] { m.Toggle(ctx, "wireguard", "c1", false); }), "VPN_STATE_WRITE_FAILED");
  ASSERT_EQ(::chmod((m.settingsForTest().stateRoot + "/tunnels").c_str(), 0700), 0);
  EXPECT_TRUE(load("c1").enabled);
  EXPECT_TRUE(host.unit("wg-quick@c1.service").active);
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "c1"));
}

TEST_F(TunnelToggle, ATunnelThatDoesNotComeUpRemembersWhy) {
  m.Create(ctx, request("c1", text));
  host.neverUp.insert("wg-quick@c1.service");
  auto shortCtx = ctx.withTimeout(std::chrono::milliseconds(500));
  EXPECT_EQ(errorOf([&] { m.Toggle(shortCtx, "wireguard", "c1", true); }), "VPN_TUNNEL_NOT_READY");
  Record rec = load("c1");
  EXPECT_FALSE(rec.enabled);
  // A failed switch-on is remembered in the record although the tunnel goes back to off, so that
  // the reason can be shown later.
  EXPECT_EQ(rec.last_error, "VPN_TUNNEL_NOT_READY");
  EXPECT_EQ(rec.last_error_at, "2026-12-15T05:27:25.5Z");
  EXPECT_FALSE(host.unit("wg-quick@c1.service").enabled);
  EXPECT_EQ(host.routesOf("242"), 0u);
  bool journal = false;
  for (const auto& c : runner->calls()) journal = journal || c.program == "journalctl";
  // WireGuard has no journal lookup for a failed start, so the general code stands and journalctl
  // must not have been called.
  EXPECT_FALSE(journal);

  // OpenVPN: the journal since the switch names the cause.
  addOpenVPNRow();
  Input in = request("ov1", kOpenVPNProfile, "openvpn");
  in.manual.username = "alice";
  in.manual.password = "secret";
  m.Create(ctx, in);
  host.neverUp.insert("openvpn-client@ov1.service");
  host.journal =
      "TCP/UDP: Preserving recently used remote address\nAUTH: Received control message: AUTH_FAILED\n";
  // The deadline of the first context has been used up by the wait above, so the second switch
  // needs a new one.
  shortCtx = ctx.withTimeout(std::chrono::milliseconds(500));
  const Record storedOV = load("ov1", "openvpn");
  EXPECT_EQ(errorOf([&] { m.Toggle(shortCtx, "openvpn", "ov1", true); }), "VPN_AUTHENTICATION_FAILED");
  Record ov = load("ov1", "openvpn");
  EXPECT_FALSE(ov.enabled);
  // Writing the failure must not change the configuration that is stored with it.
  EXPECT_EQ(ov.config, storedOV.config);
  EXPECT_EQ(ov.last_error, "VPN_AUTHENTICATION_FAILED");
  std::vector<std::string> args;
  for (const auto& c : runner->calls()) {
    if (c.program == "journalctl") args = c.args;
  }
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[1], "openvpn-client@ov1.service");
  // The fourth argument is a marker character followed by seconds since the epoch, and substr(1)
  // cuts the marker off.
  const auto since = std::stoll(args[3].substr(1));
  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The start lies at least a second before now, so early lines are not cut off, and less than 30
  // seconds back, so messages of an earlier attempt stay out.
  EXPECT_LE(since, wall - 1);
  EXPECT_GT(since, wall - 30);

  // The next good switch clears the failure.
  host.neverUp.clear();
  m.Toggle(ctx, "openvpn", "ov1", true);
  EXPECT_EQ(load("ov1", "openvpn").last_error, "");
}

TEST_F(TunnelToggle, RouteAllChangeWhileUpReplansTheRoutes) {
  createdAndOn("c1", wgText("198.51.100.7:51820", "0.0.0.0/0"));
  // The peer allows the whole address space, but a default route needs the route-all choice as
  // well, which is off here.
  EXPECT_FALSE(host.hasRoute("default", "c1"));
  // The last argument sets route-all while the tunnel is already up. The route to the endpoint
  // must survive the new plan, or the tunnel's own packets would be sent into the tunnel.
  m.Toggle(ctx, "wireguard", "c1", true, true);
  EXPECT_TRUE(host.hasRoute("default", "c1"));
  EXPECT_TRUE(load("c1").route_all_traffic);
  EXPECT_TRUE(host.hasRoute("198.51.100.7/32", "eth0"));

  // Another enabled route-all tunnel cannot be switched on beside it.
  m.Create(ctx, request("c2", wgText("198.51.100.9:51820", "0.0.0.0/0")));
  EXPECT_EQ(errorOf([&] { m.Toggle(ctx, "wireguard", "c2", true, true); }), "VPN_DEFAULT_CONFLICT");
}

TEST_F(TunnelToggle, OneL2TPInstanceAtATime) {
  testing::makeDir(m.settingsForTest().stateRoot + "/client-providers/l2tp");
  m.settingsForTest().sources.push_back(
      {"l2tp", m.settingsForTest().stateRoot + "/client-providers/l2tp", "", "", "brenix-l2tp-client@"});
  const std::string ppp =
      R"({"endpoint":"l2tp.example:1701","username":"u","password":"p","preshared_key":"k"})";
  // The enabled record alone makes the conflict; no unit of l1 has been started in the model.
  storeRecord("l1", ppp, true, false, "l2tp");
  storeRecord("l2", ppp, false, false, "l2tp");
  EXPECT_EQ(errorOf([&] { m.Toggle(ctx, "l2tp", "l2", true); }), "VPN_L2TP_INSTANCE_CONFLICT");
  EXPECT_THAT(host.mutations, IsEmpty());
  // Its own record does not count against it.
  EXPECT_EQ(errorOf([&] { m.validateL2TPRuntimeConflict(ctx, "client", "l1"); }), "");
}

TEST(JournalCodes, PhraseTables) {
  // One journal text is put to both tables, because the same words can mean different things to
  // OpenVPN and to the PPP programs.
  struct Case {
    const char* journal;
    const char* openvpn;
    const char* ppp;
  } cases[] = {
      {"AUTH: Received control message: AUTH_FAILED", "VPN_AUTHENTICATION_FAILED", "VPN_TUNNEL_NOT_READY"},
      {"RESOLVE: Cannot resolve host address: x", "VPN_ENDPOINT_RESOLVE_FAILED", "VPN_TUNNEL_NOT_READY"},
      {"Temporary failure in name resolution", "VPN_ENDPOINT_RESOLVE_FAILED", "VPN_ENDPOINT_RESOLVE_FAILED"},
      {"connect: No route to host", "VPN_ENDPOINT_UNREACHABLE", "VPN_ENDPOINT_UNREACHABLE"},
      {"TLS Error: x\nConnection refused (errno=111)", "VPN_ENDPOINT_REFUSED", "VPN_ENDPOINT_REFUSED"},
      {"VERIFY ERROR: depth=0", "VPN_CERTIFICATE_FAILED", "VPN_TUNNEL_NOT_READY"},
      {"TLS key negotiation failed to occur within 60 seconds", "VPN_ENDPOINT_TIMEOUT",
       "VPN_TUNNEL_NOT_READY"},
      {"TLS Error: TLS handshake failed", "VPN_TLS_FAILED", "VPN_TUNNEL_NOT_READY"},
      {"UDPv4 link remote: [AF_INET]203.0.113.1:1194", "VPN_ENDPOINT_TIMEOUT", "VPN_TUNNEL_NOT_READY"},
      {"MS-CHAP authentication failed", "VPN_AUTHENTICATION_FAILED", "VPN_AUTHENTICATION_FAILED"},
      {"no shared key found for 203.0.113.1", "VPN_TUNNEL_NOT_READY", "VPN_AUTHENTICATION_FAILED"},
      {"authentication of peer\nthat failed", "VPN_TUNNEL_NOT_READY", "VPN_AUTHENTICATION_FAILED"},
      {"LCP: timeout sending Config-Requests", "VPN_TUNNEL_NOT_READY", "VPN_ENDPOINT_TIMEOUT"},
      {"-- No entries --", "VPN_TUNNEL_NOT_READY", "VPN_TUNNEL_NOT_READY"},
      {"", "VPN_TUNNEL_NOT_READY", "VPN_TUNNEL_NOT_READY"},
  };
  // Several rows pin which phrase wins. "TLS Error: x" followed by a refused connection gives
  // VPN_ENDPOINT_REFUSED and not the TLS code, and a line that merely names the remote link counts
  // as a timeout for OpenVPN. Text without a known phrase, the empty journal included, falls back
  // to VPN_TUNNEL_NOT_READY.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    EXPECT_EQ(openVPNFailureCode(c.journal), c.openvpn);
    EXPECT_EQ(pppFailureCode(c.journal), c.ppp);
  }
}

}  // namespace
}  // namespace vpn
