/*
 * Pins down how policy text, catalogs and compile inputs are turned into plans, mostly through
 * tables of cases that compare outputs as text and failures by their code. Small builders make
 * prefix sets, groups, profiles and catalogs, and the tests climb from single prefixes through
 * catalog checks to whole compiled plans. The later tests run one request down two paths, a direct
 * CompilePolicy call and a PolicyCompiler that is kept or given a memo, and require the same plan
 * or the same code from both. In some tables each case starts afresh, while in the step tests one
 * catalog is carried along and edits add up, so the order of those steps matters.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/errors.h"

namespace policy {
namespace {

// Turns prefixes into text in the order the set yields them, without sorting, so comparing the
// result with a list checks the order as well as the members.
std::vector<std::string> texts(const PrefixSet& set) {
  std::vector<std::string> out;
  for (const auto& p : set) out.push_back(p.toString());
  return out;
}

// Keeps the list exactly as given: nothing is sorted, merged or dropped, so a test that needs a
// canonical set must write one or call canonicalPrefixes.
PrefixSet prefixes(const std::vector<std::string>& list) {
  PrefixSet out;
  // The parse result is dereferenced without a check, so the literals passed here must be
  // well-formed prefixes. Malformed text belongs in the ParseNetworks cases, which expect an error
  // code.
  for (const auto& t : list) out.push_back(*common::Prefix::parse(t));
  return out;
}

using testsupport::codeOf;

using Strings = std::vector<std::string>;

TEST(ParseNetworks, Cases) {
  // One "#" and 8192 "x" make 8193 bytes, one over the limit. The text is a single comment holding
  // no network, so the case shows that the limit applies to raw bytes and not to parsed entries.
  std::string comments8193 = "#" + std::string(8192, 'x');
  std::string exact8192 = "10.0.0.0/8\n#" + std::string(8192 - 12, 'x');
  // Guards the arithmetic above: if the leading text is edited without changing the 12, this stops
  // the test before the boundary case loses its meaning.
  ASSERT_EQ(exact8192.size(), 8192u);
  struct Case {
    std::string name, text;
    Strings want;
    std::string error;
  } cases[] = {
      {"empty", "", {}, ""},
      {"comments and blanks", "# office\n\n   \n// old\n\t\n", {}, ""},
      {"bare IPv4 address", "10.1.2.3", {"10.1.2.3/32"}, ""},
      {"bare IPv6 address", "2001:db8::1", {"2001:db8::1/128"}, ""},
      {"host bits cleared", "10.1.2.3/24", {"10.1.2.0/24"}, ""},
      {"covered and repeated dropped, sorted",
       "192.168.1.0/24\n10.0.0.0/8\n2001:db8::/32\n10.1.0.0/16\n10.0.0.0/8",
       {"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32"},
       ""},
      {"default route absorbs IPv4 only",
       "10.0.0.0/8\n0.0.0.0/0\n192.168.0.0/16\n2001:db8::/32",
       {"0.0.0.0/0", "2001:db8::/32"},
       ""},
      {"IPv4 before a numerically lower IPv6", "::1\n10.0.0.0/8", {"10.0.0.0/8", "::1/128"}, ""},
      {"IPv6 by value", "fd00::/8\n2001:db8::/32\n::/127", {"::/127", "2001:db8::/32", "fd00::/8"}, ""},
      {"hash comment after prefix", "10.0.0.0/8 # office", {"10.0.0.0/8"}, ""},
      {"slash comment after prefix", "10.0.0.0/8 // office", {"10.0.0.0/8"}, ""},
      {"hash line is a comment whatever follows", "# 10.0.0.0/8 not a network", {}, ""},
      {"CR LF lines", "10.0.0.0/8\r\n192.168.0.0/16\r\n", {"10.0.0.0/8", "192.168.0.0/16"}, ""},
      {"Unicode white space trimmed",
       "\xc2\xa0"
       "10.0.0.0/8\xe3\x80\x80",
       {"10.0.0.0/8"},
       ""},
      {"zone on line 3", "\n\nfe80::1%eth0", {}, "NETWORK_LINE:3"},
      {"mapped address on line 3", "10.0.0.0/8\n\n::ffff:10.0.0.1", {}, "NETWORK_LINE:3"},
      {"mapped prefix", "::ffff:10.0.0.0/104", {}, "NETWORK_LINE:1"},
      {"octet out of range on line 3", "\n\n10.0.0.256", {}, "NETWORK_LINE:3"},
      {"word on line 3", "10.0.0.0/8\n# c\nintranet", {}, "NETWORK_LINE:3"},
      {"leading zero", "010.0.0.1", {}, "NETWORK_LINE:1"},
      {"length too long", "10.0.0.0/33", {}, "NETWORK_LINE:1"},
      {"first bad line wins", "x\n10.0.0.0/8\ny", {}, "NETWORK_LINE:1"},
      {"8193 bytes of comment", comments8193, {}, "POLICY_TOO_LARGE"},
      {"exactly 8192 bytes", exact8192, {"10.0.0.0/8"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the lambda so that the parsed set outlives the codeOf call, which itself
    // yields only the error code, empty when nothing failed.
    PrefixSet got;
    EXPECT_EQ(codeOf([&] { got = ParseNetworks(c.text); }), c.error);
    // After an expected failure there is no result to compare, so want is not read for those
    // cases.
    if (c.error.empty()) {
      EXPECT_EQ(texts(got), c.want);
    }
  }
}

TEST(CanonicalPrefixes, NestedAndAdjacent) {
  // Adjacent blocks stay apart; only containment merges.
  EXPECT_EQ(
      texts(canonicalPrefixes(prefixes({"10.1.0.0/24", "10.0.0.0/16", "10.0.0.0/24", "10.1.1.0/24",
                                        "10.1.0.128/25", "2001:db8::/64", "2001:db8::/32", "0.0.0.0/32"}))),
      Strings({"0.0.0.0/32", "10.0.0.0/16", "10.1.0.0/24", "10.1.1.0/24", "2001:db8::/32"}));
  EXPECT_TRUE(canonicalPrefixes({}).empty());
}

TEST(PrefixIntersection, Cases) {
  struct Case {
    std::string name;
    Strings a, b, want;
  } cases[] = {
      {"narrower of the second", {"10.0.0.0/8"}, {"10.1.0.0/16"}, {"10.1.0.0/16"}},
      {"narrower of the first", {"10.1.0.0/16"}, {"10.0.0.0/8"}, {"10.1.0.0/16"}},
      {"families never overlap", {"10.0.0.0/8"}, {"2001:db8::/32"}, {}},
      {"empty side", {}, {"10.0.0.0/8"}, {}},
      {"equal", {"192.168.0.0/16"}, {"192.168.0.0/16"}, {"192.168.0.0/16"}},
      {"several pieces",
       {"10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32"},
       {"10.1.0.0/16", "10.2.0.0/16", "172.16.0.0/12", "192.168.1.0/24", "2001:db8:1::/48", "fd00::/8"},
       {"10.1.0.0/16", "10.2.0.0/16", "192.168.1.0/24", "2001:db8:1::/48"}},
      {"disjoint", {"10.0.0.0/16", "10.2.0.0/16"}, {"10.1.0.0/16", "10.3.0.0/16"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operands reach prefixIntersection as written in the table, so the lists there are kept
    // sorted and free of covered entries.
    EXPECT_EQ(texts(prefixIntersection(prefixes(c.a), prefixes(c.b))), c.want);
  }
}

// The limit is 80 code points, not bytes, and a name needs something other than white space.
// Surrounding spaces are accepted as they stand, whereas control characters are refused wherever
// they appear, including the two-byte C1 form "\xc2\x85".
TEST(ValidPolicyName, Cases) {
  std::string e80, e81, bad80, bad81;
  for (int i = 0; i < 80; ++i) e80 += "\xc3\xa9";  // é, two bytes each
  // 81 code points in 161 bytes. Its neighbour e80 passes with 160 bytes, so a limit that counted
  // bytes would fail that case.
  e81 = e80 + "e";
  // The byte 0xff can never occur in valid UTF-8, so this string decodes to no characters at all.
  // It must still be accepted at 80 and refused at 81, which fixes how malformed input is counted.
  bad80 = std::string(80, '\xff');  // each invalid byte counts as one
  bad81 = bad80 + "\xff";
  struct Case {
    std::string name, text;
    bool want;
  } cases[] = {
      {"plain", "Office networks", true},
      {"80 code points", e80, true},
      {"81 code points", e81, false},
      {"80 invalid bytes", bad80, true},
      {"81 invalid bytes", bad81, false},
      {"empty", "", false},
      {"spaces only", "   ", false},
      {"ideographic space only", "\xe3\x80\x80", false},
      {"tab inside", "a\tb", false},
      {"line break", "a\nb", false},
      {"DEL", "a\x7f", false},
      {"C1 control", "a\xc2\x85", false},
      {"leading and trailing space", " Lab ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validPolicyName(c.text), c.want);
  }
}

// The uplink is left empty because a group that names one is refused with INVALID_GROUP, and the
// derived name keeps the group valid for any id that is valid itself.
NetworkGroup group(std::string id, std::string entries) {
  // The id is copied into the record rather than moved because the next initializer still reads it
  // to build the name.
  return NetworkGroup{.id = id, .name = "Group " + id, .entries = std::move(entries), .uplink_id = ""};
}

// Leaves builtin false, as a stored profile must have it; a test that wants the flag sets it
// afterwards. Kind and mode are not checked here, so invalid pairs can be built on purpose.
PolicyProfile stored(std::string id, std::string kind, std::string mode, Strings groups = {}) {
  return PolicyProfile{.id = id,
                       .name = "Profile " + id,
                       .kind = std::move(kind),
                       .mode = std::move(mode),
                       .group_ids = std::move(groups),
                       .builtin = false};
}

// Files each record under its own id, so the rule that key and id agree holds from the start, and
// tests that want a mismatch write to the map directly. If an id is repeated, the last record
// wins.
PolicyCatalog catalogWith(std::vector<NetworkGroup> groups, std::vector<PolicyProfile> profiles = {}) {
  PolicyCatalog c;
  for (auto& g : groups) (*c.groups)[g.id] = g;
  for (auto& p : profiles) (*c.profiles)[p.id] = p;
  return c;
}

TEST(ValidateCatalog, Cases) {
  // A function rather than a value, so each case gets a newly built catalog and an edit such as
  // resetting the groups cannot reach the next case.
  auto base = [] { return catalogWith({group("corp", "10.0.0.0/8"), group("lab", "192.168.10.0/24")}); };
  struct Case {
    std::string name;
    // Changes the valid base catalog in one respect, which ties the expected code to that change.
    // The last case makes two changes on purpose, to show that groups are checked before profiles.
    std::function<void(PolicyCatalog&)> edit;
    std::string error;
  } cases[] = {
      {"default catalog", [](PolicyCatalog& c) { c = PolicyCatalog{}; }, ""},
      {"groups and profiles",
       [](PolicyCatalog& c) {
         (*c.profiles)["fwd"] = stored("fwd", "forward", "networks", {"corp", "lab"});
         (*c.profiles)["sel"] = stored("sel", "nat", "selected", {"lab"});
         (*c.profiles)["dns"] = stored("dns", "input", "dns");
       },
       ""},
      {"schema 2", [](PolicyCatalog& c) { c.schema = 2; }, "INVALID_POLICY"},
      {"null groups", [](PolicyCatalog& c) { c.groups.reset(); }, "INVALID_POLICY"},
      {"null profiles", [](PolicyCatalog& c) { c.profiles.reset(); }, "INVALID_POLICY"},
      {"group key differs from id", [](PolicyCatalog& c) { (*c.groups)["other"] = group("corp", ""); },
       "INVALID_GROUP"},
      {"group id pattern", [](PolicyCatalog& c) { (*c.groups)["-x"] = group("-x", ""); }, "INVALID_GROUP"},
      {"group name empty", [](PolicyCatalog& c) { (*c.groups)["corp"].name = " "; }, "INVALID_GROUP"},
      {"group names an uplink", [](PolicyCatalog& c) { (*c.groups)["corp"].uplink_id = "wan"; },
       "INVALID_GROUP"},
      {"group entries bad", [](PolicyCatalog& c) { (*c.groups)["lab"].entries = "10.0.0.0/8\nnope"; },
       "NETWORK_LINE:2"},
      {"group entries too large",
       [](PolicyCatalog& c) { (*c.groups)["lab"].entries = std::string(8193, '#'); }, "POLICY_TOO_LARGE"},
      {"well-formed profile under a built-in id",
       [](PolicyCatalog& c) { (*c.profiles)["nat-none"] = stored("nat-none", "nat", "none"); },
       "BUILTIN_PROFILE"},
      {"profile key differs from id",
       [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("b", "nat", "none"); }, "INVALID_PROFILE"},
      {"profile name with tab",
       [](PolicyCatalog& c) {
         // The record is valid apart from its name, so INVALID_PROFILE can only come from the tab.
         auto p = stored("a", "nat", "none");
         p.name = "a\tb";
         (*c.profiles)["a"] = p;
       },
       "INVALID_PROFILE"},
      {"profile marked built-in",
       [](PolicyCatalog& c) {
         // The id is not one of the built-in ids, so this reaches the check on the flag and not
         // the BUILTIN_PROFILE refusal, which concerns the id.
         auto p = stored("a", "nat", "none");
         p.builtin = true;
         (*c.profiles)["a"] = p;
       },
       "INVALID_PROFILE"},
      {"input networks is built-in only",
       [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("a", "input", "networks"); }, "INVALID_PROFILE"},
      {"input with groups",
       [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("a", "input", "dns", {"corp"}); },
       "INVALID_PROFILE"},
      {"forward isolated with a group",
       [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("a", "forward", "isolated", {"corp"}); },
       "INVALID_PROFILE"},
      {"forward networks without groups",
       [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("a", "forward", "networks"); }, ""},
      {"nat selected without groups",
       [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("a", "nat", "selected"); }, "INVALID_PROFILE"},
      {"nat masquerade with a group",
       [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("a", "nat", "masquerade", {"corp"}); },
       "INVALID_PROFILE"},
      {"unknown kind", [](PolicyCatalog& c) { (*c.profiles)["a"] = stored("a", "output", "deny"); },
       "INVALID_PROFILE"},
      {"group listed twice",
       [](PolicyCatalog& c) {
         (*c.profiles)["a"] = stored("a", "forward", "networks", {"corp", "corp"});
       },
       "INVALID_POLICY"},
      {"missing group",
       [](PolicyCatalog& c) {
         (*c.profiles)["a"] = stored("a", "nat", "selected", {"corp", "gone"});
       },
       "GROUP_NOT_FOUND"},
      {"group fault reported before profile fault",
       [](PolicyCatalog& c) {
         (*c.profiles)["nat-none"] = stored("nat-none", "nat", "none");
         (*c.groups)["zz"] = group("zz", "bad");
       },
       "NETWORK_LINE:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyCatalog catalog = base();
    c.edit(catalog);
    // Codes are compared exactly, including the line number, so a fault found in the wrong entry
    // or a different check firing first would fail the case.
    EXPECT_EQ(codeOf([&] { validateCatalog(catalog); }), c.error);
    // The compiler reports the same fault, and only that.
    PolicyCompiler compiler(catalog);
    // The compiler is built outside codeOf, so a faulty catalog must be held in fault() and not
    // thrown by the constructor. For a valid catalog fault() is null and the empty text matches
    // the empty expected code.
    EXPECT_EQ(compiler.fault() ? compiler.fault()->text() : "", c.error);
  }
}

// A catalog is checked once while it stays the same, and again as soon as
// anything in it differs: each step's check, and the networks a compiler
// takes from it, are those of the catalog as it is at that step.
TEST(ValidateCatalog, EachCatalogIsCheckedAsItIsNow) {
  // Steps are not independent. The profile "fwd" stays in the catalog after its GROUP_NOT_FOUND
  // step, and the next step passes only by adding the group it names, so a remembered verdict on
  // an unchanged profile must still give way when a group appears.
  struct Step {
    std::string name;
    std::function<void(PolicyCatalog&)> edit;
    std::string error;
  } steps[] = {
      {"first check", [](PolicyCatalog&) {}, ""},
      {"the same again", [](PolicyCatalog&) {}, ""},
      {"a group's networks", [](PolicyCatalog& c) { (*c.groups)["lab"].entries = "192.168.11.0/24"; }, ""},
      {"a bad line", [](PolicyCatalog& c) { (*c.groups)["lab"].entries = "192.168.11.0/24\nnope"; },
       "NETWORK_LINE:2"},
      {"the same bad line", [](PolicyCatalog&) {}, "NETWORK_LINE:2"},
      {"mended", [](PolicyCatalog& c) { (*c.groups)["lab"].entries = "192.168.12.0/24"; }, ""},
      {"a profile of a group that is gone",
       [](PolicyCatalog& c) { (*c.profiles)["fwd"] = stored("fwd", "forward", "networks", {"gone"}); },
       "GROUP_NOT_FOUND"},
      {"that group made", [](PolicyCatalog& c) { (*c.groups)["gone"] = group("gone", "10.20.0.0/16"); }, ""},
  };
  PolicyCatalog catalog = catalogWith({group("corp", "10.0.0.0/8"), group("lab", "192.168.10.0/24")});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The same catalog object is edited in place, so an answer remembered by the object's address
    // instead of its contents would be stale here.
    step.edit(catalog);
    EXPECT_EQ(codeOf([&] { validateCatalog(catalog); }), step.error);
    PolicyCompiler compiler(catalog);
    EXPECT_EQ(compiler.fault() ? compiler.fault()->text() : "", step.error);
    if (step.error.empty()) {
      EXPECT_EQ(compiler.groupNetworks({"lab"}), catalog.groupNetworks({"lab"}));
    }
  }
}

// Built-ins resolve even from a catalog with nothing stored, and an unknown id gives an empty
// result instead of a failure.
TEST(PolicyCatalog, ProfileLookupAndBuiltins) {
  PolicyCatalog empty;
  // The result must be tested before it is read; the ASSERT below stops the test so that the field
  // checks never dereference an empty lookup.
  auto dns = empty.profile("input-dns");
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->kind, "input");
  EXPECT_EQ(dns->mode, "dns");
  EXPECT_TRUE(dns->builtin);
  EXPECT_TRUE(dns->group_ids.empty());
  EXPECT_FALSE(empty.profile("mine"));

  PolicyCatalog c =
      catalogWith({group("corp", "10.0.0.0/8")}, {stored("mine", "forward", "networks", {"corp"})});
  ASSERT_TRUE(c.profile("mine"));
  EXPECT_EQ(c.profile("mine")->group_ids, Strings{"corp"});
  // A stored record under a built-in id never shadows the built-in.
  (*c.profiles)["nat-none"] = stored("nat-none", "nat", "masquerade");
  // The stored record was marked not built-in and has mode masquerade, so a true flag proves that
  // the built-in was looked up ahead of the map.
  EXPECT_TRUE(c.profile("nat-none")->builtin);

  // Takes its own copy, so clearing it must leave the next builtins() call with eight entries.
  auto all = builtins();
  EXPECT_EQ(all.size(), 8u);
  all.clear();
  EXPECT_EQ(builtins().size(), 8u);
  // Eight distinct ids, together with the size check of eight, fix the whole built-in set: adding,
  // removing or renaming one means changing this table.
  struct {
    const char *id, *kind, *mode;
  } want[] = {{"input-networks", "input", "networks"},
              {"input-deny", "input", "deny"},
              {"input-dns", "input", "dns"},
              {"input-admin", "input", "admin"},
              {"forward-networks", "forward", "networks"},
              {"forward-isolated", "forward", "isolated"},
              {"nat-none", "nat", "none"},
              {"nat-masquerade", "nat", "masquerade"}};
  for (const auto& w : want) {
    auto p = builtins().at(w.id);
    EXPECT_EQ(p.id, w.id);
    EXPECT_EQ(p.kind, w.kind);
    EXPECT_EQ(p.mode, w.mode);
    // A built-in has an empty name, which validPolicyName would refuse, so the name rule for
    // stored profiles cannot be applied to these records.
    EXPECT_EQ(p.name, "");
    EXPECT_TRUE(p.builtin);
  }
}

TEST(PolicyCatalog, GroupNetworks) {
  PolicyCatalog c = catalogWith({group("a", "10.0.0.0/8\n2001:db8::/32"),
                                 group("b", "10.1.0.0/16\n172.16.0.0/12"), group("bad", "10.0.0.0/8\n\nx")});
  struct Case {
    std::string name;
    Strings ids, want;
    std::string error;
  } cases[] = {
      {"none", {}, {}, ""},
      {"union", {"b", "a"}, {"10.0.0.0/8", "172.16.0.0/12", "2001:db8::/32"}, ""},
      {"twice", {"a", "b", "a"}, {}, "INVALID_POLICY"},
      {"missing", {"a", "zz"}, {}, "GROUP_NOT_FOUND"},
      {"bad entries", {"bad"}, {}, "NETWORK_LINE:3"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    PrefixSet got;
    EXPECT_EQ(codeOf([&] { got = c.groupNetworks(c2.ids); }), c2.error);
    // Compared after failures as well: the assignment never happens when the call throws, so the
    // set must still be empty, as those cases expect.
    EXPECT_EQ(texts(got), c2.want);
  }
}

// The catalog every compiler case runs against.
PolicyCatalog compilerCatalog() {
  PolicyCatalog c = catalogWith(
      {group("corp", "10.0.0.0/8"), group("lab", "192.168.10.0/24"),
       group("sel", "10.20.0.0/16\n192.168.0.0/16"), group("v6", "2001:db8::/32")},
      {stored("nat-sel", "nat", "selected", {"sel"}), stored("fwd-corp", "forward", "networks", {"corp"}),
       stored("in-dns", "input", "dns"), stored("fwd-isolated", "forward", "isolated")});
  // A nonzero revision makes the check on expectedRevision visible: inputs must ask for 7, and the
  // plan must report 7.
  c.revision = 7;
  return c;
}

// Puts a comma after each group id, so two groups read "corp,lab,|..." and none leaves the text
// starting with "|". Group order is kept as found, which lets the cases check that the compiler
// sorted it.
std::string effectiveText(const PolicySelection& s) {
  std::string out;
  for (const auto& g : s.group_ids) out += g + ",";
  return out + "|" + s.input_id + "|" + s.forward_id + "|" + s.nat_id;
}

// Writes protocol and port as "tcp/22", and a service without a port appears with 0, as in
// "icmp/0". Order is kept, so the cases also fix the order of services.
Strings serviceTexts(const std::vector<InputService>& services) {
  Strings out;
  for (const auto& s : services) out.push_back(s.protocol + "/" + std::to_string(s.port));
  return out;
}

Strings addrTexts(const std::vector<common::Addr>& addrs) {
  Strings out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

// Where an input has several faults, the cases fix which is reported: the selection comes before
// the deny text, the deny text before the number of addresses, that number before pool parsing,
// pools before addresses, and addresses before the uplink. Moving a check in the compiler changes
// these codes.
TEST(CompilePolicy, Cases) {
  // Unchecked expectations stay nullopt.
  struct Case {
    std::string name;
    std::function<void(PolicyInput&)> edit;
    std::string error = "";
    // An unset field and Strings{} differ: the first skips the check, the second demands an empty
    // list. The defaults let a case name only the fields it is about.
    std::optional<Strings> forward = {}, nat = {}, warnings = {}, sources = {}, services = {}, deny = {},
                           peers = {};
    std::optional<std::string> uplink = {}, inputMode = {}, effective = {};
  };
  // Made of "#" alone, so it is one comment line and can fail only for its size. The case that
  // uses it captures a copy.
  const std::string tooLong(8193, '#');
  Case cases[] = {
      {.name = "empty defaults, no override, nothing given",
       .edit = [](PolicyInput&) {},
       .forward = Strings{},
       .nat = Strings{},
       .warnings = Strings{"EMPTY_FORWARD", "SOURCE_BINDING_REQUIRED", "UPLINK_REQUIRED"},
       .sources = Strings{},
       .services = Strings{},
       .deny = Strings{},
       .peers = Strings{},
       .uplink = "",
       .inputMode = "deny",
       .effective = "|input-deny|forward-networks|nat-masquerade"},
      {.name = "simple-mode defaults",
       .edit =
           [](PolicyInput& in) {
             // Supplying networks, an uplink and an address removes the three warnings seen in the
             // empty case. Groups given as lab, corp come back sorted, and own and peer pools end
             // up together in the peer networks.
             in.serverDefaults = {{"lab", "corp"}, "input-networks", "forward-networks", "nat-masquerade"};
             in.uplinkName = "system";
             in.clientAddresses = {"10.8.0.2"};
             in.ownPools = {"10.8.0.0/24"};
             in.peerPools = {"10.9.0.0/24"};
           },
       .forward = Strings{"10.0.0.0/8", "192.168.10.0/24"},
       .nat = Strings{"10.0.0.0/8", "192.168.10.0/24"},
       .warnings = Strings{},
       .sources = Strings{"10.8.0.2"},
       .services = Strings{"networks/0"},
       .peers = Strings{"10.8.0.0/24", "10.9.0.0/24"},
       .uplink = "system",
       .inputMode = "networks",
       .effective = "corp,lab,|input-networks|forward-networks|nat-masquerade"},
      {.name = "inherit with groups",
       .edit =
           [](PolicyInput& in) {
             // Groups may be listed only when the mode is "replace". With "inherit", or the empty
             // mode that also keeps the server's groups, a list is refused instead of being
             // silently ignored.
             in.clientOverride = {"inherit", {"corp"}, "", "", ""};
           },
       .error = "INVALID_POLICY"},
      {.name = "empty mode with groups",
       .edit = [](PolicyInput& in) { in.clientOverride.group_ids = {"corp"}; },
       .error = "INVALID_POLICY"},
      {.name = "unknown groups mode",
       .edit = [](PolicyInput& in) { in.clientOverride.groups_mode = "merge"; },
       .error = "INVALID_POLICY"},
      {.name = "replace with no groups",
       .edit =
           [](PolicyInput& in) {
             in.serverDefaults.group_ids = {"corp"};
             in.clientOverride.groups_mode = "replace";
             in.uplinkName = "system";
           },
       .forward = Strings{},
       .warnings = Strings{"EMPTY_FORWARD", "SOURCE_BINDING_REQUIRED"},
       .effective = "|input-deny|forward-networks|nat-masquerade"},
      {.name = "replace with groups",
       .edit =
           [](PolicyInput& in) {
             // Replacement does not merge: corp disappears from both the networks and the
             // effective selection, and the new groups are sorted by id.
             in.serverDefaults.group_ids = {"corp"};
             in.clientOverride = {"replace", {"v6", "lab"}, "", "", ""};
           },
       .forward = Strings{"192.168.10.0/24", "2001:db8::/32"},
       .effective = "lab,v6,|input-deny|forward-networks|nat-masquerade"},
      {.name = "replace lists a group twice",
       .edit =
           [](PolicyInput& in) {
             in.clientOverride = {"replace", {"lab", "lab"}, "", "", ""};
           },
       .error = "INVALID_POLICY"},
      {.name = "selection names a missing group",
       .edit = [](PolicyInput& in) { in.serverDefaults.group_ids = {"gone"}; },
       .error = "GROUP_NOT_FOUND"},
      {.name = "nat-none override ignores a bad uplink",
       .edit =
           [](PolicyInput& in) {
             // With no source translation the uplink is not used, so its name is not checked and
             // the plan leaves it blank. No UPLINK_REQUIRED warning appears either.
             in.serverDefaults.group_ids = {"corp"};
             in.clientOverride.nat_id = "nat-none";
             in.uplinkName = "bad uplink";
           },
       .nat = Strings{},
       .warnings = Strings{"SOURCE_BINDING_REQUIRED"},
       .uplink = ""},
      {.name = "input id names a forward profile",
       .edit = [](PolicyInput& in) { in.clientOverride.input_id = "forward-networks"; },
       .error = "PROFILE_NOT_FOUND"},
      {.name = "forward id names a nat profile",
       .edit = [](PolicyInput& in) { in.serverDefaults.forward_id = "nat-none"; },
       .error = "PROFILE_NOT_FOUND"},
      {.name = "nat profile missing",
       .edit = [](PolicyInput& in) { in.serverDefaults.nat_id = "nat-gone"; },
       .error = "PROFILE_NOT_FOUND"},
      {.name = "nat selected keeps the forwarded networks inside its groups",
       .edit =
           [](PolicyInput& in) {
             in.serverDefaults = {{"corp"}, "", "", "nat-sel"};
             in.uplinkName = "wan0";
           },
       .forward = Strings{"10.0.0.0/8"},
       .nat = Strings{"10.20.0.0/16"},
       .uplink = "wan0"},
      {.name = "forward profile with groups intersects",
       .edit =
           [](PolicyInput& in) {
             in.serverDefaults = {{"sel", "lab"}, "", "fwd-corp", ""};
           },
       .forward = Strings{"10.20.0.0/16"}},
      {.name = "isolated forward",
       .edit =
           [](PolicyInput& in) {
             // Nothing is forwarded, so nothing is translated, but the masquerade default still
             // applies and the uplink stays in the plan.
             in.serverDefaults = {{"corp"}, "", "fwd-isolated", ""};
             in.uplinkName = "system";
             in.clientAddresses = {"10.8.0.2"};
           },
       .forward = Strings{},
       .nat = Strings{},
       .warnings = Strings{"EMPTY_FORWARD"},
       .uplink = "system"},
      {.name = "built-in isolated forward",
       .edit =
           [](PolicyInput& in) {
             in.serverDefaults = {{"corp"}, "", "forward-isolated", "nat-none"};
           },
       .forward = Strings{},
       .warnings = Strings{"EMPTY_FORWARD", "SOURCE_BINDING_REQUIRED"}},
      {.name = "stored dns input",
       .edit =
           [](PolicyInput& in) {
             // Warnings come out in alphabetical order, and the stored profile must give the same
             // services as a built-in of that mode, because they follow from the mode and not from
             // the id.
             in.serverDefaults = {{"corp"}, "in-dns", "", "nat-none"};
           },
       .warnings = Strings{"DNS_RUNTIME_REQUIRED", "SOURCE_BINDING_REQUIRED"},
       .services = Strings{"udp/53", "tcp/53", "icmp/0", "icmpv6/0"},
       .inputMode = "dns"},
      {.name = "built-in dns input, every warning",
       .edit = [](PolicyInput& in) { in.serverDefaults.input_id = "input-dns"; },
       .warnings =
           Strings{"DNS_RUNTIME_REQUIRED", "EMPTY_FORWARD", "SOURCE_BINDING_REQUIRED", "UPLINK_REQUIRED"}},
      {.name = "admin input",
       .edit = [](PolicyInput& in) { in.clientOverride.input_id = "input-admin"; },
       .services = Strings{"tcp/22", "tcp/10000", "icmp/0", "icmpv6/0"},
       .inputMode = "admin"},
      {.name = "address outside the pool",
       .edit =
           [](PolicyInput& in) {
             in.ownPools = {"10.8.0.0/24"};
             in.clientAddresses = {"10.9.0.1"};
           },
       .error = "CLIENT_OUTSIDE_POOL"},
      {.name = "address without pools",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"10.9.0.1"}; },
       .sources = Strings{"10.9.0.1"}},
      {.name = "two IPv4 addresses",
       .edit =
           [](PolicyInput& in) {
             // At most one address per family is allowed. One IPv4 and one IPv6 address together
             // pass in the next case.
             in.clientAddresses = {"10.8.0.2", "10.8.0.3"};
           },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "IPv4 sorted first",
       .edit =
           [](PolicyInput& in) {
             // Both lists are given with IPv6 first, so the expected IPv4-first output shows
             // sorting and not input order.
             in.ownPools = {"fd00::/64", "10.8.0.0/24"};
             in.clientAddresses = {"fd00::2", "10.8.0.2"};
           },
       .sources = Strings{"10.8.0.2", "fd00::2"},
       .peers = Strings{"10.8.0.0/24", "fd00::/64"}},
      {.name = "private address accepted",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"192.168.1.10"}; },
       .sources = Strings{"192.168.1.10"}},
      {.name = "unspecified",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"0.0.0.0"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "loopback",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"127.0.0.1"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "link-local",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"169.254.1.1"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "multicast",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"224.0.0.1"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "broadcast",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"255.255.255.255"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "IPv6 link-local",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"fe80::1"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "IPv6 unspecified",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"::"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "mapped address",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"::ffff:10.8.0.2"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "zone",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"fd00::2%wg0"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "prefix as address",
       .edit = [](PolicyInput& in) { in.clientAddresses = {"10.8.0.2/32"}; },
       .error = "INVALID_CLIENT_ADDRESS"},
      {.name = "own pools overlap",
       .edit =
           [](PolicyInput& in) {
             in.ownPools = {"10.8.0.0/24", "10.8.0.128/25"};
           },
       .error = "POOL_CONFLICT"},
      {.name = "peer pool around own pool",
       .edit =
           [](PolicyInput& in) {
             // Overlap counts in either direction: here the peer pool surrounds the own pool, and
             // a later case puts it inside.
             in.ownPools = {"10.8.0.0/24"};
             in.peerPools = {"10.8.0.0/16"};
           },
       .error = "POOL_CONFLICT"},
      {.name = "equal peer pools appear once",
       .edit =
           [](PolicyInput& in) {
             in.ownPools = {"10.8.0.1/24"};
             in.peerPools = {"10.9.0.0/24", "10.9.0.0/24", "10.9.0.0/16"};
           },
       .peers = Strings{"10.8.0.0/24", "10.9.0.0/16"}},
      {.name = "bare address as pool",
       .edit = [](PolicyInput& in) { in.ownPools = {"10.8.0.1"}; },
       .error = "INVALID_POOL"},
      {.name = "mapped peer pool",
       .edit = [](PolicyInput& in) { in.peerPools = {"::ffff:10.9.0.0/120"}; },
       .error = "INVALID_POOL"},
      {.name = "empty peer pool",
       .edit = [](PolicyInput& in) { in.peerPools = {""}; },
       .error = "INVALID_POOL"},
      {.name = "three pools before any is parsed",
       .edit =
           [](PolicyInput& in) {
             // None of these would parse, so getting POLICY_TOO_LARGE instead of INVALID_POOL
             // proves that own pools are counted first. Two are accepted elsewhere in the table.
             in.ownPools = {"x", "y", "z"};
           },
       .error = "POLICY_TOO_LARGE"},
      {.name = "three addresses",
       .edit =
           [](PolicyInput& in) {
             in.clientAddresses = {"10.8.0.2", "fd00::2", "10.8.0.3"};
             // A pool that cannot be parsed is added to show that the address count is checked
             // before pools are read.
             in.ownPools = {"bad"};
           },
       .error = "POLICY_TOO_LARGE"},
      {.name = "uplink name with a space",
       .edit = [](PolicyInput& in) { in.uplinkName = "wan 0"; },
       .error = "INVALID_UPLINK"},
      {.name = "group order sorted",
       .edit =
           [](PolicyInput& in) {
             in.serverDefaults.group_ids = {"lab", "corp"};
           },
       .effective = "corp,lab,|input-deny|forward-networks|nat-masquerade"},
      {.name = "stale revision",
       .edit = [](PolicyInput& in) { in.expectedRevision = 6; },
       .error = "STALE_REVISION"},
      {.name = "deny text canonical",
       .edit = [](PolicyInput& in) { in.denyText = "10.1.2.3\n10.0.0.0/8\n# x\n2001:db8::5"; },
       .deny = Strings{"10.0.0.0/8", "2001:db8::5/128"}},
      {.name = "deny text bad line",
       .edit =
           [](PolicyInput& in) {
             in.denyText = "10.0.0.0/8\nnope";
             // Three addresses would exceed the limit, and none of them parses, but the deny
             // text's fault has to win.
             in.clientAddresses = {"a", "b", "c"};
           },
       .error = "NETWORK_LINE:2"},
      {.name = "deny text too large",
       .edit = [=](PolicyInput& in) { in.denyText = tooLong; },
       .error = "POLICY_TOO_LARGE"},
      {.name = "selection fault before pool fault",
       .edit =
           [](PolicyInput& in) {
             // Three faults at once: the missing profile must be reported although the pool and
             // the deny text are also bad.
             in.serverDefaults.nat_id = "nat-gone";
             in.ownPools = {"bad"};
             in.denyText = "bad";
           },
       .error = "PROFILE_NOT_FOUND"},
      {.name = "pool fault before address fault",
       .edit =
           [](PolicyInput& in) {
             in.ownPools = {"10.8.0.0/24"};
             in.peerPools = {"10.8.0.0/25"};
             in.clientAddresses = {"127.0.0.1"};
           },
       .error = "POOL_CONFLICT"},
      {.name = "address fault before uplink fault",
       .edit =
           [](PolicyInput& in) {
             in.clientAddresses = {"224.0.0.1"};
             in.uplinkName = "-bad";
           },
       .error = "INVALID_CLIENT_ADDRESS"},
  };
  const PolicyCatalog catalog = compilerCatalog();
  // One compiler serves the whole table, so anything it kept from one case, a failed one included,
  // would show as a difference in a later one.
  PolicyCompiler compiler(catalog);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyInput in;
    // Set before the edit runs, so that a case can overwrite it; the stale-revision case depends
    // on this order.
    in.expectedRevision = catalog.revision;
    c.edit(in);
    PolicyPlan plan;
    EXPECT_EQ(codeOf([&] { plan = CompilePolicy(catalog, in); }), c.error);
    // The shared compiler, with the server's networks checked apart, agrees.
    PolicyPlan shared;
    // Called outside codeOf, so bad deny text or pools must not throw here. The fault has to
    // travel inside the result until compile reports it, which also lets a selection fault come
    // first.
    auto nets = compiler.networks(in.denyText, in.ownPools, in.peerPools);
    EXPECT_EQ(codeOf([&] { shared = compiler.compile(in, nets); }), c.error);
    // Both paths have failed with the expected code at this point, so the plans hold nothing worth
    // comparing.
    if (!c.error.empty()) continue;

    EXPECT_EQ(plan.revision, 7u);
    EXPECT_TRUE(plan.simulation);
    EXPECT_TRUE(plan.recheck_established);
    EXPECT_EQ(plan.order, policyStageOrder());
    EXPECT_EQ(plan.order.size(), 7u);
    if (c.forward) {
      EXPECT_EQ(texts(plan.forward), *c.forward);
    }
    if (c.nat) {
      EXPECT_EQ(texts(plan.nat), *c.nat);
    }
    if (c.warnings) {
      EXPECT_EQ(plan.warnings, *c.warnings);
    }
    if (c.sources) {
      EXPECT_EQ(addrTexts(plan.sources), *c.sources);
    }
    if (c.services) {
      EXPECT_EQ(serviceTexts(plan.input_services), *c.services);
    }
    if (c.deny) {
      EXPECT_EQ(texts(plan.deny), *c.deny);
    }
    if (c.peers) {
      EXPECT_EQ(texts(plan.peer_networks), *c.peers);
    }
    if (c.uplink) {
      EXPECT_EQ(plan.uplink, *c.uplink);
    }
    if (c.inputMode) {
      EXPECT_EQ(plan.input_mode, *c.inputMode);
    }
    if (c.effective) {
      EXPECT_EQ(effectiveText(plan.effective), *c.effective);
    }

    // These comparisons run for fields the case left unset too, so the two paths must agree even
    // where the table gives no expected value.
    EXPECT_EQ(texts(shared.forward), texts(plan.forward));
    EXPECT_EQ(texts(shared.nat), texts(plan.nat));
    EXPECT_EQ(texts(shared.deny), texts(plan.deny));
    EXPECT_EQ(texts(shared.peer_networks), texts(plan.peer_networks));
    EXPECT_EQ(shared.warnings, plan.warnings);
    EXPECT_EQ(addrTexts(shared.sources), addrTexts(plan.sources));
  }
}

// A plan taken from the memo must be the plan a fresh compile gives, or
// the same error, whatever changed in the catalog, the input or the
// server's networks since the memo saw it.
TEST(CompileMemo, APlanKeptIsThePlanAFreshCompileGives) {
  // Edits pile up across steps, and no outcome is written down: each step is judged against a
  // fresh compile. Several steps change one dependency alone, such as a group's entries, so a memo
  // that failed to track it would return the earlier plan.
  struct Step {
    std::string name;
    std::function<void(PolicyCatalog&, PolicyInput&)> edit;
  } steps[] = {
      {"first compile", [](PolicyCatalog&, PolicyInput&) {}},
      {"nothing changed", [](PolicyCatalog&, PolicyInput&) {}},
      {"another address", [](PolicyCatalog&, PolicyInput& in) { in.clientAddresses = {"10.8.0.9"}; }},
      {"a group it does not read",
       [](PolicyCatalog& c, PolicyInput&) { (*c.groups)["v6"].entries = "fd00::/8"; }},
      {"its own group's networks",
       [](PolicyCatalog& c, PolicyInput&) { (*c.groups)["lab"].entries = "192.168.11.0/24"; }},
      {"a new revision", [](PolicyCatalog& c, PolicyInput& in) { in.expectedRevision = ++c.revision; }},
      {"the forward profile's group",
       [](PolicyCatalog& c, PolicyInput& in) {
         // From here on corp takes part in the compile through the forward profile, although the
         // selection lists only lab. The next step edits corp alone, so tracking just the selected
         // groups is not enough.
         in.serverDefaults.forward_id = "fwd-corp";
         (*c.groups)["corp"].entries = "10.0.0.0/16";
       }},
      {"that group again",
       [](PolicyCatalog& c, PolicyInput&) { (*c.groups)["corp"].entries = "10.1.0.0/16"; }},
      {"the profile's mode",
       [](PolicyCatalog& c, PolicyInput&) {
         (*c.profiles)["fwd-corp"].mode = "isolated";
         (*c.profiles)["fwd-corp"].group_ids = {};
       }},
      {"the nat profile's group",
       [](PolicyCatalog& c, PolicyInput& in) {
         in.serverDefaults.nat_id = "nat-sel";
         (*c.groups)["sel"].entries = "192.168.11.0/24";
       }},
      {"its group gone", [](PolicyCatalog& c, PolicyInput&) { c.groups->erase("lab"); }},
      {"its group back",
       [](PolicyCatalog& c, PolicyInput&) { (*c.groups)["lab"] = group("lab", "192.168.12.0/24"); }},
      {"the override",
       [](PolicyCatalog&, PolicyInput& in) {
         // The selection now comes from sel instead of lab, without any change to the catalog, so
         // the memo has to take the override into account.
         in.clientOverride = {"replace", {"sel"}, "", "", ""};
       }},
      {"an address outside the pool",
       [](PolicyCatalog&, PolicyInput& in) { in.clientAddresses = {"10.9.0.9"}; }},
      {"two addresses",
       [](PolicyCatalog&, PolicyInput& in) {
         in.clientAddresses = {"10.8.0.9", "fd00::9"};
       }},
      {"another uplink", [](PolicyCatalog&, PolicyInput& in) { in.uplinkName = "wan2"; }},
      {"another pool", [](PolicyCatalog&, PolicyInput& in) { in.ownPools = {"10.9.0.0/24"}; }},
      {"a deny list", [](PolicyCatalog&, PolicyInput& in) { in.denyText = "10.9.0.128/25"; }},
  };
  PolicyCatalog catalog = compilerCatalog();
  PolicyInput in;
  in.expectedRevision = catalog.revision;
  in.serverDefaults = {{"lab"}, "input-networks", "forward-networks", "nat-masquerade"};
  in.uplinkName = "system";
  in.clientAddresses = {"10.8.0.2"};
  in.ownPools = {"10.8.0.0/24"};
  // Lives outside the loop because it must outlast the compilers, which are rebuilt at each step;
  // results can pass from one step to the next only through it.
  CompileMemo memo;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit(catalog, in);
    PolicyPlan fresh;
    // This path is never handed the memo, which is what makes it a reference. Its code is kept so
    // that a failing step must fail in the same way on the other path.
    const std::string freshError = codeOf([&] { fresh = CompilePolicy(catalog, in); });
    PolicyCompiler compiler(catalog);
    // Attached before networks and compile are called, so that both run with the memo in place.
    // Only a pointer is passed, and the memo stays owned by the test.
    compiler.remember(&memo);
    PolicyPlan kept;
    const PolicyCompiler::Networks nets = compiler.networks(in.denyText, in.ownPools, in.peerPools);
    EXPECT_EQ(codeOf([&] { kept = compiler.compile(in, nets); }), freshError);
    if (freshError.empty()) {
      // Compares whole plans and not chosen fields, so a field added to the plan's equality is
      // covered here without an edit.
      EXPECT_EQ(kept, fresh);
    }
    // Called after failing steps as well as successful ones, so a later step also tests what the
    // memo holds after a failure.
    memo.keepUsed();
  }
}

TEST(CompilePolicy, InvalidCatalogFailsEveryInputWithItsCode) {
  PolicyCatalog catalog = compilerCatalog();
  (*catalog.groups)["corp"].entries = "10.0.0.0/8\n\n\nintranet";
  PolicyCompiler compiler(catalog);
  PolicyInput good;
  good.expectedRevision = catalog.revision;
  PolicyInput stale = good;
  stale.expectedRevision = 1;  // the catalog's fault still comes first
  PolicyInput other = good;
  // Selects only lab, which is well-formed, so the failure shows that the entire catalog is
  // checked and not just the groups in use.
  other.serverDefaults.group_ids = {"lab"};
  other.clientAddresses = {"10.8.0.2"};
  // The braces copy the three inputs into a temporary list that lives as long as the loop.
  for (const PolicyInput& in : {good, stale, other}) {
    EXPECT_EQ(codeOf([&] { CompilePolicy(catalog, in); }), "NETWORK_LINE:4");
    // Here compile is called without separately checked networks, and the same compiler must
    // repeat its stored fault on each call.
    EXPECT_EQ(codeOf([&] { compiler.compile(in); }), "NETWORK_LINE:4");
  }
}

}  // namespace
}  // namespace policy
