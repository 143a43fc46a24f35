// A scripted stand-in for one server's unit and interface behind the fake
// runner: it answers the runtime probe (systemctl is-active / is-enabled,
// the interface's presence, its control socket or `awg show dump`) from its
// state, and enable, disable, start, stop and restart change that state
// unless a verb is made to fail. The firewall and the live sync answer
// success. Every call is recorded by the runner.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/path.h"
#include "support/fake_runner.h"
#include "vpn/fixture_test.h"
#include "vpn/server/wg_socket_fake_test.h"

namespace vpn::testing {

class UnitModel {
 public:
  UnitModel(testsupport::FakeRunner& runner, Manager& m, const ServerRecord& rec)
      : unit_(serverUnit(rec)),
        name_(rec.input.name),
        port_(rec.input.listen_port),
        publicKey_(m.serversForTest().loadPeerServerKeys(rec).second) {
    runner.otherwise([this](const testsupport::Call& c) { return answer(c); });
    m.settingsForTest().interfacePresent = [this](const std::string& name) {
      return active && name == name_;
    };
    if (rec.input.transport == "wireguard") {
      privateKey_ = m.serversForTest().loadPeerServerKeys(rec).first;
      socket_ = std::make_unique<FakeWgSocket>(
          common::joinPath({m.settingsForTest().wireguardSocketDir, name_ + ".sock"}),
          [this](const std::string&) { return uapi(); });
    }
  }

  bool active = false;
  bool enabled = false;
  // start and restart succeed but leave the unit inactive.
  bool neverActive = false;
  // "start", "restart", "enable", ... of systemctl; also "syncconf", and
  // "dump" for any read of the interface.
  std::set<std::string> failing;
  // The same, for their next call only.
  std::set<std::string> failingOnce;
  // What the interface holds, as `wg show <name> dump` prints it (the
  // control socket answers the same); empty means the server's head line only.
  std::string liveDump;
  // Computes liveDump at each successful `wg syncconf`.
  std::function<std::string()> onSync;
  // The port the interface reports; 0 for the record's.
  int reportedPort = 0;
  // Reads of the interface answered, through its socket or its dump.
  int interfaceReads = 0;

  static bool isProbe(const testsupport::Call& c) {
    return c.program == "systemctl" && !c.args.empty() &&
           (c.args[0] == "is-active" || c.args[0] == "is-enabled");
  }

 private:
  static common::CommandResult ok(std::string out = "") { return testsupport::exitedWith(0, std::move(out)); }
  static common::CommandResult failed(std::string out = "") {
    return testsupport::exitedWith(1, std::move(out));
  }

  std::optional<common::CommandResult> answer(const testsupport::Call& c) {
    const auto& a = c.args;
    if (c.program == "systemctl" && !a.empty()) {
      const std::string& verb = a[0];
      if (verb == "is-active") return perUnit(a, active, "active\n", "inactive\n");
      if (verb == "is-enabled") return perUnit(a, enabled, "enabled\n", "disabled\n");
      if (a.back() != unit_) return std::nullopt;
      if (failing.contains(verb) || failingOnce.erase(verb) > 0) return failed("Job failed.\n");
      const bool now = a.size() == 3 && a[1] == "--now";
      if (verb == "enable") {
        enabled = true;
        if (now) active = !neverActive;
      } else if (verb == "disable") {
        enabled = false;
        if (now) active = false;
      } else if (verb == "start" || verb == "restart") {
        active = !neverActive;
      } else if (verb == "stop") {
        active = false;
      } else if (verb != "reset-failed") {
        return std::nullopt;
      }
      return ok();
    }
    if ((c.program == "wg" || c.program == "awg") && a.size() == 3 && a[0] == "show" && a[1] == name_ &&
        a[2] == "dump") {
      if (!active || failing.contains("dump")) return failed();
      ++interfaceReads;
      return ok(dump());
    }
    if (c.program == "wg-quick" && a.size() == 2 && a[0] == "strip") return ok("[Interface]\n");
    if (c.program == "wg" && !a.empty() && a[0] == "syncconf") {
      if (failing.contains("syncconf") || failingOnce.erase("syncconf") > 0) return failed();
      if (onSync) liveDump = onSync();
      return ok();
    }
    if (c.program == "nft") return ok("table inet brenix_vpn {\n}\n");
    if (c.program == "iptables-legacy") return failed();
    return std::nullopt;
  }

  // One line per unit asked, each in the same state.
  static common::CommandResult perUnit(const std::vector<std::string>& args, bool yes, const std::string& on,
                                       const std::string& off) {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) out += yes ? on : off;
    return yes ? ok(out) : failed(out);
  }

  std::string dump() const {
    const int port = reportedPort != 0 ? reportedPort : port_;
    if (liveDump.empty()) return "priv\t" + publicKey_ + "\t" + std::to_string(port) + "\toff\n";
    return liveDump;
  }

  std::optional<std::string> uapi() {
    if (!active || failing.contains("dump")) return std::nullopt;
    ++interfaceReads;
    auto device = parseWGDump(dump());
    if (!device) return "errno=22\n\n";
    if (reportedPort != 0) device->listenPort = reportedPort;
    return uapiAnswer(privateKey_, *device);
  }

  std::string unit_;
  std::string name_;
  int port_;
  std::string publicKey_;
  std::string privateKey_;
  std::unique_ptr<FakeWgSocket> socket_;
};

}  // namespace vpn::testing
