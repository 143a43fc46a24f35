// zund-vpn-runtimed: the gateway daemon (root). Service mode by default;
// -guard installs the deny-all client firewall and exits; -health-watch
// runs the watchdog.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/descriptors.h"
#include "common/error.h"
#include "common/flags.h"
#include "common/host_paths.h"
#include "common/http.h"
#include "common/log.h"
#include "common/remove_on_exit.h"
#include "common/version.h"
#include "daemon.h"
#include "vpngateway/codes.h"
#include "vpngateway/http.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/reconcile/kernel_events.h"
#include "vpngateway/reconcile/table_readback.h"
#include "vpngateway/restore_status.h"
#include "vpngateway/service/runtime_service.h"
#include "vpngateway/service/teardown.h"
#include "vpngateway/watchdog.h"

namespace {

using namespace std::chrono_literals;
using common::Error;

constexpr const char* kPrivateRunDir = common::host::kRuntimePrivateRunDir;
constexpr auto kStartupBudget = 90s;
constexpr auto kShutdownLimit = 10s;
// What putting the client firewall back after a kernel change may take, as a pass.
constexpr auto kFirewallKeepLimit = 8s;
constexpr auto kFirewallCheckLimit = 5s;
// The reply to a connection past the cap, in the API's error form.
constexpr const char* kTooManyConnections = "RUNTIME_TOO_MANY_CONNECTIONS";
// Places under the cap only root may take: a web server gone wrong can
// never lock root out.
constexpr size_t kRootConnections = 16;
// Past half the cap, connections that have sent no request yet go after
// this long.
constexpr auto kCrowdedWait = 2s;
// Allocator arenas shared by all threads. By default each handler thread of
// a burst gets one of its own (up to 8 per core), and what it frees stays
// with the arena; the service mutex serialises most of their work anyway.
constexpr int kMallocArenas = 2;

struct Options {
  std::string socket;
  std::string stateDir;
  std::string webGroup;
  std::string webState;
  bool healthWatch = false;
  bool guard = false;
  bool teardown = false;
  bool firewallCheck = false;
  // Only in the test build: integration tests drive every pass themselves,
  // so none races them.
  bool withoutReconcileLoop = false;
  // Only in the test build: a file holding the Unix seconds the static
  // routes' confirm window is measured by, so a test lets it pass at will.
  std::string routeClock;
};

// The first of: the server stopping by itself, or SIGTERM/SIGINT.
class Events {
 public:
  void notify() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  void served(std::exception_ptr result) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      result_ = result;
    }
    cv_.notify_all();
  }
  // True when the server stopped by itself.
  bool wait(const common::Context& signals) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || signals.done(); });
    return done_;
  }
  std::exception_ptr result() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr result_;
};

common::HttpResponse tooManyConnections() {
  common::HttpResponse w;
  vpngateway::reply(w, 503, vpngateway::ErrorReply{kTooManyConnections});
  w.headers.set("Cache-Control", "no-store");
  return w;
}

// What the server answers itself (bad framing, oversize headers, a failed
// handler), in the form of every other reply.
common::HttpResponse serverError(int status) {
  common::HttpResponse w;
  vpngateway::reply(w, status,
                    vpngateway::ErrorReply{status < 500 ? vpngateway::kInvalidRequest
                                                        : vpngateway::kRuntimeOperationFailed});
  w.headers.set("Cache-Control", "no-store");
  return w;
}

common::HttpServerOptions serverOptions(uid_t webUID, rlim_t descriptors) {
  common::HttpServerOptions o;
  o.readHeaderTimeout = 3s;
  o.readTimeout = 60s;
  o.writeTimeout = 60s;
  o.idleTimeout = 30s;
  o.maxHeaderBytes = 16384;
  // readJSONLimit itself refuses what goes past its limit.
  o.maxBodyBytes = vpngateway::kOperationBodyLimit + 1;
  // As many of the largest bodies as handler threads: more could not be
  // worked on at once anyway.
  o.maxBufferedBodyBytes = o.maxWorkers * o.maxBodyBytes;
  o.baseWorkers = 4;
  o.workerIdleTime = 5s;
  // Past the cap a connection is refused, so the loop and the guard always
  // find descriptors for their programs.
  o.maxConnections = common::connectionCap(descriptors, o.maxWorkers);
  o.busyResponse = tooManyConnections();
  o.errorResponse = serverError;
  o.reservedConnections = kRootConnections;
  o.reservedFor = [](const common::HttpPeerCredentials& peer) { return peer.uid == 0; };
  o.crowdedWaitTimeout = kCrowdedWait;
  common::logLine("serving at most " + std::to_string(o.maxConnections) + " API connections");
  // Only root and the web server's account may speak to the daemon.
  o.acceptUnixPeer = [webUID](const common::HttpPeerCredentials& peer) {
    return peer.uid == 0 || peer.uid == webUID;
  };
  return o;
}

// Serves until the server stops or a stop signal has shut it down. Returns
// with the tasks that watch `signals` still running: the caller ends the
// process without waiting for them.
void serve(std::shared_ptr<vpngateway::RuntimeService> service,
           std::shared_ptr<vpngateway::KernelEvents> kernelEvents, const Options& o, rlim_t descriptors) {
  const gid_t gid = runtimed::lookupGroupID(o.webGroup);
  common::UniqueFd listener = runtimed::openSocket(o.socket, gid);
  common::RemoveOnExit removeSocket{o.socket};

  const common::Context signals = common::Context::background().withCancel();
  // Shared with tasks that may outlive this call.
  auto events = std::make_shared<Events>();
  auto reloads = std::make_shared<runtimed::ReloadQueue>();
  std::optional<runtimed::SignalWatcher> watcher;
  watcher.emplace(signals, *reloads, [events] { events->notify(); });

  // Kept alive past the return on purpose: the process ends right after, and
  // tearing the server down would wait for handlers that may be stuck.
  auto* server = new common::HttpServer([service](common::HttpRequest& r) { return service->ServeHTTP(r); },
                                        serverOptions(service->webUID(), descriptors));
  server->listenUnix(listener.release());

  std::thread([signals, reloads, service] {
    runtimed::runReloadLoop(signals, *reloads,
                            [service](const common::Context& ctx) { service->Reload(ctx); });
  }).detach();
  if (!o.withoutReconcileLoop) {
    std::thread([signals, service] { service->Run(signals); }).detach();
  }
  // Not a pass: the tests that stop the loop still see the table kept.
  std::thread([signals, service, kernelEvents] {
    while (kernelEvents->wait(signals)) service->KeepFirewall(signals.withTimeout(kFirewallKeepLimit));
  }).detach();
  std::thread serving([server, events] {
    try {
      server->serve();
      events->served(nullptr);
    } catch (...) {
      events->served(std::current_exception());
    }
  });

  std::exception_ptr failure;
  if (!events->wait(signals)) {
    try {
      server->shutdown(common::Context::background().withTimeout(kShutdownLimit));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    serving.join();
    failure = events->result();
  } else {
    serving.detach();
  }
  watcher.reset();
  signals.cancel();
  server->close();
  if (failure) std::rethrow_exception(failure);
}

// The static routes' clock: the seconds in `file`, the wall clock while it
// holds none.
common::SysTime fileClock(const std::string& file) {
  std::ifstream in(file);
  long long seconds = 0;
  if (in >> seconds) return common::SysTime(std::chrono::seconds(seconds));
  return std::chrono::system_clock::now();
}

vpngateway::RuntimeDeps serviceDeps(const Options& o) {
  vpngateway::RuntimeDeps deps;
  if (o.routeClock.empty()) return deps;
  deps.routes = [file = o.routeClock](const std::string& stateDir) {
    static common::ExecRunner runner;
    return vpngateway::newStaticRoutes(
        stateDir, {&runner, vpngateway::runtimeInterfaces, [file] { return fileClock(file); }});
  };
  return deps;
}

int run(const std::vector<std::string>& args) {
  Options o;
  common::FlagSet flags("zund-vpn-runtimed");
  flags.stringFlag("socket", &o.socket, common::host::kRuntimeSocket, "Unix API socket");
  flags.stringFlag("state-dir", &o.stateDir, common::host::kRuntimeStateDir, "Persistent state");
  flags.stringFlag("web-group", &o.webGroup, "zund-vpn", "Unprivileged Web group");
  flags.stringFlag("web-state", &o.webState, common::host::kWebStateDir, "Policy catalog directory");
  flags.boolFlag("health-watch", &o.healthWatch, false, "Run independent health watchdog");
  flags.boolFlag("guard", &o.guard, false, "Install startup deny guard and exit");
  flags.boolFlag("firewall-check", &o.firewallCheck, false,
                 "Exit with status 0 only while the client firewall stands (for the servers' units)");
  flags.boolFlag("teardown", &o.teardown, false,
                 "Take the client firewall and the servers' routing out of the kernel and exit "
                 "(package removal, after the servers were stopped)");
#ifdef ZUND_RUNTIMED_TEST_BUILD
  flags.boolFlag("test-without-reconcile-loop", &o.withoutReconcileLoop, false,
                 "Tests only: no periodic reconcile passes");
  flags.stringFlag("test-route-clock", &o.routeClock, "",
                   "Tests only: file whose Unix seconds are the static routes' clock");
#endif
  if (!flags.parse(args)) return flags.helpRequested() ? 0 : 2;
  if (!flags.positional().empty() || ::geteuid() != 0)
    throw Error("gateway daemon requires root and no positional arguments");
  ::mallopt(M_ARENA_MAX, kMallocArenas);

  if (o.healthWatch) {
    vpngateway::runHealthWatch(o.socket, o.webState);
    return 0;
  }
  if (o.firewallCheck) {
    const common::Context ctx = common::Context::background().withTimeout(kFirewallCheckLimit);
    if (!vpngateway::kernelHoldsTable(ctx, vpngateway::kClientFirewallTable)) {
      throw Error(std::string("no client firewall: table inet ") + vpngateway::kClientFirewallTable +
                  " is missing");
    }
    return 0;
  }
  if (o.teardown) {
    common::ExecRunner runner;
    vpngateway::TeardownKernelState(common::Context::background().withTimeout(kStartupBudget), runner,
                                    o.stateDir, kPrivateRunDir);
    return 0;
  }

  // A restore that died mid-swap left the trees half old and half new;
  // the restore tool's repair, started by the watchdog, starts us afterwards.
  if (!o.guard && vpngateway::restoreSwapInterrupted()) {
    throw Error(std::string(vpngateway::kRestoreInterrupted) +
                ": a restore ended in the middle of its swap; its repair runs first");
  }
  runtimed::prepareSocketDir(o.socket, o.webGroup);
  std::shared_ptr<vpngateway::RuntimeService> service =
      vpngateway::NewRuntimeService(o.stateDir, o.webState, kPrivateRunDir, serviceDeps(o));
  service->SetBuildInfo(common::kVersion, common::kRevision);
  rlim_t descriptors = 0;
  std::shared_ptr<vpngateway::KernelEvents> kernelEvents;
  {
    const common::Context startup = common::Context::background().withTimeout(kStartupBudget);
    if (o.guard) {
      service->Guard(startup);
      return 0;
    }
    descriptors = common::raiseDescriptorLimit();
    // Before the first table goes in: a change made during the start is seen.
    kernelEvents = std::make_shared<vpngateway::KernelEvents>(vpngateway::kClientFirewallTable);
    service->Init(startup);
  }
  serve(service, kernelEvents, o, descriptors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zund-vpn-runtimed %s: %s\n", common::kVersion, e.what());
    status = 1;
  }
  std::fflush(nullptr);
  // Tasks that watch the signal context may still be running: end the
  // process without tearing down what they use.
  ::_exit(status);
}
