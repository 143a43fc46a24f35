#include "vpngateway/restore_status.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include "common/file_access.h"
#include "common/file_lock.h"
#include "common/path.h"
#include "vpngateway/codes.h"
#include "zundrestore/swap_journal.h"

namespace vpngateway {

namespace {

// The defaults, keys in byte order like every value this module returns.
common::json::Value defaultState(const char* phase) {
  common::json::Value v = common::json::Value::object();
  v["phase"] = phase;
  v["schema"] = 1;
  return v;
}

common::json::Value invalidState() {
  common::json::Value v = common::json::Value::object();
  v["error"] = kRestoreStatusInvalid;
  v["phase"] = "failed";
  v["schema"] = 1;
  return v;
}

// The value as a general decoder hands it on: object keys in byte order,
// every number a double.
common::json::Value generalValue(const common::json::Value& v) {
  if (v.is_object()) {
    std::map<std::string, const common::json::Value*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    common::json::Value out = common::json::Value::object();
    for (const auto& [key, value] : sorted) out[key] = generalValue(*value);
    return out;
  }
  if (v.is_array()) {
    common::json::Value out = common::json::Value::array();
    for (const auto& e : v) out.push_back(generalValue(e));
    return out;
  }
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::range_error("number out of range");
    return d;
  }
  return v;
}

}  // namespace

common::json::Value restoreState(const std::string& path) {
  // Not following a link and not blocking on a pipe: nothing put in the
  // file's place can hang the daemon or show it another file.
  const common::FileRead r = common::readCheckedFile(path, {.maxBytes = kRestoreStatusLimit});
  if (r.missing()) return defaultState("idle");
  if (!r.ok()) return invalidState();
  try {
    return generalValue(common::json::parseOne(r.data));
  } catch (const std::exception&) {
    return invalidState();
  }
}

bool RestoreLiveness::running() const {
  if (common::probeFileLock(lockPath, locksTable) != common::LockState::kFree) return true;
  return unitRunning && unitRunning();
}

common::json::Value liveRestoreState(const std::string& statusPath, const RestoreLiveness& live) {
  common::json::Value state = restoreState(statusPath);
  if (!restoreRunning(state) || live.running()) return state;
  // A run that ended just now wrote its final status before it let go of
  // the lock: read again, so its end is not taken for a death.
  state = restoreState(statusPath);
  if (!restoreRunning(state)) return state;
  state["phase"] = "failed";
  state["error"] = kRestoreInterrupted;
  return generalValue(state);  // keys in byte order again
}

bool restoreRunning(const common::json::Value& state) {
  if (!state.is_object()) return false;
  auto it = state.find("phase");
  return it != state.end() && it->is_string() && it->get<std::string>() == "running";
}

bool restoreSwapInterrupted(const std::string& restoreDir, const std::string& locksTable) {
  if (!zundrestore::swapUnfinished(common::joinPath({restoreDir, kRestoreJournalName}))) return false;
  return common::probeFileLock(common::joinPath({restoreDir, "lock"}), locksTable) !=
         common::LockState::kHeld;
}

}  // namespace vpngateway
