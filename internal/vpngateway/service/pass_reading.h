// What a network pass builds its plans and client firewall from, as this
// pass read it: the catalogs, the runtime state, every server's client list,
// the servers and their listeners. A pass whose reading equals the last
// one's gives the same plans and table, so it need not compile or render
// them again; nothing read from the kernel or the disk is kept for a later
// pass, only what the last pass read, to compare with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "policy/policy_plan.h"
#include "vpngateway/reconcile/firewall.h"

namespace vpngateway {

struct PassReading {
  // One server's client list, or why it could not be read.
  struct Listed {
    std::vector<policy::ServerClientSource::Client> clients;
    std::string failure;
    bool operator==(const Listed&) const = default;
  };

  policy::LoadedPolicy policy;
  policy::PlanState state;
  std::map<std::string, Listed> lists;  // by server key
  std::vector<std::string> ids;
  std::vector<ListenPort> listeners;

  bool operator==(const PassReading&) const = default;
};

// Reads what the plans and the table of this pass are made of; nothing when
// the catalogs do not read (the plans then meet that failure themselves).
// The state moves into the reading; it stays with the caller only when
// nothing was read. At thousands of clients a copy of it costs the pass
// more than the comparison with the last reading.
std::optional<PassReading> readPass(const policy::PolicySource& source, policy::PlanState& state,
                                    policy::ServerClientSource& clients, std::vector<std::string> ids,
                                    std::vector<ListenPort> listeners);

// The client lists of a reading, each read once: answers as the manager did.
class ReadClients : public policy::ServerClientSource {
 public:
  explicit ReadClients(const PassReading& reading) : reading_(reading) {}
  std::vector<Client> ServerClients(const std::string& transport, const std::string& name) override;

 private:
  const PassReading& reading_;
};

}  // namespace vpngateway
