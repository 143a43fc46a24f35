/*
 * Gathers a pass's inputs into one comparable value, then replays its client lists to the plans,
 * where a listing that failed throws again with the same text.
 */
#include "vpngateway/service/pass_reading.h"

#include "common/error.h"
#include "common/undo.h"
#include "vpngateway/codes.h"

namespace vpngateway {

std::optional<PassReading> readPass(const policy::PolicySource& source, policy::PlanState& state,
                                    policy::ServerClientSource& clients, std::vector<std::string> ids,
                                    std::vector<ListenPort> listeners) {
  PassReading reading;
  // The catalogs load before the state is moved, so a failure here returns with the caller's state
  // intact.
  if (!common::succeeds([&] { reading.policy = policy::policy(source); })) return std::nullopt;
  reading.state = std::move(state);
  for (const auto& [key, server] : reading.state.servers) {
    PassReading::Listed& listed = reading.lists[key];
    // One server's failed listing is kept as text, so the other servers are still listed and a
    // repeated failure compares equal.
    try {
      listed.clients = clients.ServerClients(server.transport, key);
    } catch (const std::exception& e) {
      listed.failure = e.what();
    }
  }
  reading.ids = std::move(ids);
  reading.listeners = std::move(listeners);
  return reading;
}

std::vector<policy::ServerClientSource::Client> ReadClients::ServerClients(const std::string&,
                                                                           const std::string& name) {
  auto it = reading_.lists.find(name);
  // The name was not among the state's servers when they were listed.
  if (it == reading_.lists.end()) throw common::Error(kVpnServerNotFound);
  if (!it->second.failure.empty()) throw common::Error(it->second.failure);
  return it->second.clients;
}

}  // namespace vpngateway
