// Client tunnel helpers for the unit tests on top of the manager fixture:
// valid configurations, stored records and files in the source directories.
#pragma once

#include <string>

#include "vpn/fixture_test.h"
#include "vpn/tunnel/config.h"
#include "vpn/tunnel/inventory.h"

namespace vpn::testing {

// The two keys come from separate, newly generated pairs, so two calls never give the same text;
// keep the result if a test needs it twice. The extra text lands in the [Interface] section,
// before [Peer].
inline std::string wgText(const std::string& endpoint = "198.51.100.7:51820",
                          const std::string& allowed = "10.60.0.0/24",
                          const std::string& address = "10.60.0.2/32",
                          const std::string& extraInterface = "") {
  return "[Interface]\nPrivateKey = " + generateWGKeypair().first + "\nAddress = " + address + "\n" +
         extraInterface + "\n[Peer]\nPublicKey = " + generateWGKeypair().second +
         "\nAllowedIPs = " + allowed + "\nEndpoint = " + endpoint + "\n";
}

class TunnelTest : public ManagerTest {
 protected:
  // The canonical configuration the import gives for the text.
  static std::string canonical(const std::string& name, const std::string& transport,
                               const std::string& text) {
    // Goes through the real parser, so stored records hold the same form of configuration that an
    // import leaves.
    Input in;
    in.name = name;
    in.transport = transport;
    in.method = "text";
    in.config_text = text;
    return ParseInput(in).config;
  }

  // Writes the record straight to its file, with no ip or systemctl command. A second call with
  // the same transport and name overwrites the first; another transport gives a separate record.
  // The returned copy does not follow later changes on disk.
  Record storeRecord(const std::string& name, const std::string& text, bool enabled = false,
                     bool routeAll = false, const std::string& transport = "wireguard") {
    Record rec;
    rec.schema = 1;
    rec.name = name;
    rec.transport = transport;
    rec.method = "text";
    rec.config = canonical(name, transport, text);
    rec.enabled = enabled;
    rec.created_at = rec.updated_at = "2026-12-15T05:27:25.5Z";
    rec.route_all_traffic = routeAll;
    statefile::Write(tunnels().recordPath(transport, name), rec);
    return rec;
  }

  std::string writeConf(const std::string& name, const std::string& text, mode_t mode = 0600,
                        const std::string& dir = "") {
    // An empty directory stands for "wireguard" under the test root.
    const std::string path = (dir.empty() ? root + "/wireguard" : dir) + "/" + name;
    testsupport::writeFile(path, text, mode);
    return path;
  }

  void expectDown(const std::string& unit, const std::string& active = "inactive",
                  const std::string& enabled = "disabled") {
    // systemctl prints the state and also exits non-zero for a unit that is not active or not
    // enabled, so each expectation sets both the output and a failure.
    runner->expect("systemctl", {"is-active", unit}).output(active + "\n").fails(3);
    runner->expect("systemctl", {"is-enabled", unit}).output(enabled + "\n").fails(1);
  }

  common::Context ctx = common::Context::background();
};

}  // namespace vpn::testing
