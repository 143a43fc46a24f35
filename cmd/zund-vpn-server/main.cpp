// zund-vpn-server: the web management program. One-shot bootstrap modes
// (-init, -reset-initial-password) and the HTTPS service, always as the
// unprivileged account that owns the web state directory.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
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
#include "common/signal_wait.h"
#include "common/version.h"
#include "web/handler.h"
#include "web/runtime_client.h"
#include "web/setup.h"
#include "web/state_lock.h"
#include "web/store.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSweepInterval = 60s;
constexpr auto kShutdownGrace = 10s;
// JSON bodies of signed-in requests held at once, beyond the small ones.
constexpr uint64_t kBufferedBodyBytes = 16 << 20;
// Bodies of requests without a session held at once: a sign-in is far
// below either bound, so a flood of slow bodies leaves room for it.
constexpr uint64_t kAnonymousBodyBytes = 4 << 20;
constexpr uint64_t kAnonymousBodyBytesPerAddress = 64 << 10;
// A body without a session is a sign-in of at most 8 KiB: a browser sends
// it with its header, so it gets the time of a header.
constexpr auto kAnonymousBodyTime = 5s;
// Past half the connection cap, connections that have sent no request
// yet go after this long.
constexpr auto kCrowdedWait = 2s;
// The serving thread's way of waking the main thread when it ends.
constexpr int kServeEnded = SIGUSR1;

struct Flags {
  std::string stateDir;
  std::string auditDir;
  std::string listen;
  bool resetInitialPassword = false;
  bool init = false;
  std::string username;
  std::string runtimeSocket;
  std::string initialPasswordFile;
};

void defineFlags(common::FlagSet& flags, Flags& f) {
  flags.stringFlag("state-dir", &f.stateDir, common::host::kWebStateDir, "State directory");
  flags.stringFlag("audit-dir", &f.auditDir, common::host::kWebAuditDir, "Session audit directory");
  flags.stringFlag("listen", &f.listen, "0.0.0.0:10000", "HTTPS listener");
  flags.boolFlag("reset-initial-password", &f.resetInitialPassword, false,
                 "Explicit local restricted-bootstrap reset; stop service first");
  flags.boolFlag("init", &f.init, false, "Initialize a new local administrator and TLS identity");
  flags.stringFlag("username", &f.username, "admin", "Initial local administrator");
  flags.stringFlag("runtime-socket", &f.runtimeSocket, "", "Privileged runtime Unix socket");
  flags.stringFlag("initial-password-file", &f.initialPasswordFile, "",
                   "Root-only copy of the initial password, removed once it is changed");
}

common::HttpServerOptions serverOptions(rlim_t descriptors, const web::Handler& handler) {
  common::HttpServerOptions options;
  options.readHeaderTimeout = 5s;
  options.readTimeout = 90s;
  options.writeTimeout = 75s;
  options.idleTimeout = 30s;
  options.maxHeaderBytes = 16384;
  options.maxBodyBytes = web::kUploadReadLimit;
  options.planBody = [&handler](common::HttpRequest& r) { return handler.PlanBody(r); };
  // Small bodies, a sign-in among them, are not held against the bound of
  // the larger ones.
  options.unpooledBodyBytes = web::kSmallBodyLimit;
  options.maxBufferedBodyBytes = kBufferedBodyBytes;
  options.maxAnonymousBodyBytes = kAnonymousBodyBytes;
  options.maxAnonymousBodyBytesPerAddress = kAnonymousBodyBytesPerAddress;
  // Relays hold at most half of them (web::kRelaysAtOnce).
  options.maxWorkers = web::kServerWorkers;
  options.maxConnections = common::connectionCap(descriptors, options.maxWorkers);
  options.busyResponse = web::refusal(web::kTooManyConnections);
  options.bodiesBusyResponse = options.busyResponse;
  options.errorResponse = web::serverError;
  // One address may hold an eighth of the cap, and a quarter of that
  // without a request yet (a sign-in's body still arriving counts so); at
  // the cap, unfinished requests and idle connections of strangers make
  // room for new ones, never a signed-in browser's connection.
  options.maxConnectionsPerAddress = std::max<size_t>(1, options.maxConnections / 8);
  options.maxPendingPerAddress =
      std::min(options.maxConnectionsPerAddress, std::max<size_t>(8, options.maxConnections / 32));
  options.anonymousBodyTimeout = kAnonymousBodyTime;
  options.makeRoomAtCap = true;
  options.crowdedWaitTimeout = kCrowdedWait;
  common::logLine("serving at most " + std::to_string(options.maxConnections) + " connections");
  return options;
}

// Blocks the signals the main thread waits for, in every thread started later.
sigset_t blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kServeEnded);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Stops accepting, gives the requests in flight 10 s and ends every
// session with "service_stop".
void shutdownService(common::HttpServer& server, web::Store& store) {
  server.shutdown(common::Context::background().withTimeout(kShutdownGrace));
  store.EndSessions(true);
}

// The copy lies in a folder of the service account, which may remove it
// though it cannot read it.
void removeInitialPasswordFile(const std::string& path) {
  if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  common::logLine("initial password file " + path + " not removed: " + std::strerror(errno));
}

int serve(const Flags& f) {
  // Held until the process ends; a reset of the initial password waits.
  const web::StateDirLock stateLock = web::StateDirLock::wait(f.stateDir);
  const rlim_t descriptors = common::raiseDescriptorLimit();
  // Logins derive their keys outside the Store's lock: under it, one burst
  // of logins stalls every signed-in request for seconds.
  web::StoreOptions options;
  options.deriveOutsideLock = true;
  options.adminPasswordChanged = [path = f.initialPasswordFile] { removeInitialPasswordFile(path); };
  std::unique_ptr<web::Store> store = web::Open(f.stateDir, f.auditDir, options);
  if (!f.runtimeSocket.empty()) {
    web::RuntimeClient client{f.runtimeSocket};
    store->AttachRuntime(
        f.runtimeSocket, [client] { web::reconcileRuntime(client); },
        [client](const policy::PolicyChange& change) { web::checkRuntimePolicy(client, change); });
  }
  web::Handler handler(*store, common::kVersion, common::kRevision);
  common::HttpServer server([&handler](common::HttpRequest& r) { return handler.ServeHTTP(r); },
                            serverOptions(descriptors, handler));
  const sigset_t signals = blockSignals();
  server.listenTls(f.listen, f.stateDir + "/server.crt", f.stateDir + "/server.key");

  std::exception_ptr serveError;
  std::thread serving([&] {
    try {
      server.serve();
    } catch (...) {
      serveError = std::current_exception();
    }
    ::kill(::getpid(), kServeEnded);
  });
  struct Join {
    std::thread& t;
    common::HttpServer& server;
    ~Join() {
      if (t.joinable()) {
        server.close();
        t.join();
      }
    }
  } join{serving, server};

  auto nextSweep = std::chrono::steady_clock::now() + kSweepInterval;
  for (;;) {
    const int sig = common::waitSignalUntil(signals, nextSweep);
    if (sig == 0) {
      // After a long stop one sweep catches up, not one for every minute missed.
      nextSweep = std::max(nextSweep, std::chrono::steady_clock::now()) + kSweepInterval;
      try {
        store->EndSessions(false);
      } catch (const std::exception&) {
        std::fputs("session audit unavailable\n", stderr);
      }
      continue;
    }
    if (sig == kServeEnded) {
      serving.join();
      if (serveError) std::rethrow_exception(serveError);
      return 0;
    }
    shutdownService(server, *store);
    serving.join();
    return 0;
  }
}

int run(const std::vector<std::string>& args) {
  Flags f;
  common::FlagSet flags("zund-vpn-server");
  defineFlags(flags, f);
  if (!flags.parse(args)) return flags.helpRequested() ? 0 : 2;
  if (!flags.positional().empty()) throw common::Error("unexpected arguments");
  if (::geteuid() == 0) throw common::Error("must run as unprivileged service user");
  if (f.resetInitialPassword) {
    std::string password;
    try {
      password = web::ResetInitialPassword(f.stateDir);
    } catch (const common::Error& e) {
      if (e.code() != web::kStateInUse) throw;
      throw common::Error(std::string(web::kStateInUse) +
                          ": the web server is running; stop zund-vpn-watchdog and zund-vpn-server first");
    }
    std::cout << password << std::endl;
    return 0;
  }
  if (f.init) {
    std::cout << web::Initialize(f.stateDir, f.username) << std::endl;
    return 0;
  }
  return serve(f);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
