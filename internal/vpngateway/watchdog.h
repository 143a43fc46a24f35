// The watchdog mode (-health-watch): a process of its own that keeps the
// daemon's and the web server's units running. It starts an enabled unit
// that is not active, and restarts an enabled unit whose service failed its
// probe three times in a row. It builds no runtime service and touches no
// state file, and it leaves both units alone while a restore swaps the
// state trees. A restore that died in the middle of its swaps left the
// trees half old and half new: the watchdog then starts the restore unit,
// whose run repairs them and starts the services itself, and starts nothing
// else until the repair has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/command.h"
#include "common/context.h"
#include "common/host_paths.h"

namespace vpngateway {

inline constexpr const char* kDaemonUnit = "zund-vpn-runtimed.service";
inline constexpr const char* kWebUnit = "zund-vpn-server.service";
inline constexpr const char* kRestoreRepairUnit = "zund-vpn-restore.service";
// Probe failures in a row that restart a unit.
inline constexpr int kHealthFailureLimit = 3;
// How long after its unit became active the daemon may still be without its
// socket: its start-up work has 90 s, and it builds its service before that.
inline constexpr std::chrono::seconds kDaemonSocketWait{120};
// The web server's listener when its unit's command line names none.
inline constexpr const char* kDefaultWebListen = "0.0.0.0:10000";

struct WatchdogOptions {
  // The daemon's -socket and -web-state values.
  std::string socketPath;
  std::string webStateDir;
  // Runs systemctl; the real programs when empty.
  std::shared_ptr<common::CommandRunner> runner;
  // Every log line; common::logLine when empty.
  std::function<void(std::string_view)> log;

  // Fixed in production (there is no setting for them); tests move them.
  // The web server is probed where its unit's -listen puts it, drop-ins
  // included; this listener when the unit names none.
  std::string webListen = kDefaultWebListen;
  // CLOCK_MONOTONIC, the clock of systemd's monotonic time stamps.
  std::function<std::chrono::microseconds()> monotonicNow;
  std::string restoreDir = common::host::kRestoreDir;
  std::chrono::milliseconds interval{std::chrono::seconds(10)};
  std::chrono::milliseconds unitTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds restartTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds daemonProbeTimeout{std::chrono::seconds(35)};
  std::chrono::milliseconds webProbeTimeout{std::chrono::seconds(3)};
};

// The -health-watch mode: runs the watchdog until SIGTERM or SIGINT and then
// returns normally. Call it before any other thread exists, so that only
// its own thread ever receives those signals.
void runHealthWatch(const std::string& socketPath, const std::string& webStateDir);

// Runs cycles until `signals` ends. No failure ends it.
void runWatchdog(const common::Context& signals, WatchdogOptions options);

// ---- package internals, for the tests ----

class Watchdog {
 public:
  Watchdog(common::Context signals, WatchdogOptions options);

  // One cycle: both units' starts, then the daemon's and the web server's probes.
  void cycle();
  // Starts the unit when it is enabled but not active; throws the start's error.
  void watchUnit(const common::Context& ctx, const std::string& unit);
  // Counts a failed probe (an error text) or resets the count (none); the
  // third failure in a row restarts the unit when it is enabled.
  void recordHealthFailure(const std::string& unit, const std::optional<std::string>& probeError);
  // An error text, or none when the service answered 200.
  std::optional<std::string> probeDaemon();
  std::optional<std::string> probeWeb();
  // The daemon's socket does not exist yet and its unit is still activating
  // (its guard going up, or its restart pending), or became active a short
  // while ago: the daemon is still starting, and a failed probe is no
  // failure of its service.
  bool daemonStarting();
  // Where the web server's unit has it listen (its last -listen).
  std::string webListenAddress();
  // A restore holds its lock or its unit's job runs (or, when the lock
  // cannot be judged, its status says it runs): the units are being stopped
  // and swapped.
  bool restoreInProgress() const;
  // A restore is under way, or one died mid-swap and awaits its repair:
  // no unit may be started or restarted on the trees.
  bool treesInUse() const;
  // Starts the restore unit when a dead restore left a swap unfinished.
  void repairInterruptedRestore(const common::Context& ctx);

  int failures(const std::string& unit) const;

 private:
  bool enabled(const common::Context& ctx, const std::string& unit);
  void log(const std::string& line) const;

  common::Context signals_;
  WatchdogOptions options_;
  std::map<std::string, int> failures_;
};

}  // namespace vpngateway
