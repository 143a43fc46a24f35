/*
 * Calls zundMutation directly on hand-built mutations, with no daemon or stored state behind it. A
 * table of cases compares the error code of refused and accepted requests, and a second test looks
 * at the mutation that comes back. The server cases start from one acceptable request and edit it,
 * so a refusal comes from the edit.
 */
#include "vpngateway/zund_mode.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/errors.h"

namespace vpngateway {
namespace {

using Strings = std::vector<std::string>;

using testsupport::codeOf;

// Passes the filter as it stands: one network group, no uplink, and profile ids left unset.
RuntimeMutation serverRequest(std::string action) {
  RuntimeMutation m;
  m.action = std::move(action);
  m.server.input.name = "wg0";
  m.server.input.transport = "wireguard";
  m.server.defaults.group_ids = {"office"};
  return m;
}

// An empty want means the mutation passes. Rows with two faults pin the order of the checks: a
// server's profiles are checked before its groups, a client's groups before its profiles.
TEST(ZundMutation, Refusals) {
  struct Case {
    std::string name;
    RuntimeMutation mutation;
    std::string want;
  };
  auto server = [](std::string action, std::function<void(RuntimeServer&)> edit) {
    RuntimeMutation m = serverRequest(std::move(action));
    edit(m.server);
    return m;
  };
  // The server part stays default-built, without groups, so the outcome rests on the client part
  // alone.
  auto client = [](std::string action, ClientPolicyOverride o) {
    RuntimeMutation m;
    m.action = std::move(action);
    m.client = std::move(o);
    return m;
  };
  // The uplink refusal goes by the action's prefix. "uplink-" alone is refused, while "uplink" and
  // "Uplink-create" pass, so the dash and the case both count.
  auto named = [](std::string action) {
    RuntimeMutation m;
    m.action = std::move(action);
    return m;
  };
  // The toggle, delete and export rows carry content that a create would be refused for, and still
  // pass.
  const std::vector<Case> cases = {
      {"uplink-", named("uplink-"), "ZUND_MODE_ONLY"},
      {"uplink-create", named("uplink-create"), "ZUND_MODE_ONLY"},
      {"uplink without dash", named("uplink"), ""},
      {"Uplink- in other case", named("Uplink-create"), ""},
      {"uplink id", server("server-create", [](auto& s) { s.uplink_id = "wan"; }), "ZUND_MODE_ONLY"},
      {"backup uplinks", server("server-update", [](auto& s) { s.backup_uplink_ids = {"wan"}; }),
       "ZUND_MODE_ONLY"},
      {"foreign input", server("server-create", [](auto& s) { s.defaults.input_id = "input-deny"; }),
       "ZUND_MODE_ONLY"},
      {"foreign forward", server("server-preview", [](auto& s) { s.defaults.forward_id = "forward-all"; }),
       "ZUND_MODE_ONLY"},
      {"foreign nat", server("server-create", [](auto& s) { s.defaults.nat_id = "nat-none"; }),
       "ZUND_MODE_ONLY"},
      {"profiles before groups",
       server("server-create",
              [](auto& s) {
                s.defaults.nat_id = "nat-none";
                s.defaults.group_ids.clear();
              }),
       "ZUND_MODE_ONLY"},
      {"no groups", server("server-create", [](auto& s) { s.defaults.group_ids.clear(); }),
       "SELECT_NETWORK_GROUP"},
      {"built-in ids accepted",
       server("server-update",
              [](auto& s) {
                // Naming the built-in profiles is accepted just as leaving the ids unset is.
                s.defaults.input_id = "input-networks";
                s.defaults.forward_id = "forward-networks";
                s.defaults.nat_id = "nat-masquerade";
              }),
       ""},
      {"toggle ignores its server", server("server-toggle", [](auto& s) { s.uplink_id = "wan"; }), ""},
      {"delete ignores its server", server("server-delete", [](auto& s) { s.defaults.group_ids.clear(); }),
       ""},
      {"replace without groups", client("client-create", {"replace", {}, "", "", ""}),
       "SELECT_NETWORK_GROUP"},
      {"groups before profiles", client("client-policy", {"replace", {}, "", "", "nat-none"}),
       "SELECT_NETWORK_GROUP"},
      {"client profile", client("client-create", {"replace", {"g"}, "input-admin", "", ""}),
       "ZUND_MODE_ONLY"},
      {"client nat", client("client-policy", {"", {}, "", "", "nat-none"}), "ZUND_MODE_ONLY"},
      {"inherit without groups", client("client-create", {"inherit", {}, "", "", ""}), ""},
      {"empty mode without groups", client("client-policy", {}), ""},
      {"delete ignores its client", client("client-delete", {"replace", {}, "x", "y", "z"}), ""},
      {"export ignores its client", client("client-export", {"replace", {}, "x", "y", "z"}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf([&] { zundMutation(c.mutation); }), c.want) << c.name;
  }
}

TEST(ZundMutation, ServerRequestsGetTheBuiltInProfiles) {
  RuntimeMutation m = serverRequest("server-update");
  m.server.input.internet_access = true;
  m.server.input.client_isolation = false;
  m.server.input.dns = {"10.0.0.1"};
  // Foreign profiles in the clients map of a server request are rewritten, not refused, unlike the
  // same ids in the client part of a client request.
  m.server.clients["c1"] = ClientPolicyOverride{"replace", {"g"}, "input-admin", "forward-all", "nat-none"};
  const RuntimeMutation out = zundMutation(m);
  const auto& s = out.server;
  EXPECT_EQ(s.defaults,
            (PolicySelection{{"office"}, "input-networks", "forward-networks", "nat-masquerade"}));
  EXPECT_FALSE(s.input.internet_access);
  EXPECT_TRUE(s.input.client_isolation);
  // DNS servers are outside the rewrite and must come through unchanged.
  EXPECT_EQ(s.input.dns, Strings{"10.0.0.1"});
  EXPECT_EQ(s.clients.at("c1"), (ClientPolicyOverride{"replace", {"g"}, "", "", ""}));
  EXPECT_TRUE(m.server.input.internet_access) << "the argument is left as it was";

  // A toggle is passed on without the rewrite, so internet access that was on stays on in the
  // result.
  RuntimeMutation toggle = serverRequest("server-toggle");
  toggle.server.input.internet_access = true;
  EXPECT_TRUE(zundMutation(toggle).server.input.internet_access);
}

}  // namespace
}  // namespace vpngateway
