// The request as it crosses from the web server to the daemon. The web
// server decodes the browser's mutation strictly, wraps it in an envelope and
// sends its encoding; the daemon decodes that text strictly. Each text here is
// what the relay sent before these records moved into this module: a key
// renamed, reordered, dropped or newly left out when empty shows up here
// before the daemon refuses or misreads a request.
#include "runtimeapi/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"

namespace runtimeapi {
namespace {

// What the web server sends for a browser's mutation body.
std::string relayed(const std::string& body) {
  // Decoding goes into the mutation alone, so a body cannot supply an actor or access rights: a
  // key such as "actor" is not one a mutation declares, and strict decoding throws on it.
  RuntimeEnvelope envelope;
  common::json::decodeStrict(body, envelope.mutation);
  // The first test spells these values out in its expected text, so changing one here means
  // changing that literal too.
  envelope.actor = "alice";
  envelope.access.capabilities = {"servers.manage", "uplinks.manage"};
  envelope.access.scope.mode = "selected";
  envelope.access.scope.server_ids = std::vector<std::string>{"wg0"};
  return common::json::encode(envelope);
}

// The daemon's reading of the text on the wire, encoded again.
std::string reread(const std::string& wire) {
  // Comparing the result with the input shows that strict decoding accepts each key the encoder
  // wrote and that no value is lost on the way. It cannot show a field missing from a visit(),
  // since both directions would skip it alike; the literal texts in the tests catch that.
  RuntimeEnvelope envelope;
  common::json::decodeStrict(wire, envelope);
  return common::json::encode(envelope);
}

// One member of the mutation as the wire text holds it.
std::string member(const std::string& wire, const std::string& key) {
  // The member is parsed and encoded again, so escapes in the result come from this second
  // encoding. Key order survives the parse, which lets the expected texts keep the order of the
  // visit() calls.
  return common::json::encodeValue(common::json::parseOne(wire).at("mutation").at(key));
}

// Pins the difference between fields that are written when empty and those that are not. With just
// an action given, "clients" still appears as {} and "group_ids" as [], while keys marked
// kOmitEmpty, such as "routing", "backup_uplink_ids", "dns" and "policy", are absent.
TEST(RuntimeEnvelope, AnEmptyMutationCarriesEveryRecordWithItsDefaults) {
  const std::string wire = relayed(R"({"action":"status"})");
  EXPECT_EQ(
      wire,
      R"({"actor":"alice","access":{"capabilities":["servers.manage","uplinks.manage"],"scope":{"mode":"selected","server_ids":["wg0"]}},"mutation":{"route":{"id":"","name":"","destination":"","mode":"","interface":"","gateway":"","metric":0,"enabled":false},"action":"status","revision":0,"server_id":"","client_id":"","enabled":false,"confirm":false,"server":{"input":{"name":"","transport":"","listen_address":"","listen_port":0,"server_address":"","client_network":"","internet_access":false,"client_isolation":false},"owner":"","uplink_id":"","defaults":{"group_ids":[],"input_id":"","forward_id":"","nat_id":""},"clients":{},"enabled":false,"autostart":false},"uplink":{"id":"","kind":"","interface":"","gateway":"","transport":""},"import":{"name":"","transport":"","method":"","manual":{"endpoint":"","username":"","password":""},"route_all_traffic":false},"client":{"groups_mode":"","group_ids":[],"input_id":"","forward_id":"","nat_id":""}}})");
  // The daemon must also accept the text without the omitted keys and fall back to the same
  // defaults, or the second encoding would differ.
  EXPECT_EQ(reread(wire), wire);
}

TEST(RuntimeEnvelope, TheMutationsScalarsKeepTheirPlace) {
  const std::string wire =
      relayed(R"({"action":"server-toggle","revision":4,"server_id":"wg0","enabled":true,"confirm":true})");
  // The fragment starts at "action" because the route before it has an "enabled" key of its own.
  // The body gives no client_id, yet it must appear as "" between server_id and enabled.
  EXPECT_NE(
      wire.find(
          R"("action":"server-toggle","revision":4,"server_id":"wg0","client_id":"","enabled":true,"confirm":true)"),
      std::string::npos)
      << wire;
  EXPECT_EQ(reread(wire), wire);
}

TEST(RuntimeEnvelope, EachRecordCrossesByteForByte) {
  // One row per record: `body` is what the browser posts, `key` names the mutation member to look
  // at, and `sent` is the exact text expected for it, with defaults filled in.
  struct Case {
    const char* what;
    std::string body;
    std::string key;
    std::string sent;
  };
  const std::vector<Case> cases =
      {
          {"a server with its input, defaults and client overrides; an empty list is left out",
           R"({"action":"server-create","server":{"backup_uplink_ids":["u2"],"input":{"name":"wg0","transport":"wireguard","listen_port":51820,"wan_interfaces":["eth0"],"server_address":"10.8.0.1/24","client_network":"10.8.0.0/24","dns":[],"internet_access":true},"owner":"alice","uplink_id":"u1","defaults":{"group_ids":["g1"],"input_id":"in","forward_id":"fw","nat_id":"nat"},"clients":{"c2":{"groups_mode":"replace","group_ids":["g2"]},"c1":{"input_id":"p1"}},"enabled":true,"autostart":true}})",
           "server",
           R"({"backup_uplink_ids":["u2"],"input":{"name":"wg0","transport":"wireguard","listen_address":"","listen_port":51820,"wan_interfaces":["eth0"],"server_address":"10.8.0.1/24","client_network":"10.8.0.0/24","internet_access":true,"client_isolation":false},"owner":"alice","uplink_id":"u1","defaults":{"group_ids":["g1"],"input_id":"in","forward_id":"fw","nat_id":"nat"},"clients":{"c1":{"groups_mode":"","group_ids":[],"input_id":"p1","forward_id":"","nat_id":""},"c2":{"groups_mode":"replace","group_ids":["g2"],"input_id":"","forward_id":"","nat_id":""}},"enabled":true,"autostart":true})"},
          {"an uplink",
           R"({"action":"uplink-create","revision":7,"uplink":{"routing":"system","id":"u1","kind":"interface","interface":"eth1","gateway":"192.0.2.1","transport":""}})",
           "uplink",
           R"({"routing":"system","id":"u1","kind":"interface","interface":"eth1","gateway":"192.0.2.1","transport":""})"},
          {"a route, with characters the encoder escapes",
           R"({"action":"route-save","revision":3,"route":{"id":"r1","name":"lab <&>","destination":"198.51.100.0/24","mode":"gateway","interface":"","gateway":"192.0.2.1","metric":100,"enabled":true}})",
           "route",
           R"({"id":"r1","name":"lab \u003c\u0026\u003e","destination":"198.51.100.0/24","mode":"gateway","interface":"","gateway":"192.0.2.1","metric":100,"enabled":true})"},
          {"a manual tunnel import with attachments, map keys sorted",
           R"({"action":"uplink-create","import":{"current_name":"old","current_transport":"pptp","name":"t1","transport":"l2tp","method":"manual","manual":{"endpoint":"vpn.example.net","username":"u","password":"p\u2028w","preshared_key":"k","routes":["10.0.0.0/8"],"dns":["1.1.1.1"]},"attachments":{"b.crt":"x","a.key":"y"},"route_all_traffic":true}})", "import", R"({"current_name":"old","current_transport":"pptp","name":"t1","transport":"l2tp","method":"manual","manual":{"endpoint":"vpn.example.net","username":"u","password":"p\u2028w","preshared_key":"k","routes":["10.0.0.0/8"],"dns":["1.1.1.1"]},"attachments":{"a.key":"y","b.crt":"x"},"route_all_traffic":true})"},
          {"a text tunnel import",
           R"({"action":"uplink-create","import":{"name":"t2","transport":"wireguard","method":"text","config_text":"[Interface]\n","manual":{"endpoint":"","username":"","password":""}}})",
           "import",
           R"({"name":"t2","transport":"wireguard","method":"text","config_text":"[Interface]\n","manual":{"endpoint":"","username":"","password":""},"route_all_traffic":false})"},
          {"a client's policy override",
           R"({"action":"client-policy","server_id":"wg0","client_id":"c1","client":{"groups_mode":"inherit","group_ids":[],"input_id":"p1"}})",
           "client",
           R"({"groups_mode":"inherit","group_ids":[],"input_id":"p1","forward_id":"","nat_id":""})"},
          {"a catalog change to check",
           R"({"action":"policy-check","policy":{"revision":2,"action":"group-create","id":"","group":{"id":"g1","name":"Lab","entries":"10.0.0.0/8\n","uplink_id":"u1"},"profile":{"id":"p1","kind":"forward","mode":"allow","group_ids":["g1"],"builtin":false}}})",
           "policy",
           R"({"revision":2,"action":"group-create","id":"","group":{"id":"g1","name":"Lab","entries":"10.0.0.0/8\n","uplink_id":"u1"},"profile":{"id":"p1","name":"","kind":"forward","mode":"allow","group_ids":["g1"],"builtin":false}})"},
      };
  for (const Case& c : cases) {
    // Names the row in a failure message. The checks are EXPECT, so a mismatch in one row does not
    // keep the later rows from running.
    SCOPED_TRACE(c.what);
    const std::string wire = relayed(c.body);
    EXPECT_EQ(member(wire, c.key), c.sent);
    // Covers the whole envelope, including the members this row left at their defaults.
    EXPECT_EQ(reread(wire), wire);
  }
}

}  // namespace
}  // namespace runtimeapi
