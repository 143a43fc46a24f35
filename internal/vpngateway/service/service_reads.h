// What the service's readers reach: its mutex, and under it held shared at
// least the state, the manager's reads, the access checks and what the last
// network pass found. RuntimeService provides it; the status view reads
// through it, and the changes' core (ActionCore) adds to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "common/thread_annotations.h"
#include "policy/policy_plan.h"
#include "vpngateway/service/api.h"
#include "vpngateway/service/interfaces.h"
#include "vpngateway/service/state.h"
#include "vpngateway/service/vpn_manager.h"

namespace vpngateway {

class ServiceReads {
 public:
  // Held alone by every action; the families' members say so. Shared by
  // the status view.
  common::SharedMutex& mu() ZUND_RETURN_CAPABILITY(mu_) { return mu_; }

  // The state for readers, whom the shared lock is enough for.
  virtual const RuntimeState& readState() const ZUND_REQUIRES_SHARED(mu_) = 0;
  // The manager, for reads that change nothing.
  virtual RuntimeManager& readManager() const ZUND_REQUIRES_SHARED(mu_) = 0;
  // The host's interfaces.
  virtual std::vector<RuntimeInterface> hostInterfaces() const = 0;
  // Allows of the envelope's access on a stored server (or none); false for
  // a server id that names no stored server, whatever the access.
  virtual bool permitted(const std::string& capability, const std::string& serverId,
                         const RuntimeEnvelope& envelope) const ZUND_REQUIRES_SHARED(mu_) = 0;
  // The envelope after the simple-mode filter, once its actor and access
  // passed (FORBIDDEN otherwise).
  virtual RuntimeEnvelope admitted(const RuntimeEnvelope& received) const ZUND_REQUIRES_SHARED(mu_) = 0;
  // The server's failover choice when it is still one of its uplinks, else
  // its primary; "" for an unknown server.
  virtual std::string selectedUplink(const std::string& serverId) const ZUND_REQUIRES_SHARED(mu_) = 0;
  // The servers the last pass denied because their own part of the plans failed.
  virtual const policy::PlanFaults& planFaults() const ZUND_REQUIRES_SHARED(mu_) = 0;
  // Why the last render of the client firewall was refused, until one passes.
  virtual const std::optional<common::Error>& firewallRefusal() const ZUND_REQUIRES_SHARED(mu_) = 0;

 protected:
  ServiceReads() = default;
  ~ServiceReads() = default;
  ServiceReads(const ServiceReads&) = delete;
  ServiceReads& operator=(const ServiceReads&) = delete;

  // The service mutex: held alone by every change, pass and health check;
  // shared by the status view.
  common::SharedMutex mu_;
};

}  // namespace vpngateway
