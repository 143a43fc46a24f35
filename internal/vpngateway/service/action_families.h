// The action families over the service's core. Each member that answers an
// action is called by the dispatcher (actions/operation.cpp) after the
// checks of its table entry, under mu alone.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/host_paths.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "vpngateway/backup/backup.h"
#include "vpngateway/backup/update.h"
#include "vpngateway/service/action_core.h"
#include "vpngateway/service/api.h"

namespace vpngateway {

// actions/server.cpp: the manager changes the server, the runtime state
// records what the gateway adds.
class ServerActions {
 public:
  explicit ServerActions(ActionCore& core) : core_(core) {}

  common::json::Value preview(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value create(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value update(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value toggle(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value restart(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value remove(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());

  // The record a preview, create or update acts on: the request with owner,
  // enabled, clients, internet access and isolation the gateway's. A change
  // keeps the stored name and transport (VPN_IDENTITY_IMMUTABLE).
  RuntimeServer serverCandidate(const RuntimeEnvelope& envelope, bool change) const
      ZUND_REQUIRES_SHARED(core_.mu());

 private:
  // The update's changes, from the guard to the save, inside its journal entry.
  common::json::Value updateServer(const common::Context& ctx, const RuntimeServer& old,
                                   RuntimeServer candidate) ZUND_REQUIRES(core_.mu());
  // The server to remove by name alone: one whose manager record or client
  // list does not read, or one the manager holds without a runtime record.
  // One whose only fault is its plans is an ordinary server.
  std::optional<vpn::ServerRef> brokenServer(const std::string& id,
                                             const std::optional<RuntimeServer>& stored)
      ZUND_REQUIRES(core_.mu());

  ActionCore& core_;
};

// actions/client.cpp: the manager issues, revokes and exports the client,
// the runtime state keeps its policy override.
class ClientActions {
 public:
  explicit ClientActions(ActionCore& core) : core_(core) {}

  common::json::Value create(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value policy(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value remove(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value exportProfile(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());

 private:
  // The egress name the compiler sees for the server's configured uplink.
  std::string egressName(const RuntimeServer& server) const ZUND_REQUIRES_SHARED(core_.mu());
  // The client's plan from the current catalog, the server's defaults and
  // the override; only the revision, defaults, override and egress are set.
  policy::PolicyPlan compileClient(const RuntimeServer& server, const ClientPolicyOverride& override) const
      ZUND_REQUIRES_SHARED(core_.mu());
  // Stores the changed server record and reconciles; on failure the stored
  // record comes back, `undo` runs and the deny guard goes in. A change that
  // only removes (`removal`) stands when its pass ended at a client
  // firewall refused as too large: it only made that table smaller, and the
  // table in force stays.
  common::json::Value commit(const common::Context& ctx, const std::string& serverId, RuntimeServer next,
                             const std::function<void()>& undo, bool removal = false)
      ZUND_REQUIRES(core_.mu());

  ActionCore& core_;
};

// actions/uplink.cpp: the stored ways out of the gateway and the client
// tunnels behind them.
class UplinkActions {
 public:
  explicit UplinkActions(ActionCore& core) : core_(core) {}

  common::json::Value create(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value update(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value toggle(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value remove(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());

 private:
  // uplink-create and uplink-update.
  common::json::Value change(const common::Context& ctx, const RuntimeEnvelope& envelope, bool update)
      ZUND_REQUIRES(core_.mu());
  // A tunnel uplink: its import parsed, checked against the client
  // networks, written without DNS lines, created or updated.
  void prepareTunnel(const common::Context& ctx, const vpn::Input& requested,
                     const std::optional<RuntimeUplink>& old, RuntimeUplink& next) ZUND_REQUIRES(core_.mu());

  ActionCore& core_;
};

// actions/operation.cpp: the route actions over the static routes; the
// dispatcher has found the store open.
class RouteActions {
 public:
  explicit RouteActions(ActionCore& core) : core_(core) {}

  common::json::Value status(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value save(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value remove(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value confirm(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value rollback(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value unknown(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());

 private:
  // What the route actions ask of the service: its full reconcile.
  RouteServices services() ZUND_REQUIRES(core_.mu());

  ActionCore& core_;
};

// service/jobs.cpp: the update actions (over the updater's status file and
// its units) and the backup actions (over the backup paths).
class JobActions {
 public:
  explicit JobActions(ActionCore& core) : core_(core) {}

  common::json::Value updateStatus(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value updateCheck(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value updateInstall(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value backupCreate(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value backupStatus(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value backupValidate(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());
  common::json::Value backupRestore(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(core_.mu());

  void setBuildInfo(std::string version, std::string source);
  std::string& updateStatusPath() { return updateStatusPath_; }
  // The backup actions' trees, archives and the restore tool's status file.
  BackupPaths& backupPaths() { return backupPaths_; }

 private:
  // The update control over updateStatusPath and runtimeCommand.
  UpdateControl updateControl();
  // The backup control over backupPaths and runtimeCommand.
  BackupControl backupControl();

  ActionCore& core_;
  std::string updateStatusPath_ = common::host::kUpdateStatusPath;
  BackupPaths backupPaths_;
  std::string buildVersion_;
  std::string buildSource_;
};

}  // namespace vpngateway
