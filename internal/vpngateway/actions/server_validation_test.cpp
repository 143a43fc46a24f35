/*
 * Checks the rules for accepting a server definition and the systemd drop-ins that tie a tunnel
 * unit to the gateway's firewall check. The validation tests call validateServer directly, change
 * one good definition at a time and compare the code, using the manager's preview record to see
 * whether all checks were passed. The drop-in tests write below a temporary unit directory and
 * look at content, modes and the number of entries, then run Init again to see outdated files
 * replaced and current ones left alone.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awggateway/source_routing.h"
#include "vpngateway/service/runtime_fixture_test.h"

namespace vpngateway::testing {
namespace {

using Strings = std::vector<std::string>;

// Has the group office and no other, so a server that asks for lab fails in the policy compile.
inline constexpr const char* kOfficePolicy =
    R"({"schema":1,"revision":4,"groups":{"office":{"id":"office","name":"Office",)"
    R"("entries":"192.168.10.0/24","uplink_id":""}},"profiles":{}})";

// A name whose routing table is the same as the given one's.
std::string sameTable(const std::string& name) {
  const uint32_t table = awggateway::ClientRouteTable(name);
  // Tries s0, s1, s2 and so on. There is no upper bound: the loop ends when a name falls on the
  // same table.
  for (int i = 0;; ++i) {
    std::string other = "s" + std::to_string(i);
    if (other != name && awggateway::ClientRouteTable(other) == table) return other;
  }
}

// One stored server, wg0, on a host with a LAN interface and the tunnel's own. Validation stores
// nothing, so the cases of a test can share this state.
class ValidateServerTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    st.serverMap().emplace("wg0", storedServer("wg0", "alice"));
    writeState(st);
    manager->clients["wg0"] = {};
    // eth0 also has an IPv6 address, so the pool check has to get past a prefix of the other
    // family.
    interfaces = {{"eth0", {"192.0.2.1/24", "fd00:1::1/64"}, true}, {"wg0", {"10.8.0.1/24"}, true}};
    testsupport::writeFile(webDir + "/policy.json", kOfficePolicy, 0600);
    start();
  }

  // Gives the code of the error thrown, or an empty string when the definition is accepted.
  std::string validate(const RuntimeServer& s) {
    return codeOf([&] { service->forTest().validateServer(common::Context::background(), s); });
  }
};

// Every case starts from the same good server and edits it. Where an edit breaks two rules, the
// expected code shows which check runs first.
TEST_F(ValidateServerTest, EachCheckInItsOrder) {
  using Edit = std::function<void(RuntimeServer&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // Depends on the table function, so it is searched for here and not written down as a fixed
  // name.
  const std::string twin = sameTable("wg0");
  const std::vector<Case> cases = {
      {"a good new server", nullptr, ""},
      {"name of 16", [](RuntimeServer& s) { s.input.name = std::string(16, 'a'); }, "INVALID_SERVER"},
      {"name beginning with a dash", [](RuntimeServer& s) { s.input.name = "-wg"; }, "INVALID_SERVER"},
      {"no endpoint, before the transport",
       [](RuntimeServer& s) {
         s.input.published_endpoint.clear();
         s.input.transport = "amneziawg";
       },
       "INVALID_SERVER"},
      {"amneziawg", [](RuntimeServer& s) { s.input.transport = "amneziawg"; }, "VPN_METHOD_NOT_ALLOWED"},
      {"transport in other case", [](RuntimeServer& s) { s.input.transport = "WireGuard"; },
       "VPN_METHOD_NOT_ALLOWED"},
      {"unknown primary uplink", [](RuntimeServer& s) { s.uplink_id = "u1"; }, "INVALID_UPLINK"},
      {"unknown backup", [](RuntimeServer& s) { s.backup_uplink_ids = {"u9"}; }, "INVALID_UPLINK"},
      {"same table as a stored server", [&](RuntimeServer& s) { s.input.name = twin; },
       "ROUTE_TABLE_CONFLICT"},
      {"a host interface that is no server", [](RuntimeServer& s) { s.input.name = "lo"; },
       "VPN_SERVER_EXISTS"},
      {"listen on every address", [](RuntimeServer& s) { s.input.listen_address = "0.0.0.0"; }, ""},
      {"listen on a host address", [](RuntimeServer& s) { s.input.listen_address = "192.0.2.1"; }, ""},
      {"listen on an address nowhere", [](RuntimeServer& s) { s.input.listen_address = "192.0.2.9"; },
       "VPN_SERVER_LISTEN_INVALID"},
      {"listen on the loopback", [](RuntimeServer& s) { s.input.listen_address = "127.0.0.1"; },
       "VPN_SERVER_LISTEN_INVALID"},
      {"listen with a prefix", [](RuntimeServer& s) { s.input.listen_address = "192.0.2.1/24"; },
       "VPN_SERVER_LISTEN_INVALID"},
      {"IPv6 network", [](RuntimeServer& s) { s.input.client_network = "fd00::/64"; }, "INVALID_POOL"},
      {"network without length", [](RuntimeServer& s) { s.input.client_network = "10.9.0.1"; },
       "INVALID_POOL"},
      {"network on the LAN", [](RuntimeServer& s) { s.input.client_network = "192.0.2.128/25"; },
       "POOL_CONFLICT"},
      {"network of another server", [](RuntimeServer& s) { s.input.client_network = "10.8.0.0/16"; },
       "POOL_CONFLICT"},
      {"group the catalog lacks", [](RuntimeServer& s) { s.defaults.group_ids = {"lab"}; },
       "GROUP_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeServer s = newServer("wg1");
    if (c.edit) c.edit(s);
    // Cleared for each case, so a refused definition must leave the list empty and an accepted one
    // exactly one entry.
    manager->previews.clear();
    EXPECT_EQ(validate(s), c.want);
    // The manager's preview comes last, for a new server without a current name.
    EXPECT_EQ(manager->previews, c.want.empty() ? Strings{"wireguard//" + s.input.name} : Strings{});
  }
  EXPECT_EQ(service->forTest().state().serverMap().size(), 1u) << "nothing is stored";
}

// The table, the interface and the pool of wg0 all clash with the stored wg0 itself. Each check
// has to leave out the server's own name, or no update could pass.
TEST_F(ValidateServerTest, AStoredServerIsExcludedFromItsOwnChecks) {
  RuntimeServer s = newServer("wg0");
  s.input.client_network = "10.8.0.0/24";
  s.input.server_address = "10.8.0.1/24";
  EXPECT_EQ(validate(s), "");
  EXPECT_EQ(manager->previews, Strings{"wireguard/wg0/wg0"});
}

// GROUP_NOT_FOUND is the good outcome here: the uplink checks come before the policy compile, so
// this code proves they were passed.
TEST_F(ValidateServerTest, Uplinks) {
  RuntimeUplink u1{"", "u1", "interface", "eth0", "", ""};
  // Its interface is wg1, the server under test, which would send the tunnel's traffic out through
  // itself.
  RuntimeUplink u2{"", "u2", "interface", "wg1", "", ""};
  service->forTest().state().uplinkMap() = {{"u1", u1}, {"u2", u2}};
  struct Case {
    std::string name, primary;
    Strings backups;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"primary and a backup", "", {"u1"}, "GROUP_NOT_FOUND"},
      {"stored primary", "u1", {}, "GROUP_NOT_FOUND"},
      {"repeated backup", "", {"u1", "u1"}, "INVALID_UPLINK"},
      {"the primary as a backup", "u1", {"u1"}, "INVALID_UPLINK"},
      {"a backup on the server itself", "", {"u2"}, "INVALID_UPLINK"},
      {"a primary on the server itself", "u2", {}, "INVALID_UPLINK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeServer s = newServer("wg1");
    s.uplink_id = c.primary;
    s.backup_uplink_ids = c.backups;
    // An interface uplink compiles with its interface as egress, which
    // the compiler accepts; the catalog then misses the group.
    s.defaults.group_ids = {"lab"};
    EXPECT_EQ(validate(s), c.want);
  }
}

// Without the file the catalog counts as one with no groups, so the error is about the group the
// server asks for and not about a missing file.
TEST_F(ValidateServerTest, MissingCatalogIsEmpty) {
  std::filesystem::remove(webDir + "/policy.json");
  EXPECT_EQ(validate(newServer("wg1")), "GROUP_NOT_FOUND");
}

// Needs no stored server. The unit directory is moved after start(), so each test begins with no
// drop-ins in it.
class UnitGuardTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    start();
    service->forTest().unitDir() = (dir.path() / "systemd").string();
  }
  // The path is built from the full unit name, template part included, such as wg-quick@wg0.
  std::string dropIn(const std::string& unit) const {
    return service->forTest().unitDir() + "/" + unit + ".service.d/brenix-corporate.conf";
  }
};

// Transport and name become parts of a path, so both are checked before anything is written.
// Writing the same drop-in twice must change nothing.
TEST_F(UnitGuardTest, WritesTheDropInOnceAndRefusesUncheckedPaths) {
  service->forTest().serverUnitGuard("wg0", "wireguard");
  service->forTest().serverUnitGuard("wg0", "wireguard");
  const std::string file = dropIn("wg-quick@wg0");
  EXPECT_EQ(testsupport::readFile(file),
            "[Unit]\nWants=zund-vpn-runtimed.service\nAfter=zund-vpn-runtimed.service\n\n"
            "[Service]\nExecStartPre=/usr/sbin/zund-vpn-runtimed -firewall-check\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((service->forTest().unitDir() + "/wg-quick@wg0.service.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Just the drop-in itself: neither the write nor its repetition leaves another file, and systemd
  // would read any further .conf in here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(service->forTest().unitDir() + "/wg-quick@wg0.service.d"),
                          std::filesystem::directory_iterator()),
            1);

  // The transport picks the unit template, so the same kind of drop-in lands in differently named
  // directories.
  service->forTest().serverUnitGuard("awg1", "amneziawg");
  service->forTest().serverUnitGuard("awg3", "amneziawgv3");
  EXPECT_TRUE(std::filesystem::exists(dropIn("awg-quick@awg1")));
  EXPECT_TRUE(std::filesystem::exists(dropIn("brenix-awg-v3@awg3")));

  EXPECT_EQ(codeOf([&] { service->forTest().serverUnitGuard("../x", "wireguard"); }), "INVALID_SERVER");
  EXPECT_EQ(codeOf([&] { service->forTest().serverUnitGuard("wg1", "wireguard/../.."); }), "VPN_METHOD_NOT_ALLOWED");
  EXPECT_EQ(codeOf([&] { service->forTest().serverUnitGuard("wg1", "openvpn"); }), "VPN_METHOD_NOT_ALLOWED");
  // The directories of wg0, awg1 and awg3. The three refused calls created none.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(service->forTest().unitDir()),
                          std::filesystem::directory_iterator()),
            3);
}

// A drop-in an earlier version wrote (or none) is the current one after the
// start, and systemd reloads it; current ones are left alone.
TEST_F(UnitGuardTest, TheStartRewritesDropInsOfEarlierVersions) {
  // Lacks the [Service] part, so a unit with this drop-in would start without the firewall check.
  const std::string old = "[Unit]\nWants=zund-vpn-runtimed.service\nAfter=zund-vpn-runtimed.service\n";
  service->forTest().state().serverMap().emplace("wg1", storedServer("wg1", "bob"));
  service->forTest().state().serverMap().emplace("wg2", storedServer("wg2", "bob"));
  // Written once through the service to learn the current text, then overwritten with the old one.
  // wg2 gets no drop-in at all, which is the other case the start must mend.
  service->forTest().serverUnitGuard("wg1", "wireguard");
  const std::string current = testsupport::readFile(dropIn("wg-quick@wg1"));
  testsupport::writeFile(dropIn("wg-quick@wg1"), old, 0644);
  systemctlCalls.clear();
  service->Init(common::Context::background());
  EXPECT_EQ(testsupport::readFile(dropIn("wg-quick@wg1")), current);
  EXPECT_EQ(testsupport::readFile(dropIn("wg-quick@wg2")), current);
  EXPECT_THAT(systemctlCalls, ::testing::Contains("systemctl daemon-reload"));

  systemctlCalls.clear();
  // Both files are current after the first Init, so the second has nothing to write and must not
  // make systemd reload.
  service->Init(common::Context::background());
  EXPECT_THAT(systemctlCalls, ::testing::Not(::testing::Contains("systemctl daemon-reload")));
}

// Whoever can write to the drop-in directory decides what systemd runs for the unit, so the guard
// is not written into one that is open to everyone.
TEST_F(UnitGuardTest, AnUntrustedDirectoryIsRefused) {
  const std::string d = service->forTest().unitDir() + "/wg-quick@wg0.service.d";
  std::filesystem::create_directories(d);
  // Sets mode 0777. The directory exists beforehand, so the guard meets it as it is and does not
  // create it with its own 0755.
  std::filesystem::permissions(d, std::filesystem::perms::all);
  EXPECT_EQ(codeOf([&] { service->forTest().serverUnitGuard("wg0", "wireguard"); }), statefile::kUntrustedDirectory);
  EXPECT_FALSE(std::filesystem::exists(dropIn("wg-quick@wg0")));
}

}  // namespace
}  // namespace vpngateway::testing
