/*
 * Keeps two systemd units, the daemon and the web server, running: it starts enabled units that
 * are down and restarts those whose health probe keeps failing. The run entry point ties SIGTERM
 * and SIGINT to a cancellable context, then loops over cycles; a cycle first repairs an
 * interrupted restore, next starts stopped units, and last probes both services. The failure
 * counts carry over between cycles and decide when a hung unit is restarted. Starts and restarts
 * are held back while a restore owns the state trees, since a service must not run on half-swapped
 * data.
 */
#include "vpngateway/watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_lock.h"
#include "common/http.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/strings.h"
#include "vpngateway/job_unit.h"
#include "vpngateway/restore_status.h"

namespace vpngateway {

namespace {

using Clock = common::Context::Clock;

constexpr size_t kProbeBodyLimit = 65536;

// The value of the last -listen flag (any of the flag parser's spellings) in
// what `systemctl show --property=ExecStart --value` prints:
// "{ path=... ; argv[]=PROGRAM ARGS... ; ignore_errors=no ; ... }".
std::optional<std::string> listenFlag(std::string_view execStart) {
  // Takes the text between "argv[]=" and the next " ;". For "argv[]=/usr/bin/web --listen=:8443 ;"
  // the fields are the program and "--listen=:8443", and the result is ":8443".
  const size_t at = execStart.find("argv[]=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view argv = execStart.substr(at + 7);
  argv = argv.substr(0, argv.find(" ;"));
  const std::vector<std::string_view> args = common::splitFields(argv);
  std::optional<std::string> listen;
  // Starts at 1 because field 0 is the program itself.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Drops one of two dashes, so that "--listen" and "-listen" match the same tests below.
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-listen" && i + 1 < args.size()) {
      // Steps over the value so it is not read as a flag. A later -listen overwrites this one.
      listen = std::string(args[++i]);
    } else if (a.starts_with("-listen=")) {
      listen = std::string(a.substr(8));
    }
  }
  return listen;
}

// The address to probe a listener at: the loopback address for a listener
// on every address.
std::optional<std::pair<std::string, uint16_t>> probeTarget(std::string_view listen) {
  std::string host, port;
  if (!common::splitHostPort(listen, host, port)) return std::nullopt;
  const std::optional<uint16_t> number = common::parseUint16(port);
  // Port 0 asks the kernel to pick a port when binding, so it names nothing that can be dialled.
  if (!number || *number == 0) return std::nullopt;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return std::make_pair(host, *number);
}

// Must read CLOCK_MONOTONIC, the clock of systemd's ActiveEnterTimestampMonotonic, because
// daemonStarting subtracts one from the other.
std::chrono::microseconds monotonicClock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) +
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// Returns nullopt for a healthy reply and the reason otherwise. Exceptions become text here, so a
// refused connection and a bad status are counted alike by recordHealthFailure.
std::optional<std::string> probe(const common::Context& ctx, const common::HttpClientOptions& o,
                                 const std::string& method, const std::string& target) {
  common::HttpRequest request;
  request.method = method;
  request.target = target;
  try {
    common::HttpResponse r = common::httpRequest(ctx, o, request);
    // Only 200 is healthy; a 204 would count as a failure too.
    if (r.status != 200) return "HTTP " + std::to_string(r.status);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

Watchdog::Watchdog(common::Context signals, WatchdogOptions options)
    : signals_(std::move(signals)), options_(std::move(options)) {
  if (!options_.runner) options_.runner = std::make_shared<common::ExecRunner>();
  if (!options_.monotonicNow) options_.monotonicNow = monotonicClock;
  failures_[kDaemonUnit] = 0;
  failures_[kWebUnit] = 0;
}

void Watchdog::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    common::logLine(line);
  }
}

int Watchdog::failures(const std::string& unit) const {
  auto it = failures_.find(unit);
  return it == failures_.end() ? 0 : it->second;
}

// An exception from the query reads as not enabled, so in doubt the unit is neither started nor
// restarted.
bool Watchdog::enabled(const common::Context& ctx, const std::string& unit) {
  // Only standard output counts: "enabled-runtime", "static" and the like
  // are units this watchdog does not own.
  try {
    common::CommandResult r = options_.runner->RunStdout(ctx, "systemctl", {"is-enabled", unit});
    return common::trimSpace(r.output) == "enabled";
  } catch (const std::exception&) {
    return false;
  }
}

// Asks three sources in turn: the lock, the repair unit, and the status file, which is consulted
// only when the lock's state can't be determined.
bool Watchdog::restoreInProgress() const {
  const common::LockState lock = common::probeFileLock(common::joinPath({options_.restoreDir, "lock"}));
  if (lock == common::LockState::kHeld) return true;
  // Started, its lock not taken yet; or ending, its lock already let go.
  const common::Context ctx = signals_.withTimeout(options_.unitTimeout);
  if (jobUnitRunning(ctx, *options_.runner, kRestoreRepairUnit)) return true;
  switch (lock) {
    case common::LockState::kHeld:
      return true;
    case common::LockState::kFree:
      // A "running" status without the lock was left by a run that died:
      // waiting for it would keep the services down for good.
      return false;
    case common::LockState::kUnknown:
      break;
  }
  return restoreRunning(restoreState(common::joinPath({options_.restoreDir, "status.json"})));
}

// Wider than restoreInProgress: it also holds when no restore runs any more but a swap was left
// half done. Services stay down until the repair has finished that swap.
bool Watchdog::treesInUse() const {
  return restoreInProgress() || restoreSwapInterrupted(options_.restoreDir);
}

void Watchdog::repairInterruptedRestore(const common::Context& ctx) {
  // A swap that looks unfinished is normal while a restore is still working, so the repair starts
  // only when none is in progress.
  if (!restoreSwapInterrupted(options_.restoreDir) || restoreInProgress()) return;
  log(std::string("health restore repair: an interrupted restore left its swap unfinished; starting ") +
      kRestoreRepairUnit);
  // Clears a failed state and the start rate limit, which could otherwise make systemd refuse the
  // start. Its own result is ignored; only the start's is checked.
  options_.runner->Run(ctx, "systemctl", {"reset-failed", kRestoreRepairUnit});
  // With --no-block systemctl returns once the job is queued, so a long repair is not bound by
  // this context's timeout.
  options_.runner->Run(ctx, "systemctl", {"start", "--no-block", kRestoreRepairUnit}).check();
}

void Watchdog::watchUnit(const common::Context& ctx, const std::string& unit) {
  // A unit that is not enabled is left alone, so disabling it is the way to keep it stopped.
  if (!enabled(ctx, unit)) return;
  if (options_.runner->Run(ctx, "systemctl", {"is-active", "--quiet", unit}).ok()) return;
  // The restore tool stops both units and swaps their state trees; after a
  // dead restore its repair starts them.
  if (treesInUse()) return;
  options_.runner->Run(ctx, "systemctl", {"reset-failed", unit});
  options_.runner->Run(ctx, "systemctl", {"start", unit}).check();
}

void Watchdog::recordHealthFailure(const std::string& unit, const std::optional<std::string>& probeError) {
  // A reference into the map: the changes below persist to the next cycle. One good probe clears
  // the count, so only consecutive failures lead to a restart.
  int& count = failures_[unit];
  if (!probeError) {
    count = 0;
    return;
  }
  ++count;
  log("health probe " + unit + " failed (" + std::to_string(count) + "): " + *probeError);
  // During shutdown no restart is begun.
  if (count < kHealthFailureLimit || signals_.done()) return;
  const common::Context ctx = signals_.withTimeout(options_.restartTimeout);
  // The restore check comes last before the restart, as a probe also fails when a restore has
  // stopped the service.
  if (enabled(ctx, unit) && !treesInUse()) {
    common::CommandResult r = options_.runner->Run(ctx, "systemctl", {"restart", unit});
    if (!r.ok()) log("health hung service recovery " + unit + " failed: " + r.error->text());
  }
  // Reset whether the restart worked, failed or was skipped, so the unit gets another
  // kHealthFailureLimit failed probes before the next attempt.
  count = 0;
}

std::optional<std::string> Watchdog::probeDaemon() {
  common::HttpClientOptions o;
  o.unixSocket = options_.socketPath;
  o.dialTimeout = options_.daemonProbeTimeout;
  o.requestTimeout = options_.daemonProbeTimeout;
  o.maxReplyBytes = kProbeBodyLimit;
  o.truncateReply = true;
  return probe(signals_, o, "POST", "/health/reconcile");
}

bool Watchdog::daemonStarting() {
  struct stat st {};
  // Only a missing socket can mean a start in progress. If the path exists, or can't be examined
  // for another reason, the failed probe counts.
  if (::lstat(options_.socketPath.c_str(), &st) == 0 || errno != ENOENT) return false;
  const common::Context ctx = signals_.withTimeout(options_.unitTimeout);
  const std::string state = unitActiveState(ctx, *options_.runner, kDaemonUnit);
  // Its guard still going up before the daemon runs, or its restart pending.
  if (state == "activating") return true;
  if (state != "active") return false;
  uint64_t since = 0;  // microseconds of CLOCK_MONOTONIC; 0: never active
  try {
    const common::CommandResult r = options_.runner->RunStdout(
        ctx, "systemctl", {"show", "--property=ActiveEnterTimestampMonotonic", "--value", kDaemonUnit});
    const std::string_view text = common::trimSpace(r.output);
    // The number must fill the whole text; trailing characters or an overflow leave 0, which is
    // treated as not starting.
    if (std::from_chars(text.data(), text.data() + text.size(), since).ptr != text.data() + text.size())
      since = 0;
  } catch (const std::exception&) {
  }
  if (since == 0) return false;
  // With a timestamp of 5000000 and the clock at 12 seconds, the daemon has been active for 7
  // seconds, and that is compared with kDaemonSocketWait. Past the wait, a missing socket counts
  // as a failure.
  return options_.monotonicNow() - std::chrono::microseconds(since) < kDaemonSocketWait;
}

// Reads the address from the unit's own command line, so a changed -listen flag is followed
// without configuring the watchdog. The configured address serves when the query throws or shows
// no flag.
std::string Watchdog::webListenAddress() {
  try {
    const common::CommandResult r =
        options_.runner->RunStdout(signals_.withTimeout(options_.unitTimeout), "systemctl",
                                   {"show", "--property=ExecStart", "--value", kWebUnit});
    if (std::optional<std::string> listen = listenFlag(r.output)) return *listen;
  } catch (const std::exception&) {
  }
  return options_.webListen;
}

std::optional<std::string> Watchdog::probeWeb() {
  const std::string listen = webListenAddress();
  auto target = probeTarget(listen);
  // The second fallback is for a flag that was found but can't be dialled, such as one with port
  // 0.
  if (!target) target = probeTarget(options_.webListen);
  if (!target) return "the web server's listener " + listen + " is no address";
  common::HttpClientOptions o;
  o.host = target->first;
  o.port = target->second;
  // Only the web server's own certificate, never an unverified one.
  o.pinnedCertificateFile = common::joinPath({options_.webStateDir, "server.crt"});
  o.dialTimeout = options_.webProbeTimeout;
  o.requestTimeout = options_.webProbeTimeout;
  o.maxReplyBytes = kProbeBodyLimit;
  o.truncateReply = true;
  return probe(signals_, o, "GET", "/");
}

// The stages are guarded separately, so an exception in the repair or in one unit's recovery is
// logged and the rest of the cycle still runs.
void Watchdog::cycle() {
  try {
    repairInterruptedRestore(signals_.withTimeout(options_.unitTimeout));
  } catch (const std::exception& e) {
    log(std::string("health restore repair ") + kRestoreRepairUnit + ": " + e.what());
  }
  for (const char* unit : {kDaemonUnit, kWebUnit}) {
    try {
      // A fresh timeout for each unit, so a slow first one does not use up the second one's time.
      watchUnit(signals_.withTimeout(options_.unitTimeout), unit);
    } catch (const std::exception& e) {
      log(std::string("health service recovery ") + unit + ": " + e.what());
    }
  }
  // A daemon still starting has no socket yet: no failure to count.
  const std::optional<std::string> daemonError = probeDaemon();
  // While the daemon starts, its count is neither raised nor cleared.
  if (daemonError && daemonStarting()) {
    log(std::string("health: ") + kDaemonUnit + " is starting, its socket not open yet");
  } else {
    recordHealthFailure(kDaemonUnit, daemonError);
  }
  recordHealthFailure(kWebUnit, probeWeb());
}

void runWatchdog(const common::Context& signals, WatchdogOptions options) {
  // Read before the options are moved into the watchdog. The interval must be above zero, because
  // the catch-up loop below advances by it.
  const auto interval = std::chrono::duration_cast<Clock::duration>(options.interval);
  Watchdog watchdog(signals, std::move(options));
  // A ticker: a cycle that overran is followed at once by the next, and the
  // ticks it missed are dropped.
  Clock::time_point nextTick = Clock::now() + interval;
  while (!signals.done()) {
    watchdog.cycle();
    const Clock::time_point now = Clock::now();
    if (now < nextTick) {
      if (!signals.sleepFor(nextTick - now)) break;
      nextTick += interval;
    } else {
      while (nextTick <= now) nextTick += interval;
    }
  }
}

void runHealthWatch(const std::string& socketPath, const std::string& webStateDir) {
  // Both signals wait for the one thread below; they stay blocked after the
  // return, so a late second signal cannot spoil the clean exit.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the thread is created, since a new thread inherits the mask and sigwait needs
  // the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const common::Context signals = common::Context::background().withCancel();
  std::thread waiter([&stop, signals] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    signals.cancel();
  });
  struct Join {
    std::thread& t;
    const common::Context& signals;
    ~Join() {
      // If the loop ends by an exception, no signal has come and the waiter still sits in sigwait;
      // this SIGTERM, sent to that thread alone, wakes it. The join keeps the stop set alive for
      // as long as the thread uses it, and destroying an unjoined std::thread would end the
      // process.
      if (!signals.done()) pthread_kill(t.native_handle(), SIGTERM);
      t.join();
    }
  } join{waiter, signals};

  WatchdogOptions options;
  options.socketPath = socketPath;
  options.webStateDir = webStateDir;
  runWatchdog(signals, std::move(options));
}

}  // namespace vpngateway
