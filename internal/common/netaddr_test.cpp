/*
 * Pins down address and prefix parsing, canonical text, classification, arithmetic, ordering and
 * host:port splitting with tables of literal texts. Most tests loop over a local table, build
 * values through addr() or prefix(), and compare the printed text with the expected one, so a
 * wrong toString() can fail tests of other methods too. Tests about refusal call the parsers
 * directly, since the two helpers count a refusal as a failure. The tests share no state and can
 * run in any order.
 */
#include "common/netaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace common {
namespace {

// Parses a text the test expects to be valid. A refusal is recorded as a failure with the text,
// and the test goes on with the invalid address, because reading an empty optional would be
// undefined.
Addr addr(std::string_view s) {
  auto a = Addr::parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(Addr());
}

// As addr(), but for prefixes: a refused text fails the test and yields the invalid prefix.
Prefix prefix(std::string_view s) {
  auto p = Prefix::parse(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(Prefix());
}

TEST(AddrParse, AcceptsAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"9.10.99.100", "9.10.99.100"},  // each width of a decimal byte
      {"101.110.199.200", "101.110.199.200"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fd00::1", "fd00::1"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0001:2::", "1:2::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"0:0:0:0:0:ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::10.0.0.1", "::a00:1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto a = Addr::parse(c.in);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->toString(), c.out) << c.in;
    // Canonical text must parse back to the same value, so printing loses neither the family nor
    // any bits.
    EXPECT_EQ(Addr::parse(a->toString()), a) << c.in;
  }
}

TEST(AddrParse, Refuses) {
  const char* cases[] = {
      "",
      "1",
      "abc",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "010.0.0.1",  // leading zeros
      "10.0.0.01",
      "10.00.0.1",
      "0x1.2.3.4",
      "+1.2.3.4",
      "1.2.3.-4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4\n",
      "1..2.3",
      ".1.2.3",
      "1.2.3.",
      "1.2.3.4:80",
      "fe80::1%eth0",  // zones
      "fe80::1%",
      "%eth0",
      "[::1]",
      "::1/128",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",  // "::" standing for no group
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      "1::2::3",
      "1:::2",
      ":1::",
      "1:",
      ":1",
      "12345::",
      "g::1",
      "::ffff:010.0.0.1",
      "::ffff:1.2.3",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::1.2.3.4:5",
      "1.2.3.4::",
  };
  // The quotes make leading and trailing white space visible in a failure message.
  for (const char* c : cases) EXPECT_FALSE(Addr::parse(c)) << '"' << c << '"';
}

TEST(Addr, Classification) {
  struct Case {
    const char* in;
    bool loopback, linkLocal, multicast, unspecified, global;
  };
  const Case cases[] = {
      {"10.0.0.1", false, false, false, false, true},
      {"192.168.1.1", false, false, false, false, true},
      {"240.0.0.1", false, false, false, false, true},
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false},
      {"169.254.1.1", false, true, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"239.255.255.255", false, false, true, false, false},
      {"0.0.0.0", false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false},
      {"::ffff:10.0.0.1", false, false, false, false, true},
      {"::ffff:0.0.0.0", false, false, false, false, false},
      {"::", false, false, false, true, false},
      {"::1", true, false, false, false, false},
      {"fe80::1", false, true, false, false, false},
      {"febf::1", false, true, false, false, false},
      {"fec0::1", false, false, false, false, true},
      {"ff02::1", false, false, true, false, false},
      {"fc00::1", false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    Addr a = addr(c.in);
    EXPECT_EQ(a.isLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.isLinkLocalUnicast(), c.linkLocal) << c.in;
    EXPECT_EQ(a.isMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.isUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.isGlobalUnicast(), c.global) << c.in;
  }
  // The invalid address has no text that parses, so it cannot be a row of the table.
  EXPECT_FALSE(Addr().isGlobalUnicast());
}

TEST(Addr, FamiliesAndMapping) {
  Addr v4 = addr("10.0.0.1");
  Addr mapped = addr("::ffff:10.0.0.1");
  EXPECT_TRUE(v4.is4());
  EXPECT_EQ(v4.bitLen(), 32);
  EXPECT_FALSE(v4.is4In6());
  EXPECT_TRUE(mapped.is6());
  EXPECT_EQ(mapped.bitLen(), 128);
  EXPECT_TRUE(mapped.is4In6());
  // Both hold the same 16 bytes; only the bit length, which takes part in the comparison, keeps
  // them apart.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.unmap(), v4);
  EXPECT_EQ(mapped.unmap().toString(), "10.0.0.1");
  EXPECT_EQ(v4.unmap(), v4);
  EXPECT_EQ(addr("fd00::1").unmap(), addr("fd00::1"));
  EXPECT_FALSE(addr("::a00:1").is4In6());
  // bytes16 of IPv4 is its mapped form.
  EXPECT_EQ(Addr::v6(v4.bytes16()), mapped);
  EXPECT_EQ(v4.bytes4(), (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(mapped.bytes4(), (std::array<uint8_t, 4>{10, 0, 0, 1}));
  // The first octet is the most significant byte: 10 is 0x0a, followed by 00, 00 and 01.
  EXPECT_EQ(v4.v4Uint(), 0x0a000001u);
  EXPECT_EQ(Addr::v4FromUint(0xc0a80101u).toString(), "192.168.1.1");
  EXPECT_EQ(Addr::v4({192, 168, 1, 1}), addr("192.168.1.1"));
  EXPECT_FALSE(Addr().valid());
  EXPECT_EQ(Addr().bitLen(), 0);
  EXPECT_EQ(Addr().toString(), "invalid IP");
}

TEST(Addr, NextAndPrev) {
  struct Case {
    const char* in;
    const char* next;
    const char* prev;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.2", "10.0.0.0"},
      {"10.0.0.255", "10.0.1.0", "10.0.0.254"},
      {"10.1.0.0", "10.1.0.1", "10.0.255.255"},
      {"255.255.255.255", "invalid IP", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", "invalid IP"},
      {"::", "::1", "invalid IP"},
      {"::ffff:255.255.255.255", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid IP", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addr(c.in).next().toString(), c.next) << c.in;
    EXPECT_EQ(addr(c.in).prev().toString(), c.prev) << c.in;
  }
  EXPECT_FALSE(Addr().next().valid());
}

TEST(Addr, OrdersByFamilyThenValue) {
  std::vector<Addr> v = {addr("fd00::1"),        addr("::1"),      addr("10.0.0.2"),     Addr(),
                         addr("::ffff:1.0.0.0"), addr("10.0.0.1"), addr("9.255.255.255")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> got;
  for (const auto& a : v) got.push_back(a.toString());
  EXPECT_EQ(got, (std::vector<std::string>{"invalid IP", "9.255.255.255", "10.0.0.1", "10.0.0.2", "::1",
                                           "::ffff:1.0.0.0", "fd00::1"}));
}

TEST(PrefixParse, AcceptsKeepingHostBits) {
  struct Case {
    const char* in;
    const char* out;
    const char* masked;
  };
  // Lengths that end inside a byte show the bit masking: for /9 the second byte keeps only its top
  // bit, so 255 becomes 128. A mapped prefix counts from the start of the 128 bits, so /104 is 96
  // plus 8 and keeps just the first IPv4 octet.
  const Case cases[] = {
      {"10.1.2.3/24", "10.1.2.3/24", "10.1.2.0/24"},
      {"10.255.255.255/9", "10.255.255.255/9", "10.128.0.0/9"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"10.0.0.1/32", "10.0.0.1/32", "10.0.0.1/32"},
      {"2001:DB8::1/48", "2001:db8::1/48", "2001:db8::/48"},
      {"fd00::1/128", "fd00::1/128", "fd00::1/128"},
      {"::/0", "::/0", "::/0"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->toString(), c.out) << c.in;
    EXPECT_EQ(p->masked().toString(), c.masked) << c.in;
  }
}

TEST(PrefixParse, Refuses) {
  // The upper limit follows the family as written: 33 is too long for an IPv4 address, while a
  // mapped one may go up to 128 and is refused at 129.
  const char* cases[] = {
      "",
      "10.0.0.1",  // no length
      "/24",
      "10.0.0.1/",
      "10.0.0.1/33",
      "10.0.0.1/033",  // leading zero
      "10.0.0.0/024",
      "10.0.0.0/00",
      "10.0.0.0/+24",  // sign
      "10.0.0.0/-1",
      "10.0.0.0/ 24",
      "10.0.0.0/24 ",
      " 10.0.0.0/24",
      "10.0.0.0/2a",
      "10.0.0.0/0x18",
      "10.0.0.0/1000",
      "10.0.0.0/8/8",
      "010.0.0.0/8",
      "::/129",
      "::ffff:10.0.0.0/129",
      "fe80::1%eth0/64",
      "fe80::/64%eth0",
      "[fd00::]/8",
      "default",
  };
  for (const char* c : cases) EXPECT_FALSE(Prefix::parse(c)) << '"' << c << '"';
}

TEST(PrefixParse, PrefixOrBareAddress) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"fd00::1", "fd00::1/128"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128"},
      {"10.1.2.3/24", "10.1.2.3/24"},
      {"10.1.2.3/", nullptr},
      {"10.1.2.3/033", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
      {"10.1.2", nullptr},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parsePrefixOrAddr(c.in);
    // Tested first because a null pointer must not reach the string comparison at the end of the
    // loop.
    if (!c.out) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->toString(), c.out);
  }
}

TEST(Prefix, MakeChecksLength) {
  EXPECT_TRUE(Prefix::make(addr("10.0.0.0"), 32));
  EXPECT_FALSE(Prefix::make(addr("10.0.0.0"), 33));
  EXPECT_FALSE(Prefix::make(addr("10.0.0.0"), -1));
  EXPECT_TRUE(Prefix::make(addr("::ffff:10.0.0.0"), 128));
  // The length 0 would equal the invalid address's own bit length, so it is the address that must
  // cause the refusal.
  EXPECT_FALSE(Prefix::make(Addr(), 0));
  EXPECT_EQ(Prefix().toString(), "invalid Prefix");
  EXPECT_FALSE(Prefix().masked().valid());
}

// The first 96 bits of a mapped prefix are the fixed ::ffff: part, so the IPv4 length is the
// length minus 96: 120 gives 24 and 96 gives 0. At 95 the prefix also spans addresses outside the
// mapped range, which no IPv4 prefix can express.
TEST(Prefix, UnmapsMappedPrefixesOfIPv4Width) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"::ffff:10.1.2.3/120", "10.1.2.3/24"},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      {"::ffff:10.0.0.1/128", "10.0.0.1/32"},
      {"::ffff:10.0.0.0/95", "::ffff:10.0.0.0/95"},  // wider than IPv4: stays IPv6
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"fd00::/8", "fd00::/8"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix(c.in).unmap().toString(), c.out) << c.in;
  // What a caller that counts a mapped text as IPv4 gets for its network.
  EXPECT_EQ(prefix("::ffff:10.8.0.9/120").unmap().masked().toString(), "10.8.0.0/24");
}

TEST(Prefix, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.1.2.3/24", "10.1.2.200", true},  // host bits of the prefix ignored
      {"10.1.2.3/24", "10.1.3.0", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},  // across families
      {"::/0", "10.0.0.1", false},
      {"::/0", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix(c.prefix).contains(addr(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  // An invalid value on either side gives false, even against a /0, which has no bits to compare.
  EXPECT_FALSE(Prefix().contains(addr("10.0.0.1")));
  EXPECT_FALSE(prefix("0.0.0.0/0").contains(Addr()));
}

TEST(Prefix, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"10.1.2.3/24", "10.1.2.200/32", true},
      {"10.1.2.3/24", "10.1.2.0/24", true},
      {"192.168.1.0/24", "192.168.1.128/25", true},
      {"192.168.1.0/25", "192.168.1.128/25", false},
      {"0.0.0.0/0", "203.0.113.9/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false},
      {"fd00::/8", "fd12::/16", true},
      {"fd00::/16", "fd01::/16", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix(c.a).overlaps(prefix(c.b)), c.want) << c.a << " " << c.b;
    // Swapped as well, since the result must not depend on which side has the shorter prefix.
    EXPECT_EQ(prefix(c.b).overlaps(prefix(c.a)), c.want) << c.b << " " << c.a;
  }
  EXPECT_FALSE(Prefix().overlaps(prefix("0.0.0.0/0")));
  EXPECT_FALSE(prefix("0.0.0.0/0").overlaps(Prefix()));
}

TEST(Prefix, RangeAndMask) {
  struct Case {
    const char* in;
    const char* first;
    const char* last;
    const char* mask;
  };
  const Case cases[] = {
      {"10.1.2.3/24", "10.1.2.0", "10.1.2.255", "255.255.255.0"},
      {"10.1.2.3/25", "10.1.2.0", "10.1.2.127", "255.255.255.128"},
      {"10.8.0.9/30", "10.8.0.8", "10.8.0.11", "255.255.255.252"},
      {"172.16.5.4/12", "172.16.0.0", "172.31.255.255", "255.240.0.0"},
      {"0.0.0.0/0", "0.0.0.0", "255.255.255.255", "0.0.0.0"},
      {"10.0.0.1/32", "10.0.0.1", "10.0.0.1", "255.255.255.255"},
      {"fd00::1/120", "fd00::", "fd00::ff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"},
      {"fd00::/64", "fd00::", "fd00::ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::"},
  };
  for (const auto& c : cases) {
    Prefix p = prefix(c.in);
    EXPECT_EQ(p.firstAddr().toString(), c.first) << c.in;
    EXPECT_EQ(p.lastAddr().toString(), c.last) << c.in;
    EXPECT_EQ(p.netmask().toString(), c.mask) << c.in;
  }
}

TEST(Prefix, SingleIPAndOrder) {
  EXPECT_TRUE(prefix("10.0.0.1/32").isSingleIP());
  EXPECT_FALSE(prefix("10.0.0.1/31").isSingleIP());
  EXPECT_TRUE(prefix("::1/128").isSingleIP());
  EXPECT_FALSE(Prefix().isSingleIP());
  EXPECT_EQ(prefix("10.1.2.3/24").masked(), prefix("10.1.2.0/24"));
  // Equality includes the host bits, so two spellings of one network differ until both are masked.
  EXPECT_NE(prefix("10.1.2.3/24"), prefix("10.1.2.0/24"));

  std::vector<Prefix> v = {prefix("fd00::/8"),    prefix("10.1.0.0/16"), prefix("::/0"),
                           prefix("10.0.0.0/16"), prefix("10.0.0.0/8"),  prefix("9.0.0.0/8")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> got;
  for (const auto& p : v) got.push_back(p.toString());
  EXPECT_EQ(got, (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "10.1.0.0/16", "::/0",
                                           "fd00::/8"}));
}

TEST(SplitHostPort, AsGoSplitsThem) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // Only the split is checked, not the parts: a zone, a host name, an empty host and the port
  // "port" all pass. An IPv6 address without brackets is refused even with a port, since
  // "2001:db8::1:51820" could also be read as an address alone.
  const Case cases[] = {
      {"203.0.113.10:51820", true, "203.0.113.10", "51820"},
      {"vpn.example.com:443", true, "vpn.example.com", "443"},
      {"[2001:db8::1]:51820", true, "2001:db8::1", "51820"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"host:port", true, "host", "port"},
      {"host", false, "", ""},
      {"", false, "", ""},
      {"2001:db8::1", false, "", ""},
      {"2001:db8::1:51820", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"[2001:db8::1]51820", false, "", ""},
      {"[2001:db8::1]:1:2", false, "", ""},
      {"[host:80", false, "", ""},
      {"ho]st:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"[a]:8]0", false, "", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the rows expecting an empty host or port fail if the function
    // leaves the string untouched.
    std::string host = "unset", port = "unset";
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    // The contents of host and port after a refusal are left open; callers should not rely on
    // them.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace common
