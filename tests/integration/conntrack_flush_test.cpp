// The in-process connection flush against the kernel's real conntrack table:
// entries are inserted with `conntrack -I`, then dropped by source in one pass.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/netaddr.h"
#include "support/ns.h"
#include "vpngateway/reconcile/conntrack.h"

namespace {

using common::Addr;
using testsupport::mustRun;
using vpngateway::dropConnectionsFrom;

void insert(const std::string& from, const std::string& to, const std::string& protocol, int sourcePort) {
  std::vector<std::string> argv = {"conntrack", "-I", "-s",     from,      "-d",
                                   to,          "-p", protocol, "--sport", std::to_string(sourcePort),
                                   "--dport",   "53", "-t",     "300"};
  if (protocol == "tcp") argv.insert(argv.end(), {"--state", "ESTABLISHED"});
  mustRun(argv);
}

// `conntrack -L` lines, without the trailing summary on stderr.
std::vector<std::string> listed() {
  std::vector<std::string> lines;
  const std::string out = testsupport::run({"conntrack", "-L", "-o", "extended"}).output;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    if (line.find("src=") != std::string::npos) lines.push_back(line);
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

bool hasEntryFrom(const std::string& source) {
  for (const std::string& line : listed()) {
    if (line.find("src=" + source + " ") != std::string::npos &&
        line.find("src=" + source + " ") < line.find("[UNREPLIED]")) {
      return true;
    }
  }
  return false;
}

TEST(DropConnectionsFrom, OnlyEntriesWhoseOriginalSourceIsNamed) {
  // Many entries of the named clients, so the dump spans several messages.
  for (int port = 1000; port < 1150; ++port) insert("10.8.0.2", "192.168.10.2", "udp", port);
  insert("10.8.0.3", "192.168.10.2", "tcp", 2000);
  insert("10.8.0.4", "192.168.10.2", "udp", 3000);  // not named
  insert("192.168.10.2", "10.8.0.2", "udp", 4000);  // the client is only the target
  ASSERT_EQ(listed().size(), 153u);

  EXPECT_EQ(
      dropConnectionsFrom({*Addr::parse("10.8.0.2"), *Addr::parse("10.8.0.3"), *Addr::parse("10.8.0.9")}),
      151u);
  EXPECT_FALSE(hasEntryFrom("10.8.0.2"));
  EXPECT_FALSE(hasEntryFrom("10.8.0.3"));
  EXPECT_TRUE(hasEntryFrom("10.8.0.4"));
  EXPECT_TRUE(hasEntryFrom("192.168.10.2"));
  // Nothing left to drop is no failure; no address, no netlink at all.
  EXPECT_EQ(dropConnectionsFrom({*Addr::parse("10.8.0.2")}), 0u);
  EXPECT_EQ(dropConnectionsFrom({}), 0u);
  EXPECT_EQ(listed().size(), 2u);
}

}  // namespace
