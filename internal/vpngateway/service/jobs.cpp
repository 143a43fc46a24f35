// The backup and update actions as the service runs them: each job's control
// over the service's paths and command runner. The dispatcher's table tests
// their capability first.
#include <string>
#include <utility>
#include <vector>

#include "vpngateway/backup/backup.h"
#include "vpngateway/backup/update.h"
#include "vpngateway/job_unit.h"
#include "vpngateway/service/action_families.h"

namespace vpngateway {

void JobActions::setBuildInfo(std::string version, std::string source) {
  buildVersion_ = std::move(version);
  buildSource_ = std::move(source);
}

UpdateControl JobActions::updateControl() {
  return UpdateControl(
      updateStatusPath_,
      [this](const common::Context& c, const std::string& program, const std::vector<std::string>& args) {
        core_.runtimeCommand(c, program, args);
      },
      [this](const common::Context& c, const std::string& unit) {
        return jobUnitRunning(c, core_.runner(), unit);
      });
}

common::json::Value JobActions::updateStatus(const common::Context& ctx, const RuntimeEnvelope&) {
  return common::json::toValue(updateControl().updateStatus(ctx));
}

common::json::Value JobActions::updateCheck(const common::Context& ctx, const RuntimeEnvelope&) {
  // The dispatcher holds the mutex alone; the wait for the unit lets it go.
  // The analysis cannot follow a lock let go for a scope and taken back.
  return common::json::toValue(updateControl().startUpdateCheck(
      ctx, [this](const std::function<void()>& wait) ZUND_NO_THREAD_SAFETY_ANALYSIS {
        common::WriterUnlock unlock(core_.mu());
        wait();
      }));
}

common::json::Value JobActions::updateInstall(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  return common::json::toValue(updateControl().startUpdate(
      ctx, envelope.mutation.confirm, [this, &ctx] { return backupControl().restoreInProgress(ctx); }));
}

BackupControl JobActions::backupControl() {
  BackupControl::Deps deps;
  deps.paths = backupPaths_;
  deps.version = buildVersion_;
  deps.source = buildSource_;
  deps.command = [this](const common::Context& c, const std::string& program,
                        const std::vector<std::string>& args) { core_.runtimeCommand(c, program, args); };
  deps.restoreUnitRunning = [this](const common::Context& c) {
    return jobUnitRunning(c, core_.runner(), kRestoreUnit);
  };
  deps.updateRunning = [this](const common::Context& c) {
    try {
      return updateControl().updateStatus(c).running;
    } catch (const std::exception&) {
      return false;  // an unreadable update status does not hold a restore back
    }
  };
  return BackupControl(std::move(deps));
}

common::json::Value JobActions::backupCreate(const common::Context&, const RuntimeEnvelope&) {
  return backupControl().backupCreate();
}

common::json::Value JobActions::backupStatus(const common::Context& ctx, const RuntimeEnvelope&) {
  return backupControl().restoreStatus(ctx);
}

common::json::Value JobActions::backupValidate(const common::Context&, const RuntimeEnvelope&) {
  return backupControl().backupValidate();
}

common::json::Value JobActions::backupRestore(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  return backupControl().backupRestore(ctx, envelope.mutation.confirm);
}

}  // namespace vpngateway
