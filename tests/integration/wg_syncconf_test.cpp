// The in-process sync text against the real `wg-quick strip`: byte for byte
// on the manager's own server configurations and on a table of edge cases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/command.h"
#include "common/error.h"
#include "support/tempdir.h"
#include "vpn/server/server.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/server_syncconf.h"

namespace {

// The script's output for the text, run in the C locale so that only ASCII
// counts as space, as in the daemon's service environment.
std::string scriptStrip(const testsupport::TempDir& dir, const std::string& text) {
  // wg-quick takes the interface name from the file name, so it has to be a valid one ending in
  // .conf. Mode 0600 matters beyond the keys: for a world-accessible file the script prints a
  // warning, and the check for empty error output below would fail.
  const auto path = dir.write("wgs0.conf", text, 0600);
  common::ExecRunner runner({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"});
  // Standard error is kept apart, so a message from the script cannot slip into the bytes that are
  // compared.
  auto r = runner.RunStdout(common::Context::background(), "wg-quick", {"strip", path.string()});
  // Not fatal: the output is still returned and compared, so a failing script shows up together
  // with the case it failed on.
  EXPECT_TRUE(r.ok()) << r.output << r.errorOutput;
  EXPECT_EQ(r.errorOutput, "");
  return r.output;
}

vpn::ServerRecord wireguardServer(int port) {
  vpn::ServerRecord rec;
  rec.input.transport = "wireguard";
  rec.input.name = "wgs0";
  rec.input.server_address = "10.77.0.1/24";
  rec.input.listen_port = port;
  return rec;
}

// Expected text is not written down anywhere; the script's answer for the same input is the
// expectation. That needs wg-quick installed where the test runs.
TEST(SyncConf, SameBytesAsTheScriptOnTheManagersConfigurations) {
  testsupport::TempDir dir;
  const std::string priv = vpn::generateWGKeypair().first;
  std::vector<vpn::PeerSection> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back({"client-" + std::to_string(i), vpn::generateWGKeypair().second, vpn::generatePSK(),
                     "10.77.0." + std::to_string(i + 2) + "/32"});
  }
  // No peer, one peer and three peers, so the text is compared without any [Peer] section, with
  // one, and with several in a row.
  const std::vector<std::vector<vpn::PeerSection>> lists = {{}, {peers.front()}, peers};
  for (const auto& list : lists) {
    const std::string text = vpn::peerServerConfig(wireguardServer(51820), priv, "", list);
    EXPECT_EQ(vpn::syncConfText(text), scriptStrip(dir, text)) << list.size() << " peers";
  }
}

// Each case holds only an input and the reason for it, so a new one needs no expected output. For
// "no final newline", for example, Address is a wg-quick key and goes, while ListenPort belongs to
// wg and stays.
TEST(SyncConf, SameBytesAsTheScriptOnEdgeCases) {
  testsupport::TempDir dir;
  struct Edge {
    const char* why;
    std::string text;
  };
  // In the non-ASCII case the literal is split after \x90, because a hex escape runs on through
  // following hex digits and would swallow the first d of "ddress". Elsewhere too, adjacent
  // literals form one text without a separator, so each line needs its own \n.
  const std::vector<Edge> cases = {
      {"empty file", ""},
      {"no final newline", "[Interface]\nAddress = 10.0.0.1/24\nListenPort = 1"},
      {"blank lines kept, white space left at the end dropped", "\n\n[Interface]\n\n\nListenPort = 1\n\n\t "},
      {"a lone carriage return at the end is a line", "[Interface]\n\r"},
      {"every wg-quick key in any case",
       "[Interface]\nAddress=1\nmtu = 1\nDNS = 1\nTABLE = off\nPreUp = a\npredown = b\n"
       "PostUp = c\nPostDown = d\nSaveConfig = true\nFwMark = 3\nListenPort = 2\n"},
      {"section names in any case", "[INTERFACE]\nADDRESS = 1\n[interface]\naddress = 2\nx = 3\n"},
      {"the same keys in peer and other sections stay",
       "[Peer]\nAddress = 1\nDNS = 2\nTable = 3\nPostUp = x\n[Foo]\nMTU = 1\n"},
      {"keys before any section stay", "Address = 1\nListenPort = 2\n"},
      {"blanks around lines trimmed, inside kept", "[Interface]\n\tAddress\t=\t1\n  ListenPort  =  2  \n"},
      {"other control spaces kept in the line", "[Interface]\n\vListenPort = 2\v\n\rPort = 3\n"},
      {"other control spaces still match keys and sections",
       "[Peer]\n\v[Interface]\r\n\rAddress = 1\nMTU\v= 2\nDNS \f\n"},
      {"carriage returns of a DOS file", "[Interface]\r\nAddress = 1\r\nListenPort = 2\r\n"},
      {"comments kept, commented keys too", "[Interface]\n# Address = 3\n  #MTU = 1\n#\n"},
      {"a comment after a key", "[Interface]\nAddress = 1 # c\nListenPort = 2    # note   \n"},
      {"a comment inside the key", "[Interface]\nAddr#ess = 1\nAddress# = 1\n"},
      {"a header with a comment", "[Peer]\n[Interface]   # c\nAddress = 1\n#[Peer]\nMTU = 1\n"},
      {"odd headers switch sections without being [Interface]",
       "[Interface]\n[Interface] x\nAddress = 1\n[Interface]\n[ Interface ]\nAddress = 2\n"
       "[Interface]\n[Interface\nAddress = 3\n[Interface]\n[]\nAddress = 4\n[Interface]\n[\nMTU = 5\n"},
      {"brackets inside a line are no header", "[Interface]\nx[Peer]\nAddress = 1\n"},
      {"keys without value, value without key",
       "[Interface]\nAddress\nsomething\n= x\n=Address\nAddress == 1\nAddress=\n"},
      {"spaces inside a key make another key", "[Interface]\nAdd ress = 1\nAdd\tress = 2\nSave Config = 3\n"},
      {"shell characters are only text",
       "[Interface]\nListenPort = $(echo hi)\nPrivateKey = `x` * ? \\\nPostUp = a\\\nMTU = 1\n"},
      {"non-ASCII bytes",
       "[Interface]\n# \xd0\xbf\xd1\x80\xd0\xb8\n\xd0\x90"
       "ddress = 1\nAddress\xc2\xa0= 1\n"},
      {"two interface sections", "[Interface]\nAddress = 1\n[Peer]\nA=1\n[Interface]\nMTU = 2\nB=3\n"},
      {"a long line", "[Interface]\nListenPort = " + std::string(5000, '9') + "\n"},
  };
  // The expectation is not fatal, so one run reports every case that differs, each with its
  // reason.
  for (const auto& c : cases) {
    EXPECT_EQ(vpn::syncConfText(c.text), scriptStrip(dir, c.text)) << c.why;
  }
}

}  // namespace
