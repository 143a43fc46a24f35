/*
 * Builds managers from described hosts and checks the settings they end up with, then tests the
 * name and file checks and the unit state query on their own. A FakeHost supplies the probe,
 * newLinuxOn or newLinuxWireGuardOn turns it into a Manager, and the tests read back source rows,
 * server adapters, paths and the firewall switch. Since the choices are made at construction, a
 * host has to be changed before its manager is built. The file check works on a real temporary
 * directory, and the state query on the fixture's scripted runner.
 */
#include "vpn/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/files.h"
#include "vpn/fixture_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;

// A described host: programs on PATH, regular files, uid and environment.
struct FakeHost {
  std::set<std::string> programs;
  std::set<std::string> files;
  uid_t euid = 0;
  std::map<std::string, std::string> env;
  // Mutable because probe() is const: its lambdas see a const host, yet the env one has to record
  // each name it is asked for.
  mutable std::vector<std::string> envReads;

  // The functions hold a pointer to this host, so it must outlive their use and must not move.
  // They see later changes to the sets and the map, but the uid is copied here and has to be set
  // first.
  HostProbe probe() const {
    HostProbe h;
    h.onSearchPath = [this](const std::string& p) { return programs.contains(p); };
    h.regularFile = [this](const std::string& p) { return files.contains(p); };
    h.euid = euid;
    h.env = [this](const std::string& n) -> std::optional<std::string> {
      envReads.push_back(n);
      auto it = env.find(n);
      // Unset and empty stay distinct: the firewall test expects a different note for each.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return h;
  }
};

// Leaves the uid at 0 and the environment empty, so this host is root with the firewall variable
// unset. Programs are matched by bare name and files by full path; xl2tpd and ipsec appear in both
// sets because a test can take one away and leave the other.
FakeHost everythingInstalled() {
  FakeHost h;
  h.programs = {"wg", "wg-quick", "awg", "awg-quick", "openvpn", "ipsec", "xl2tpd", "pptpd"};
  h.files = {"/usr/lib/systemd/system/brenix-awg-v2-userspace@.service",
             "/usr/lib/systemd/system/brenix-awg-v3@.service",
             "/usr/local/libexec/brenix-vpn-client-provider",
             "/usr/sbin/pppd",
             "/usr/sbin/pptp",
             "/usr/sbin/xl2tpd",
             "/usr/sbin/ipsec"};
  return h;
}

// Keeps the order of the settings, so comparing the result also checks the order of the rows.
std::vector<std::string> transports(const Manager& m) {
  std::vector<std::string> out;
  for (const auto& s : m.settings().sources) out.push_back(s.transport);
  return out;
}

std::vector<std::string> adapters(const Manager& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m.settings().serverAdapters) {
    // A null adapter fails the calling test here, but its name is still listed.
    EXPECT_TRUE(v);
    out.push_back(k);
  }
  return out;
}

TEST(NewLinux, FullHostKnowsEveryTransportInTableOrder) {
  auto host = everythingInstalled();
  // The trailing slash is deliberate: the state root below must come out with a single slash
  // before "vpn".
  auto m = newLinuxOn(host.probe(), {"/var/lib/zund-vpn-runtime/"});
  EXPECT_EQ(m->settings().stateRoot, "/var/lib/zund-vpn-runtime/vpn");
  EXPECT_THAT(transports(*m),
              ElementsAre("wireguard", "amneziawg", "amneziawgv3", "openvpn", "pptp", "l2tp"));
  // Chosen because the host has the v2 userspace unit file; the bare host further down gets
  // "awg-quick@" instead.
  EXPECT_EQ(m->settings().sources[1].unit, "brenix-awg-v2-userspace@");
  EXPECT_EQ(m->settings().sources[3],
            (Source{"openvpn", "/etc/openvpn/client", "openvpn", "", "openvpn-client@"}));
  // The PPP rows keep their configurations under the state root, unlike the openvpn row with its
  // fixed directory under /etc.
  EXPECT_EQ(m->settings().sources[4], (Source{"pptp", "/var/lib/zund-vpn-runtime/vpn/client-providers/pptp",
                                              "", "", "brenix-pptp-client@"}));
  EXPECT_EQ(m->settings().sources[5].dir, "/var/lib/zund-vpn-runtime/vpn/client-providers/l2tp");
  EXPECT_THAT(adapters(*m), ElementsAre("amneziawg", "amneziawgv3", "l2tp", "openvpn", "pptp", "wireguard"));
  // The cast yields null for any other inventory type, so this checks the concrete class.
  EXPECT_TRUE(std::dynamic_pointer_cast<common::SocketDiagPorts>(m->settings().serverPortInventory));
  EXPECT_EQ(m->settings().serverRunDir, "/run/brenix/vpn-servers");
  EXPECT_EQ(m->settings().serverWGDir, "/etc/wireguard");
  EXPECT_EQ(m->settings().serverAWGDir, "/etc/amnezia/amneziawg");
  EXPECT_EQ(m->settings().serverAWGV3Dir, "/etc/amnezia/amneziawg-v3");
  EXPECT_EQ(m->settings().serverOpenVPNDir, "/etc/openvpn/server");
  EXPECT_FALSE(m->settings().providerPreflight);
  EXPECT_TRUE(m->serversForTest().exportsForTest().empty());
}

TEST(NewLinux, WireGuardManagerKeepsOneRowAndOneAdapter) {
  auto host = everythingInstalled();
  auto m = newLinuxWireGuardOn(host.probe(), {"/var/lib/zund-vpn-runtime"});
  // Fatal, since the next line indexes the first row.
  ASSERT_EQ(m->settings().sources.size(), 1u);
  EXPECT_EQ(m->settings().sources[0], (Source{"wireguard", "/etc/wireguard", "wg", "wg-quick", "wg-quick@"}));
  EXPECT_THAT(adapters(*m), ElementsAre("wireguard"));
  // Differs from the full manager, which uses /run/brenix for the same purpose on the same host.
  EXPECT_EQ(m->settings().serverRunDir, "/run/zund/vpn-servers");
  EXPECT_EQ(m->settings().stateRoot, "/var/lib/zund-vpn-runtime/vpn");
}

// Source rows and server adapters are decided separately, so each case states both. Without a
// state directory, for example, the pptp and l2tp rows go while both adapters stay.
TEST(NewLinux, HostVariations) {
  struct Case {
    std::string what;
    std::function<void(FakeHost&)> change;
    std::vector<std::string> stateDirs;
    std::vector<std::string> wantSources;
    std::vector<std::string> wantAdapters;  // of NewLinux
    std::vector<std::string> wantWGAdapters;
  } cases[] = {
      {"no state directory: no PPP rows",
       [](FakeHost&) {},
       {},
       {"wireguard", "amneziawg", "amneziawgv3", "openvpn"},
       {"amneziawg", "amneziawgv3", "l2tp", "openvpn", "pptp", "wireguard"},
       {"wireguard"}},
      {"empty state directory: no PPP rows",
       [](FakeHost&) {},
       {""},
       {"wireguard", "amneziawg", "amneziawgv3", "openvpn"},
       {"amneziawg", "amneziawgv3", "l2tp", "openvpn", "pptp", "wireguard"},
       {"wireguard"}},
      {"only the first state directory counts",
       [](FakeHost&) {},
       {"/s", ""},
       {"wireguard", "amneziawg", "amneziawgv3", "openvpn", "pptp", "l2tp"},
       {"amneziawg", "amneziawgv3", "l2tp", "openvpn", "pptp", "wireguard"},
       {"wireguard"}},
      {"wg-quick missing keeps the row but not the adapter",
       [](FakeHost& h) { h.programs.erase("wg-quick"); },
       {"/s"},
       {"wireguard", "amneziawg", "amneziawgv3", "openvpn", "pptp", "l2tp"},
       {"amneziawg", "amneziawgv3", "l2tp", "openvpn", "pptp"},
       {}},
      {"no v3 unit: no v3 adapter, the v3 row stays",
       [](FakeHost& h) { h.files.erase("/usr/lib/systemd/system/brenix-awg-v3@.service"); },
       {"/s"},
       {"wireguard", "amneziawg", "amneziawgv3", "openvpn", "pptp", "l2tp"},
       {"amneziawg", "l2tp", "openvpn", "pptp", "wireguard"},
       {"wireguard"}},
      {"no awg-quick: neither AmneziaWG adapter",
       [](FakeHost& h) { h.programs.erase("awg-quick"); },
       {"/s"},
       {"wireguard", "amneziawg", "amneziawgv3", "openvpn", "pptp", "l2tp"},
       {"l2tp", "openvpn", "pptp", "wireguard"},
       {"wireguard"}},
      {"no openvpn, no pptp program, no xl2tpd",
       [](FakeHost& h) {
         // Each removal hits a different side. Losing openvpn drops its row and its adapter;
         // losing xl2tpd from PATH drops only the l2tp adapter, as /usr/sbin/xl2tpd is still a
         // file; losing /usr/sbin/pptp drops only the pptp row, as pptpd is still on PATH.
         h.programs.erase("openvpn");
         h.programs.erase("xl2tpd");
         h.files.erase("/usr/sbin/pptp");
       },
       {"/s"},
       {"wireguard", "amneziawg", "amneziawgv3", "l2tp"},
       {"amneziawg", "amneziawgv3", "pptp", "wireguard"},
       {"wireguard"}},
      {"no client provider helper: no PPP rows",
       [](FakeHost& h) { h.files.erase("/usr/local/libexec/brenix-vpn-client-provider"); },
       {"/s"},
       {"wireguard", "amneziawg", "amneziawgv3", "openvpn"},
       {"amneziawg", "amneziawgv3", "l2tp", "openvpn", "pptp", "wireguard"},
       {"wireguard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh host per case keeps one case's removals out of the next.
    auto host = everythingInstalled();
    c.change(host);
    auto full = newLinuxOn(host.probe(), c.stateDirs);
    EXPECT_EQ(transports(*full), c.wantSources);
    EXPECT_EQ(adapters(*full), c.wantAdapters);
    auto wg = newLinuxWireGuardOn(host.probe(), c.stateDirs);
    // The row is expected in every case, even where a missing wg-quick leaves the adapter list
    // empty.
    EXPECT_THAT(transports(*wg), ElementsAre("wireguard"));
    EXPECT_EQ(adapters(*wg), c.wantWGAdapters);
  }
}

TEST(NewLinux, AmneziaUnitFollowsTheHostAndPortsAreReadWithoutPrograms) {
  FakeHost host;
  auto m = newLinuxOn(host.probe(), {"/s"});
  EXPECT_EQ(m->settings().sources[1].unit, "awg-quick@");
  // Read from the kernel in process: no program on PATH is needed.
  EXPECT_TRUE(std::dynamic_pointer_cast<common::SocketDiagPorts>(m->settings().serverPortInventory));
  EXPECT_TRUE(m->settings().serverAdapters.empty());
  // A state directory is given, so here the PPP rows are absent for want of their files, and
  // openvpn for want of its program.
  EXPECT_THAT(transports(*m), ElementsAre("wireguard", "amneziawg", "amneziawgv3"));
}

// The value is compared as exact text, not as a number or a boolean: "01", "true" and " 1" all
// leave the switch off.
TEST(NewLinux, FirewallSwitchNeedsRootAndExactlyOne) {
  struct Case {
    uid_t euid;
    std::optional<std::string> apply;
    bool want;
    std::string noteHas;
  } cases[] = {
      {0, "1", true, ""},
      {1000, "1", false, "root"},
      {0, "true", false, "not \"1\""},
      {0, "01", false, "not \"1\""},
      {0, "", false, "not \"1\""},
      {0, " 1", false, "not \"1\""},
      {0, std::nullopt, false, "BRENIX_NETWORK_APPLY is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.euid) + " " + c.apply.value_or("<unset>"));
    FakeHost host;
    host.euid = c.euid;
    // Skipped for nullopt, which leaves the variable unset rather than empty.
    if (c.apply) host.env["BRENIX_NETWORK_APPLY"] = *c.apply;
    auto m = newLinuxOn(host.probe(), {"/s"});
    EXPECT_EQ(m->settings().serverFirewallEnabled, c.want);
    if (c.want) {
      EXPECT_EQ(m->serverFirewallNotice(), "");
    } else {
      EXPECT_THAT(m->serverFirewallNotice(), ::testing::HasSubstr(c.noteHas));
      // Whatever the reason, the note also has to mention brenix_vpn.
      EXPECT_THAT(m->serverFirewallNotice(), ::testing::HasSubstr("brenix_vpn"));
    }
    // The variable is read only by a root daemon.
    EXPECT_EQ(host.envReads.empty(), c.euid != 0);
  }
}

TEST(NewLinux, FirewallNoteIsLoggedOnce) {
  FakeHost host;
  auto m = newLinuxOn(host.probe(), {"/s"});
  ::testing::internal::CaptureStderr();
  m->LogServerFirewallSwitch();
  m->LogServerFirewallSwitch();
  std::string logged = ::testing::internal::GetCapturedStderr();
  // Counting newlines proves both that the second call was silent and that the note fits on one
  // line.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_THAT(logged, ::testing::HasSubstr("BRENIX_NETWORK_APPLY is not set"));

  host.env["BRENIX_NETWORK_APPLY"] = "1";
  // The switch is fixed at construction, so the changed environment needs a second manager.
  auto on = newLinuxOn(host.probe(), {"/s"});
  ::testing::internal::CaptureStderr();
  on->LogServerFirewallSwitch();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PathExists, RegularFilesThroughLinksOnly) {
  testsupport::TempDir tmp;
  auto file = tmp.write("unit.service", "x").string();
  const std::string dir = tmp.path().string() + "/dir.service";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string link = tmp.path().string() + "/link.service";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string dangling = tmp.path().string() + "/dangling.service";
  // Creating the link succeeds without its target; only following it fails.
  ASSERT_EQ(::symlink("/nonexistent/x", dangling.c_str()), 0);
  EXPECT_TRUE(pathExists(file));
  EXPECT_TRUE(pathExists(link));
  EXPECT_FALSE(pathExists(dir));
  EXPECT_FALSE(pathExists(dangling));
  EXPECT_FALSE(pathExists(tmp.path().string() + "/missing"));
}

TEST(ValidName, TheManagersRule) {
  // The longest name here has 15 characters, the most a Linux interface name can hold; the first
  // letters up to "p" below make 16 and are refused.
  for (const char* ok : {"a", "-x", "_", ".", "wg0", "abcdefghijklmno", "A.b_c-9"}) {
    EXPECT_TRUE(validName(ok)) << ok;
  }
  // Includes a trailing newline, which a careless pattern match would let through, and a two-byte
  // UTF-8 letter.
  for (const char* bad : {"", "abcdefghijklmnop", "a b", "a/b", "a\n", "\xc3\xa4", "a:b"}) {
    EXPECT_FALSE(validName(bad)) << bad;
  }
}

using StateQuery = testing::ManagerTest;

TEST_F(StateQuery, TrimsOutputAndIgnoresTheExitStatus) {
  // Exit status 3 comes with usable text, so the answer must be the output and not an error.
  runner->expect("systemctl", {"is-active", "wg-quick@a.service"}).output("inactive\n").fails(3);
  // A program that cannot be run gives an empty answer instead of throwing.
  runner->expect("systemctl", {"is-enabled", "wg-quick@a.service"}).notFound();
  runner->expect("systemctl", {"is-active", "wg-quick@b.service"}).output("  active \n");
  auto ctx = common::Context::background();
  EXPECT_EQ(m.state(ctx, "is-active", "wg-quick@a.service"), "inactive");
  EXPECT_EQ(m.state(ctx, "is-enabled", "wg-quick@a.service"), "");
  EXPECT_EQ(m.state(ctx, "is-active", "wg-quick@b.service"), "active");
}

}  // namespace
}  // namespace vpn
