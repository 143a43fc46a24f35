/*
 * Table-driven tests cover deny lists from one domain line up to the per-server prefix map and the
 * JSON form. Faults are compared as the code strings that codeOf yields, with "" meaning that
 * nothing was thrown, and SCOPED_TRACE names the failing row. The layers build on each other: the
 * canonical form from accessDomain lets compileAccessList drop duplicate spellings, and lets
 * accessPrefixes match a domain to its resolved addresses. Tables with an edit function apply it
 * to their own AccessLists, so rows do not depend on each other.
 */
#include "awggateway/deny.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/errors.h"

namespace awggateway {
namespace {

using Strings = std::vector<std::string>;

using testsupport::codeOf;

// Keeps list order and duplicates, so comparing the result catches a reordered, merged or lost
// prefix as well as a wrong one.
Strings texts(const std::vector<common::Prefix>& list) {
  Strings out;
  for (const auto& p : list) out.push_back(p.toString());
  return out;
}

TEST(AccessDomain, IDNACases) {
  // DNS allows at most 63 bytes in a label, so these two sit on either side of that limit.
  std::string label63(63, 'a'), label64(64, 'a');
  // 4 labels of 62 letters and dots: 251 bytes, then ".ab" (254) or ".a" (253).
  std::string base = std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
                     std::string(62, 'd');
  struct Case {
    std::string name, line, want;  // want "" means refused
  } cases[] = {
      {"lower case and one trailing dot", "Example.COM.", "example.com"},
      {"already plain", "example.com", "example.com"},
      {"Unicode kept as Punycode",
       "b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"upper-case Unicode",
       "B\xc3\x9c"
       "CHER.Example",
       "xn--bcher-kva.example"},
      {"Punycode round trip", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"upper-case Punycode", "XN--BCHER-KVA.EXAMPLE", "xn--bcher-kva.example"},
      {"non-transitional sharp s", "fa\xc3\x9f.de", "xn--fa-hia.de"},
      {"ideographic full stop maps to a dot",
       "example\xe3\x80\x82"
       "com",
       "example.com"},
      {"63-byte label", label63 + ".example", label63 + ".example"},
      {"253 bytes", base + ".a", base + ".a"},
      {"IPv4 address", "10.0.0.1", ""},
      {"leading hyphen", "-bad.example", ""},
      {"trailing hyphen", "bad-.example", ""},
      {"hyphens in places 3 and 4", "ab--cd.example", ""},
      {"empty label", "a..b", ""},
      {"two trailing dots", "example.com..", ""},
      {"underscore", "under_score.example", ""},
      {"64-byte label", label64 + ".example", ""},
      {"254 bytes", base + ".ab", ""},
      {"Unicode label too long once encoded",
       std::string(40, 'a') + "\xc3\xbc\xc3\xbc\xc3\xbc" + std::string(20, 'b') + ".example", ""},
      {"invalid Punycode", "xn--zz.example", ""},
      {"Punycode with a trailing hyphen", "xn--abc-.example", ""},
      {"bidi rule", "a\xd7\x90.example", ""},
      {"zero-width joiner out of context",
       "a\xe2\x80\x8d"
       "b.example",
       ""},
      {"leading combining mark",
       "\xcc\x81"
       "a.example",
       ""},
      {"colon", "exa:mple.com", ""},
      {"slash", "example.com/path", ""},
      {"space", "exa mple.com", ""},
      {"only a dot", ".", ""},
      {"invalid UTF-8",
       "ex\xff"
       "ample.com",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // When accessDomain throws, got stays empty. When it wrongly accepts a line, got holds the
    // accepted form and is printed by the failure message below.
    std::string err = codeOf([&] { got = accessDomain(c.line); });
    if (c.want.empty()) {
      // Any thrown code counts as a refusal here; the exact code is not compared.
      EXPECT_NE(err, "") << got;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(CompileAccessList, Cases) {
  // The fixed part is 10 characters, a line feed and '#', 12 bytes in all, so the whole text is
  // exactly 131072 bytes. The filler continues a comment line and adds no prefix. The over-limit
  // row puts one more byte into domains, which shows that the limit applies to both texts together
  // and not to each one.
  std::string filler(kMaxAccessListBytes - 12,
                     '#');  // with "10.0.0.0/8\n#" below: exactly the limit
  // An empty error means the list must compile, and then domains and prefixes are both compared.
  // For a row with an error those two fields are not looked at.
  struct Case {
    std::string name;
    AccessList list;
    std::string error;
    Strings domains, prefixes;
  } cases[] = {
      {"empty", {}, "", {}, {}},
      {"domains unique and sorted",
       {"zeta.example\nExample.COM.\nexample.com", ""},
       "",
       {"example.com", "zeta.example"},
       {}},
      {"Unicode and Punycode forms are one domain",
       {"b\xc3\xbc"
        "cher.example\nxn--bcher-kva.example",
        ""},
       "",
       {"xn--bcher-kva.example"},
       {}},
      {"comment after a domain", {"example.com # blocked", ""}, "", {"example.com"}, {}},
      {"comment line counted", {"# blocked\n\nbad_name.example", ""}, "ACL_DOMAIN_LINE:3", {}, {}},
      {"IP address as a domain", {"example.com\n10.0.0.1", ""}, "ACL_DOMAIN_LINE:2", {}, {}},
      {"prefixes cleared and unique", {"", "10.1.2.3/24\n10.1.2.0/24"}, "", {}, {"10.1.2.0/24"}},
      {"bare address", {"", "10.1.2.3"}, "", {}, {"10.1.2.3/32"}},
      {"neither sorted nor merged",
       {"", "192.168.0.0/16\n10.0.0.0/8\n10.1.0.0/16\n2001:db8::/32"},
       "",
       {},
       {"192.168.0.0/16", "10.0.0.0/8", "10.1.0.0/16", "2001:db8::/32"}},
      {"mapped prefix", {"", "10.0.0.0/8\n::ffff:10.0.0.0/104"}, "ACL_CIDR_LINE:2", {}, {}},
      {"zone", {"", "fe80::1%eth0"}, "ACL_CIDR_LINE:1", {}, {}},
      {"domain fault before network fault",
       {"a.example\nb.example\n\n# x\nbad_", "nope"},
       "ACL_DOMAIN_LINE:5",
       {},
       {}},
      {"one byte over the limit", {"x", "10.0.0.0/8\n#" + filler}, "ACL_TOO_LARGE", {}, {}},
      {"exactly the limit", {"", "10.0.0.0/8\n#" + filler}, "", {}, {"10.0.0.0/8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledAccessList got;
    EXPECT_EQ(codeOf([&] { got = compileAccessList(c.list); }), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.domains, c.domains);
    EXPECT_EQ(texts(got.prefixes), c.prefixes);
  }
}

TEST(ValidateAccessLists, Cases) {
  // Each edit starts from a default AccessLists. Its servers member already holds an empty map, so
  // the edits may dereference it without setting it first.
  struct Case {
    std::string name;
    std::function<void(AccessLists&)> edit;
    std::string error;
  } cases[] = {
      {"default", [](AccessLists&) {}, ""},
      {"resolved plain addresses",
       [](AccessLists& l) {
         l.resolved["a.example"].addresses = {{"10.0.0.1", 1}, {"2001:db8::1", 2}};
       },
       ""},
      {"global fault without a name", [](AccessLists& l) { l.global.cidrs = "x"; }, "ACL_CIDR_LINE:1"},
      {"server fault without a name",
       [](AccessLists& l) {
         (*l.servers)["office"] = {"", "10.0.0.0/8\n\n10.0.0.0/33"};
       },
       "ACL_CIDR_LINE:3"},
      {"server list too large",
       [](AccessLists& l) {
         (*l.servers)["office"] = {std::string(kMaxAccessListBytes, '#'), "#"};
       },
       "ACL_TOO_LARGE"},
      {"resolved key with a zone",
       [](AccessLists& l) {
         // A zone ties the address to one interface of one host, so the key does not count as a
         // plain address.
         l.resolved["a.example"].addresses = {{"fe80::1%eth0", 1}};
       },
       "ACL_STATE_INVALID"},
      {"resolved mapped key",
       [](AccessLists& l) {
         // The IPv4-mapped IPv6 form is refused here just as the mapped prefix is refused in a
         // cidrs list.
         l.resolved["a.example"].addresses = {{"::ffff:10.0.0.1", 1}};
       },
       "ACL_STATE_INVALID"},
      {"resolved prefix key",
       [](AccessLists& l) {
         // This text would be valid as a line of cidrs, but a resolved key must be a single
         // address, even though it later becomes a /32 or /128 prefix.
         l.resolved["a.example"].addresses = {{"10.0.0.0/8", 1}};
       },
       "ACL_STATE_INVALID"},
      {"list fault before resolved fault",
       [](AccessLists& l) {
         // Both faults are present at once, so the expected code shows that the lists are compiled
         // before the resolved keys are checked.
         l.global.domains = "-x";
         l.resolved["a.example"].addresses = {{"bad", 1}};
       },
       "ACL_DOMAIN_LINE:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessLists lists;
    c.edit(lists);
    EXPECT_EQ(codeOf([&] { ValidateAccessLists(lists); }), c.error);
  }
}

TEST(AccessPrefixes, Cases) {
  AccessLists lists;
  lists.global = {"shared.example\nnowhere.example", "10.0.0.0/8"};
  (*lists.servers)["office"] = {"Shared.Example\nown.example", "10.1.0.0/16\n10.0.0.0/8"};
  lists.resolved["shared.example"].addresses = {{"192.0.2.1", 0}, {"2001:db8::1", 0}};
  lists.resolved["own.example"].addresses = {{"198.51.100.7", 0}};
  struct Case {
    std::string name;
    std::function<void(AccessLists&)> edit;
    std::string server, error;
    Strings want;
  } cases[] = {
      {"server without its own list",
       [](AccessLists&) {},
       "lab",
       "",
       {"10.0.0.0/8", "192.0.2.1/32", "2001:db8::1/128"}},
      {"global then own, duplicates kept",
       [](AccessLists&) {},
       "office",
       "",
       {"10.0.0.0/8", "10.1.0.0/16", "10.0.0.0/8", "192.0.2.1/32", "2001:db8::1/128", "198.51.100.7/32",
        "192.0.2.1/32", "2001:db8::1/128"}},
      {"global fault named",
       [](AccessLists& l) { l.global.domains = "bad_"; },
       "lab",
       "global:ACL_DOMAIN_LINE:1",
       {}},
      {"own fault named",
       [](AccessLists& l) { (*l.servers)["office"].cidrs = "10.0.0.0/8\nx"; },
       "office",
       "office:ACL_CIDR_LINE:2",
       {}},
      {"unvalidated resolved key",
       [](AccessLists& l) {
         // ValidateAccessLists is not called in this test, so accessPrefixes has to detect the bad
         // key itself. Unlike list faults, this code carries no "office:" in front.
         l.resolved["own.example"].addresses = {{"not-an-ip", 0}};
       },
       "office",
       "ACL_STATE_INVALID",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Editing a copy keeps the base lists intact for the next row and for the checks after the
    // loop.
    AccessLists l = lists;
    c.edit(l);
    std::map<std::string, std::vector<common::Prefix>> got;
    EXPECT_EQ(codeOf([&] { got = accessPrefixes(l, {c.server}); }), c.error);
    if (c.error.empty()) {
      // at() also requires that the requested id is present in the result, even for "lab", which
      // has no entry in servers.
      EXPECT_EQ(texts(got.at(c.server)), c.want);
    }
  }
  // The line code stays recognisable under the list's name.
  AccessLists bad = lists;
  (*bad.servers)["office"].cidrs = "x";
  // The thrown text is "office:ACL_CIDR_LINE:1", yet codeIs must still match it by the line code
  // alone. ADD_FAILURE is reached only if nothing was thrown.
  try {
    accessPrefixes(bad, {"office"});
    ADD_FAILURE();
  } catch (const common::Error& e) {
    EXPECT_TRUE(common::codeIs(e, "ACL_CIDR_LINE:1"));
  }
  // The global list gives two domains and office gives two, but Shared.Example folds into
  // shared.example, leaving three.
  EXPECT_EQ(accessDomains(lists), (Strings{"nowhere.example", "own.example", "shared.example"}));
}

TEST(RuntimeDenyText, JoinsWithoutFinalLineFeed) {
  EXPECT_EQ(runtimeDenyText({}), "");
  // Two prefixes give exactly one line feed, between them; the empty list above gives empty text
  // and not a blank line.
  EXPECT_EQ(runtimeDenyText({*common::Prefix::parse("10.0.0.0/8"), *common::Prefix::parse("2001:db8::/32")}),
            "10.0.0.0/8\n2001:db8::/32");
}

TEST(DenyCatalog, JSONForm) {
  // An empty resolved map is left out of the text because of kOmitEmpty, while an empty servers
  // map is still written as {}.
  EXPECT_EQ(common::json::encode(DenyCatalog{}),
            R"({"schema":1,"revision":0,"lists":{"global":{"domains":"","cidrs":""},"servers":{}}})");
  DenyCatalog d;
  // Decoding runs over a default object: schema is absent from the input and keeps its 1, while
  // the explicit null replaces the default empty map with nullopt.
  common::json::decodeState(common::json::parseFirst(R"({"revision":4,"lists":{"servers":null}})"), d);
  EXPECT_EQ(d.schema, 1);
  EXPECT_EQ(d.revision, 4u);
  EXPECT_FALSE(d.lists.servers.has_value());
}

}  // namespace
}  // namespace awggateway
