/*
 * These tests run policy() and plans() against real policy.json and deny.json files in a temporary
 * directory, with a scripted source standing in for the client list. Most are tables: a case sets
 * up files and state, the call runs once or twice, and its error code or a one-line text per bound
 * plan is compared. An empty expected code means the call must succeed. The helpers build a small
 * valid setup, so a case states just what differs from it. The failover choice and the uplink
 * names are tested at the end without files.
 */
#include "policy/policy_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "common/json.h"
#include "support/errors.h"

namespace policy {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using testsupport::codeOf;

// The manager's ServerClients, scripted per server.
class FakeClients : public ServerClientSource {
 public:
  std::map<std::string, std::vector<Client>> byServer;  // "transport/name"
  // Error code by the same "transport/name" key; it wins over a list scripted for that server.
  std::map<std::string, std::string> failures;
  // Requests in the order they came, failed ones included, so a test can check which servers were
  // asked and how often.
  Strings calls;

  std::vector<Client> ServerClients(const std::string& transport, const std::string& name) override {
    std::string key = transport + "/" + name;
    calls.push_back(key);
    if (auto f = failures.find(key); f != failures.end()) throw common::Error(f->second);
    // A server that was not scripted gets an empty list, since operator[] inserts one; tests can
    // leave out servers without clients.
    return byServer[key];
  }
};

// A web state directory with policy.json and deny.json as the web user leaves them.
class WebState {
 public:
  WebState() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/policy-plan-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link cases clean up
  // like the others.
  ~WebState() { fs::remove_all(dir_); }

  const fs::path& dir() const { return dir_; }

  // The default mode matters: the reader refuses a 0644 file, so a case that is not about the mode
  // has to leave 0600.
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    fs::path p = dir_ / name;
    // Removing first makes each write a new file, with no mode or link left from an earlier one; a
    // missing file is no error here.
    fs::remove(p);
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the mode is set and before anything reads it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  template <class T> void writeRecord(const std::string& name, const T& record) {
    write(name, common::json::encode(record));
  }

 private:
  fs::path dir_;
};

// `id` is copied because it fills both the id and the name; `entries` is used once and can be
// moved.
NetworkGroup group(std::string id, std::string entries) {
  return NetworkGroup{.id = id, .name = id, .entries = std::move(entries), .uplink_id = ""};
}

PolicyCatalog officeCatalog() {
  PolicyCatalog c;
  // Differs from the 0 that a missing file gives, so a test that sees 3 knows the file was really
  // read.
  c.revision = 3;
  (*c.groups)["corp"] = group("corp", "10.0.0.0/8");
  (*c.groups)["lab"] = group("lab", "192.168.10.0/24");
  return c;
}

// Names get an empty override each, but they are not listed as clients: a test must also script
// them in FakeClients under "wireguard/" and the server's key. The uplink id stays empty, which
// selects the implicit system uplink.
PlanServer server(std::string network, Strings clientNames, bool enabled = true) {
  PlanServer s;
  s.transport = "wireguard";
  s.client_network = std::move(network);
  // Just "corp" is a default; "lab" is left out so that an override naming it gives a visibly
  // different plan.
  s.defaults = {{"corp"}, "input-networks", "forward-networks", "nat-masquerade"};
  for (auto& n : clientNames) s.clients[n] = ClientPolicyOverride{};
  s.enabled = enabled;
  return s;
}

// One line per bound policy: server|uplink|sources|egress ("-" for none).
Strings describe(const std::vector<BoundPolicy>& bound) {
  Strings out;
  for (const auto& b : bound) {
    std::string line = b.server + "|" + b.uplink + "|";
    // Sources are joined without a separator, which stays readable because plans() compiles each
    // client with exactly one address.
    for (const auto& a : b.plan.sources) line += a.toString();
    line += "|";
    // Keeps two cases apart: "-" is an uplink that is not system-routed, while nothing after the
    // last bar is a system-routed one with no devices.
    if (!b.egress) {
      line += "-";
    } else {
      for (const auto& d : *b.egress) line += d + ",";
    }
    out.push_back(line);
  }
  return out;
}

// Each read of policy.json gives the catalog of the text it read then,
// whatever text was read before it, and the same text read again refuses
// or passes as it did.
TEST(Policy, EachReadGivesTheCatalogOfTheTextReadNow) {
  PolicyCatalog other = officeCatalog();
  (*other.groups)["lab"].entries = "192.168.11.0/24";
  const std::string office = common::json::encode(officeCatalog());
  struct Step {
    std::string name;
    std::string text;
    // Empty when the step must pass; `lab` is compared just for those steps.
    std::string error;
    std::string lab;
  } steps[] = {
      {"the office", office, "", "192.168.10.0/24"},
      {"the same text", office, "", "192.168.10.0/24"},
      {"a group changed, same length", common::json::encode(other), "", "192.168.11.0/24"},
      {"the office again", office, "", "192.168.10.0/24"},
      {"trailing data", office + " {}", "state has trailing data", ""},
      {"the same trailing data", office + " {}", "state has trailing data", ""},
      {"trailing space", office + " \n", "", "192.168.10.0/24"},
  };
  // One directory serves all steps, and their order is part of the test: the catalog decoded last
  // is kept in a static, so each step meets what the one before left. The repeated trailing data
  // step checks that a text refused once is refused again, not passed because its JSON value was
  // seen before.
  WebState web;
  PolicySource source{.webState = web.dir(), .policyUID = geteuid(), .simpleMode = true};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    web.write("policy.json", step.text);
    // New for each step, so a read that gave nothing can't pass on the catalog of the step before.
    LoadedPolicy loaded;
    EXPECT_EQ(codeOf([&] { loaded = policy(source); }), step.error);
    if (step.error.empty()) {
      EXPECT_EQ(loaded.catalog.groups->at("lab").entries, step.lab);
    }
  }
}

TEST(Policy, ReadsAndValidatesBothFiles) {
  // Declared before the table because one setup captures it by reference and runs later, in the
  // loop.
  awggateway::DenyCatalog deny;
  deny.lists.global.cidrs = "10.99.0.0/16";
  struct Case {
    std::string name;
    bool simpleMode;
    // May change the source as well as the files; the case of the other account does.
    std::function<void(WebState&, PolicySource&)> setup;
    // "" means success and "*" any error at all, for a text that comes from the system.
    std::string error;
    uint64_t revision = 0;
    std::string globalCidrs = "";
  } cases[] = {
      {"no files", false, [](WebState&, PolicySource&) {}, ""},
      {"catalog read", true,
       [](WebState& w, PolicySource&) { w.writeRecord("policy.json", officeCatalog()); }, "", 3},
      {"keys left out keep defaults", true,
       [](WebState& w, PolicySource&) { w.write("policy.json", R"({"revision":9,"unknown":1})"); }, "", 9},
      {"mode 0644", true,
       [](WebState& w, PolicySource&) {
         // The content is valid and the owner is right, so the mode alone causes the refusal.
         w.write("policy.json", common::json::encode(officeCatalog()), 0644);
       },
       "untrusted state file"},
      {"owned by another account", true,
       [](WebState& w, PolicySource& s) {
         w.writeRecord("policy.json", officeCatalog());
         // Giving a file to another account needs privileges, so the expected owner is moved
         // instead; to the check it is the same mismatch.
         s.policyUID = geteuid() + 1;
       },
       "untrusted state file"},
      {"second link", true,
       [](WebState& w, PolicySource&) {
         // The hard link made next leaves content, owner and mode as they were and raises the link
         // count to 2.
         w.writeRecord("policy.json", officeCatalog());
         ::link((w.dir() / "policy.json").c_str(), (w.dir() / "copy.json").c_str());
       },
       "untrusted state file"},
      {"symbolic link not followed", true,
       [](WebState& w, PolicySource&) {
         w.writeRecord("real.json", officeCatalog());
         // The target would be accepted under its own name, so the error can come only from the
         // link.
         fs::create_symlink(w.dir() / "real.json", w.dir() / "policy.json");
       },
       "*"},
      {"a directory", true, [](WebState& w, PolicySource&) { fs::create_directory(w.dir() / "policy.json"); },
       "untrusted state file"},
      {"trailing data", true,
       [](WebState& w, PolicySource&) { w.write("policy.json", R"({"schema":1} {})"); },
       "state has trailing data"},
      {"null groups", true, [](WebState& w, PolicySource&) { w.write("policy.json", R"({"groups":null})"); },
       "INVALID_POLICY"},
      {"bad group", true,
       [](WebState& w, PolicySource&) {
         auto c = officeCatalog();
         (*c.groups)["lab"].entries = "192.168.10.0/24\nlab";
         w.writeRecord("policy.json", c);
       },
       "NETWORK_LINE:2"},
      {"simple mode never opens deny.json", true,
       [](WebState& w, PolicySource&) { w.write("deny.json", "not json", 0644); }, ""},
      {"deny lists read outside simple mode", false,
       [&](WebState& w, PolicySource&) { w.writeRecord("deny.json", deny); }, "", 0, "10.99.0.0/16"},
      {"deny schema 2", false, [](WebState& w, PolicySource&) { w.write("deny.json", R"({"schema":2})"); },
       "ACL_STATE_INVALID"},
      {"deny servers null", false,
       [](WebState& w, PolicySource&) { w.write("deny.json", R"({"lists":{"servers":null}})"); },
       "ACL_STATE_INVALID"},
      {"deny list fault without the list's name", false,
       [](WebState& w, PolicySource&) {
         w.write("deny.json", R"({"lists":{"servers":{"office":{"domains":"","cidrs":"10.0.0.0/8\nx"}}}})");
       },
       "ACL_CIDR_LINE:2"},
      {"deny resolved key with a zone", false,
       [](WebState& w, PolicySource&) {
         w.write("deny.json", R"({"lists":{"resolved":{"a.example":{"addresses":{"fe80::1%eth0":1}}}}})");
       },
       "ACL_STATE_INVALID"},
      {"deny mode 0644", false, [](WebState& w, PolicySource&) { w.write("deny.json", "{}", 0644); },
       "untrusted state file"},
      {"bad catalog stops before deny.json", false,
       [](WebState& w, PolicySource&) {
         // Both files are bad but have different codes. INVALID_POLICY shows that the catalog is
         // validated first; reading deny.json first would give ACL_STATE_INVALID.
         w.write("policy.json", R"({"schema":2})");
         w.write("deny.json", R"({"schema":2})");
       },
       "INVALID_POLICY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, since setups leave links, directories and odd modes behind.
    WebState web;
    PolicySource source{.webState = web.dir(), .policyUID = geteuid(), .simpleMode = c.simpleMode};
    c.setup(web, source);
    LoadedPolicy loaded;
    std::string err = codeOf([&] { loaded = policy(source); });
    if (c.error == "*") {
      // The reader's own system error, neither success nor the default.
      EXPECT_NE(err, "");
      continue;
    }
    EXPECT_EQ(err, c.error);
    // After an expected error `loaded` still holds its defaults, so there is nothing to compare.
    if (!c.error.empty()) continue;
    EXPECT_EQ(loaded.catalog.revision, c.revision);
    EXPECT_EQ(loaded.deny.lists.global.cidrs, c.globalCidrs);
    // plans() reads the same files the same way.
    FakeClients clients;
    // With no servers nothing is compiled, so this call covers just the reading and checking of
    // the two files.
    EXPECT_EQ(codeOf([&] { plans(source, PlanState{}, clients); }), c.error);
  }
}

TEST(Plans, Cases) {
  struct Case {
    std::string name;
    std::function<void(WebState&, PolicySource&, PlanState&, FakeClients&)> setup;
    std::string error;
    Strings want;
  } cases[] = {
      {"no servers",
       [](WebState& w, PolicySource&, PlanState&, FakeClients&) {
         w.writeRecord("policy.json", officeCatalog());
       },
       "",
       {}},
      {"no servers, bad catalog",
       [](WebState& w, PolicySource&, PlanState&, FakeClients&) {
         // Fails although there is nothing to compile: the compiler's catalog fault is thrown
         // before the loop over the servers.
         w.write("policy.json", R"({"schema":2})");
       },
       "INVALID_POLICY",
       {}},
      {"missing catalog and a server naming a group",
       [](WebState&, PolicySource&, PlanState& st, FakeClients& fc) {
         // Without a file the default catalog has no "corp", which the server's defaults name.
         st.servers["wg0"] = server("10.8.0.0/24", {"x"});
         fc.byServer["wireguard/wg0"] = {{"x", "10.8.0.2/32"}};
       },
       "GROUP_NOT_FOUND",
       {}},
      {"servers by key, clients by name",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         // "b" is added before "a" on purpose; the order of the result comes from the map's keys.
         st.servers["b"] = server("10.9.0.0/24", {"x", "y"});
         st.servers["a"] = server("10.8.0.0/24", {"x", "y"});
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}, {"y", "10.8.0.3/32"}};
         fc.byServer["wireguard/b"] = {{"x", "10.9.0.2/32"}, {"y", "10.9.0.3/32"}};
         // The empty id is the implicit system uplink that both servers use, so both get these
         // devices.
         st.systemEgress[""] = {"eth0", "eth1"};
       },
       "",
       {"a|system|10.8.0.2|eth0,eth1,", "a|system|10.8.0.3|eth0,eth1,", "b|system|10.9.0.2|eth0,eth1,",
        "b|system|10.9.0.3|eth0,eth1,"}},
      {"system uplink without a stored path has no devices",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["wg0"] = server("10.8.0.0/24", {"x"});
         fc.byServer["wireguard/wg0"] = {{"x", "10.8.0.2/32"}};
       },
       "",
       {"wg0|system|10.8.0.2|"}},
      {"disabled server compiled and pooled but not bound",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {"x"}, false);
         st.servers["b"] = server("10.9.0.0/24", {"x"});
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
         fc.byServer["wireguard/b"] = {{"x", "10.9.0.2/32"}};
       },
       "",
       {"b|system|10.9.0.2|"}},
      {"disabled server's faulty client fails the call",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {"x"}, false);
         // A disabled server is compiled like the others and just not bound, so its missing group
         // still fails the call.
         st.servers["a"].defaults.group_ids = {"gone"};
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
       },
       "GROUP_NOT_FOUND",
       {}},
      {"client without an override",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         // The client is listed but has no entry in the server's `clients`. The server is
         // disabled, so this also shows that the check does not depend on `enabled`.
         st.servers["a"] = server("10.8.0.0/24", {}, false);
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
       },
       "RUNTIME_STATE_INVALID",
       {}},
      {"client address that does not parse",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         // Stored addresses carry a prefix length; a bare address does not parse as a prefix.
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2"}};
       },
       "RUNTIME_STATE_INVALID",
       {}},
      {"override without a listed client ignored",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         // The loop runs over the listed clients and looks up their overrides, so the entry "gone"
         // is not reached.
         st.servers["a"] = server("10.8.0.0/24", {"x", "gone"});
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
       },
       "",
       {"a|system|10.8.0.2|"}},
      {"client outside its server's pool",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         fc.byServer["wireguard/a"] = {{"x", "10.7.0.2/32"}};
       },
       "CLIENT_OUTSIDE_POOL",
       {}},
      {"overlapping networks without clients",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients&) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {});
         st.servers["b"] = server("10.8.0.0/16", {});
       },
       "",
       {}},
      {"overlapping networks with one client",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {});
         st.servers["b"] = server("10.8.0.0/16", {"x"});
         fc.byServer["wireguard/b"] = {{"x", "10.8.1.2/32"}};
       },
       "POOL_CONFLICT",
       {}},
      {"manager error unchanged",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         fc.failures["wireguard/a"] = "VPN_SERVER_NOT_FOUND";
       },
       "VPN_SERVER_NOT_FOUND",
       {}},
      {"uplink that does not exist",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         st.servers["a"].uplink_id = "gone";
         // Pins the order of steps: the uplink is looked up before the clients are listed. Were it
         // the other way round, this code would come out.
         fc.failures["wireguard/a"] = "NOT_REACHED";
       },
       "INVALID_UPLINK",
       {}},
      {"interface uplink has no egress list",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.uplinks["isp"] =
             PlanUplink{.routing = "table", .kind = "interface", .interface = "eth9", .gateway = ""};
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         st.servers["a"].uplink_id = "isp";
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
       },
       "",
       {"a|eth9|10.8.0.2|-"}},
      {"failover choice among backups used, other choice ignored",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         w.writeRecord("policy.json", officeCatalog());
         st.uplinks["isp1"] =
             PlanUplink{.routing = "table", .kind = "interface", .interface = "eth1", .gateway = ""};
         st.uplinks["isp2"] =
             PlanUplink{.routing = "table", .kind = "vpn", .interface = "wg9", .gateway = ""};
         st.uplinks["isp3"] =
             PlanUplink{.routing = "table", .kind = "interface", .interface = "eth3", .gateway = ""};
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         st.servers["a"].uplink_id = "isp1";
         st.servers["a"].backup_uplink_ids = {"isp2"};
         // A copy, so both servers have isp1 as primary and isp2 as backup; the network must then
         // differ, or the pools would conflict.
         st.servers["b"] = st.servers["a"];
         st.servers["b"].client_network = "10.9.0.0/24";
         // For "a" isp2 is a backup and is used, giving wg9. For "b" isp3 is a stored uplink but
         // neither its primary nor a backup, so it falls back to isp1 and eth1.
         st.activeUplinks = {{"a", "isp2"}, {"b", "isp3"}};
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
         fc.byServer["wireguard/b"] = {{"x", "10.9.0.2/32"}};
       },
       "",
       {"a|wg9|10.8.0.2|-", "b|eth1|10.9.0.2|-"}},
      {"catalog fault fails every plan with its code",
       [](WebState& w, PolicySource&, PlanState& st, FakeClients& fc) {
         // No client uses "lab", yet its empty name fails the call: the whole catalog is
         // validated, not just the groups in use.
         auto c = officeCatalog();
         (*c.groups)["lab"].name = "";
         w.writeRecord("policy.json", c);
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
       },
       "INVALID_GROUP",
       {}},
      {"deny lists too long for a network list",
       [](WebState& w, PolicySource& s, PlanState& st, FakeClients& fc) {
         // Needed for this case, as deny.json is not opened in simple mode and the call would
         // succeed.
         s.simpleMode = false;
         w.writeRecord("policy.json", officeCatalog());
         awggateway::DenyCatalog deny;
         for (int i = 0; i < 700; ++i)
           deny.lists.global.cidrs +=
               "10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
         w.writeRecord("deny.json", deny);
         st.servers["a"] = server("10.8.0.0/24", {"x"});
         fc.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
       },
       "POLICY_TOO_LARGE",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebState web;
    PolicySource source{.webState = web.dir(), .policyUID = geteuid(), .simpleMode = true};
    PlanState state;
    FakeClients clients;
    c.setup(web, source, state, clients);
    std::vector<BoundPolicy> bound;
    EXPECT_EQ(codeOf([&] { bound = plans(source, state, clients); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(describe(bound), c.want);
    }
  }
}

// With faults collected, a server whose own part fails gets no plan and
// the others keep theirs; only a fault of the catalog itself still throws.
TEST(Plans, AFaultOfOneServerDeniesThatServerOnly) {
  struct Case {
    std::string name;
    // Runs after both servers are set up in full, and breaks one thing.
    std::function<void(PlanState&, FakeClients&)> spoil;  // of server "a"
    std::string fault;
  } cases[] = {
      {"its clients cannot be listed",
       [](PlanState&, FakeClients& fc) { fc.failures["wireguard/a"] = "VPN_STATE_INVALID"; },
       "VPN_STATE_INVALID"},
      {"a client without an override", [](PlanState& st, FakeClients&) { st.servers["a"].clients.clear(); },
       "RUNTIME_STATE_INVALID"},
      {"a client's group is gone",
       [](PlanState& st, FakeClients&) {
         // Only x is broken; y keeps usable defaults and still gets no plan, because a server's
         // plans are kept or dropped together.
         st.servers["a"].clients["x"] = {"replace", {"gone"}, "", "", ""};
       },
       "GROUP_NOT_FOUND"},
      {"its uplink is gone", [](PlanState& st, FakeClients&) { st.servers["a"].uplink_id = "gone"; },
       "INVALID_UPLINK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebState web;
    web.writeRecord("policy.json", officeCatalog());
    PolicySource source{.webState = web.dir(), .policyUID = geteuid(), .simpleMode = true};
    PlanState state;
    state.servers["a"] = server("10.8.0.0/24", {"x", "y"});
    state.servers["b"] = server("10.9.0.0/24", {"x"});
    FakeClients clients;
    clients.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}, {"y", "10.8.0.3/32"}};
    clients.byServer["wireguard/b"] = {{"x", "10.9.0.2/32"}};
    c.spoil(state, clients);

    // The same state without a fault map must throw, even though server "b" is sound.
    EXPECT_EQ(codeOf([&] { plans(source, state, clients); }), c.fault) << "without faults: all or nothing";
    PlanFaults faults;
    std::vector<BoundPolicy> bound;
    EXPECT_EQ(codeOf([&] { bound = plans(source, state, clients, &faults); }), "");
    EXPECT_EQ(describe(bound), Strings{"b|system|10.9.0.2|"});
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults.at("a").text(), c.fault);

    // The catalog belongs to all servers, so its fault is thrown although a fault map is given.
    web.write("policy.json", R"({"schema":2})");
    EXPECT_EQ(codeOf([&] { plans(source, state, clients, &faults); }), "INVALID_POLICY");
  }
}

// Clients sharing an override share a plan but for their address: each
// still gets exactly what its own compile gives, its address checked.
TEST(Plans, EachClientGetsThePlanItsOwnCompileGives) {
  WebState web;
  web.writeRecord("policy.json", officeCatalog());
  PolicySource source{.webState = web.dir(), .policyUID = geteuid(), .simpleMode = true};
  const ClientPolicyOverride lab = {"replace", {"lab"}, "", "", ""};
  const ClientPolicyOverride closed = {"", {}, "input-deny", "forward-isolated", "nat-none"};
  PlanState state;
  // The clients are chosen for the reuse of the plan compiled last. p is compiled and q takes its
  // plan; r is compiled and s takes that one, as equal overrides count even in separate entries. t
  // is compiled, and so is u: it has p's override, but the plan kept by then is t's.
  state.servers["a"] = server("10.8.0.0/24", {"p", "q", "r", "s", "t", "u"});
  state.servers["a"].clients["r"] = lab;
  state.servers["a"].clients["s"] = lab;
  state.servers["a"].clients["t"] = closed;
  state.servers["b"] = server("10.9.0.0/24", {"x"});
  FakeClients clients;
  clients.byServer["wireguard/a"] = {{"p", "10.8.0.2/32"}, {"q", "10.8.0.3/32"}, {"r", "10.8.0.4/32"},
                                     {"s", "10.8.0.5/32"}, {"t", "10.8.0.6/32"}, {"u", "10.8.0.7/32"}};
  clients.byServer["wireguard/b"] = {{"x", "10.9.0.2/32"}};

  const std::vector<BoundPolicy> bound = plans(source, state, clients);
  // Six clients of "a" and one of "b".
  ASSERT_EQ(bound.size(), 7u);
  const PolicyCatalog catalog = officeCatalog();
  for (const BoundPolicy& b : bound) {
    const PlanServer& own = state.servers.at(b.server);
    const auto& listed = clients.byServer.at("wireguard/" + b.server);
    const auto client = std::find_if(listed.begin(), listed.end(), [&](const auto& c) {
      return c.address == b.plan.sources.at(0).toString() + "/32";
    });
    ASSERT_NE(client, listed.end());
    SCOPED_TRACE(b.server + " " + client->name);
    // Here the pools are part of the input, while plans() leaves them empty and passes networks
    // prepared once per server. Equal plans show that both ways give the same result.
    const PolicyInput input{.expectedRevision = catalog.revision,
                            .serverDefaults = own.defaults,
                            .clientOverride = own.clients.at(client->name),
                            .uplinkName = "system",
                            .clientAddresses = {b.plan.sources[0].toString()},
                            .ownPools = {own.client_network},
                            .peerPools = {state.servers.at(b.server == "a" ? "b" : "a").client_network},
                            .denyText = ""};
    EXPECT_TRUE(b.plan == CompilePolicy(catalog, input));
  }
  // Plans follow the listed order, so 1 is q, 2 is r and 4 is t.
  EXPECT_NE(bound[1].plan.forward, bound[2].plan.forward) << "q keeps the defaults, r has its own groups";
  EXPECT_TRUE(bound[4].plan.forward.empty()) << "t forwards nothing";

  // A client that shares its override with the one before it still has its
  // address checked.
  const struct {
    const char* address;
    const char* code;
  } spoiled[] = {{"10.7.0.9/32", "CLIENT_OUTSIDE_POOL"}, {"0.0.0.0/32", "INVALID_CLIENT_ADDRESS"}};
  for (const auto& c : spoiled) {
    SCOPED_TRACE(c.address);
    // Each round overwrites q's address again, so just one address is wrong at a time. p before it
    // is sound, which sends q down the path that reuses a plan.
    clients.byServer["wireguard/a"][1].address = c.address;  // q, after p with the same override
    PlanFaults faults;
    std::vector<BoundPolicy> some;
    ASSERT_EQ(codeOf([&] { some = plans(source, state, clients, &faults); }), "");
    // Asserted, not expected, because at() below throws on a missing key.
    ASSERT_EQ(faults.count("a"), 1u);
    EXPECT_EQ(faults.at("a").text(), c.code);
    EXPECT_EQ(describe(some), Strings{"b|system|10.9.0.2|"});
  }
}

TEST(Plans, PlanCarriesServerNetworksAndDenyPrefixes) {
  WebState web;
  web.writeRecord("policy.json", officeCatalog());
  awggateway::DenyCatalog deny;
  // The domain has capitals and a final dot while the resolved entry is "blocked.example"; its
  // addresses must be found all the same and appear in the plan's deny set.
  deny.lists.global = {.domains = "Blocked.Example.", .cidrs = "10.66.0.0/16"};
  (*deny.lists.servers)["a"] = {.domains = "", .cidrs = "10.1.2.3"};
  (*deny.lists.servers)["b"] = {.domains = "", .cidrs = "10.2.0.0/16"};
  deny.lists.resolved["blocked.example"].addresses = {{"10.77.0.1", 0}, {"2001:db8::7", 0}};
  web.writeRecord("deny.json", deny);

  PlanState state;
  state.servers["a"] = server("10.8.0.0/24", {"x"});
  state.servers["a"].clients["x"] = {"replace", {"lab"}, "", "", ""};
  // Disabled and without clients, but its network must still show up among the peer networks of
  // "a".
  state.servers["b"] = server("10.9.0.0/24", {}, false);
  FakeClients clients;
  clients.byServer["wireguard/a"] = {{"x", "10.8.0.2/32"}};
  PolicySource source{.webState = web.dir(), .policyUID = geteuid(), .simpleMode = false};

  auto bound = plans(source, state, clients);
  ASSERT_EQ(bound.size(), 1u);
  const PolicyPlan& plan = bound[0].plan;
  auto texts = [](const PrefixSet& set) {
    Strings out;
    for (const auto& p : set) out.push_back(p.toString());
    return out;
  };
  EXPECT_EQ(plan.revision, 3u);
  EXPECT_EQ(texts(plan.forward), Strings{"192.168.10.0/24"});
  EXPECT_EQ(texts(plan.nat), Strings{"192.168.10.0/24"});
  EXPECT_EQ(plan.uplink, "system");
  // The server's own network is in the set too, not just those of the others.
  EXPECT_EQ(texts(plan.peer_networks), (Strings{"10.8.0.0/24", "10.9.0.0/24"}));
  EXPECT_EQ(texts(plan.deny), (Strings{"10.1.2.3/32", "10.66.0.0/16", "10.77.0.1/32", "2001:db8::7/128"}));
  // Each server is asked once, the disabled one included. This must stand before the second
  // plans() call, which adds to the same list.
  EXPECT_EQ(clients.calls, (Strings{"wireguard/a", "wireguard/b"}));

  // In simple mode the same deny.json takes no effect.
  source.simpleMode = true;
  bound = plans(source, state, clients);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_TRUE(bound[0].plan.deny.empty());
}

TEST(SelectedUplink, Cases) {
  struct Case {
    std::string name;
    // Keyed by server; the loop asks for "s", so an entry under "t" must have no effect.
    std::map<std::string, std::string> active;
    std::string primary;
    Strings backups;
    std::string want;
  } cases[] = {
      {"no choice", {}, "isp1", {"isp2"}, "isp1"},
      {"backup chosen", {{"s", "isp2"}}, "isp1", {"isp2"}, "isp2"},
      {"primary chosen", {{"s", "isp1"}}, "isp1", {"isp2"}, "isp1"},
      {"stale choice ignored", {{"s", "isp3"}}, "isp1", {"isp2"}, "isp1"},
      {"other server's choice ignored", {{"t", "isp2"}}, "isp1", {"isp2"}, "isp1"},
      {"system uplink", {}, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selectedUplink(c.active, "s", c.primary, c.backups), c.want);
  }
  EXPECT_EQ(uplinkName(systemUplink()), "system");
  EXPECT_EQ(
      uplinkName(PlanUplink{.routing = "table", .kind = "interface", .interface = "eth1", .gateway = ""}),
      "eth1");
  // System routing needs the kind "interface" as well; a "vpn" uplink keeps its interface name
  // even when its routing says "system".
  EXPECT_EQ(uplinkName(PlanUplink{.routing = "system", .kind = "vpn", .interface = "wg1", .gateway = ""}),
            "wg1");
}

}  // namespace
}  // namespace policy
