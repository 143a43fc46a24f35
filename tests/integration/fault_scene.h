// A router in the test's namespaces for tests that break the daemon on
// purpose: a LAN host and a lab host behind it, client namespaces on a
// bridge on its WAN side, the daemon run as a program, and wrappers first
// on the daemon's PATH around the programs it calls (nft, ip, wg,
// systemctl) that fail, stall or hold the daemon at a call the test picks.
// Only the daemon's own calls count; the programs those call are left alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace faultscene {

inline constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";
inline constexpr const char* kLanHost = "192.168.10.2";
inline constexpr const char* kLabHost = "192.168.20.2";
inline constexpr const char* kOffice = "192.168.10.0/24";
inline constexpr const char* kLab = "192.168.20.0/24";
// Where backup-create leaves its archive.
inline constexpr const char* kExportDir = "/var/lib/zund-vpn-server/exports";

// What a wrapper does at the call it is armed for.
enum class FaultMode {
  kFail,        // exits 1 without running the program
  kFailAfter,   // runs the program, then exits 1: done but reported failed
  kFailWindow,  // every call from the armed one on fails until disarmed
  kSlow,        // waits a second, then runs the program
  kHoldBefore,  // holds before the program runs
  kHoldAfter,   // holds after the program ran
};
const char* faultModeName(FaultMode mode);

// The wrappers and their control directory.
class FaultWrappers {
 public:
  static const std::vector<std::string>& programs();

  FaultWrappers();
  const std::filesystem::path& dir() const { return bin_.path(); }
  // Arms the `at`-th daemon call (from 1) of any of `programs` from now on,
  // counting only calls whose arguments match the shell pattern.
  void arm(FaultMode mode, const std::vector<std::string>& programs, int at,
           const std::string& pattern = "") const;
  // Disarms and lets a held call go on.
  void disarm() const;
  // The pid of the wrapper holding the daemon, once one holds.
  std::optional<pid_t> heldBy() const;
  // The daemon's calls since the last arm, one "N PROGRAM ARGS" line each.
  std::string calls() const;

 private:
  testsupport::TempDir bin_;
};

struct ClientSlot {
  std::string server;
  std::string client;
  std::unique_ptr<testsupport::Netns> ns;
  // The profile its tunnel runs; empty while down.
  std::string profile;
};

class Scene {
 public:
  // Two groups: office (the LAN host's network) and lab.
  static std::string catalog();

  Scene();
  ~Scene();

  FaultWrappers& faults() { return faults_; }
  testsupport::FakeSystemd& systemd() { return systemd_; }
  const std::filesystem::path& logDir() const { return logs_.path(); }

  // Starts the daemon without its reconcile loop: no tick races the test.
  // False (its output kept) when the socket never answers.
  bool startDaemon();
  // Starts it without waiting; `served` then waits for its socket (false
  // when it ends first).
  void launchDaemon();
  bool served();
  bool daemonRunning();
  pid_t daemonPid() const { return daemon_ ? daemon_->pid() : -1; }
  // Signals the daemon and waits until it is gone (SIGKILL after a minute).
  void signalDaemon(int signal);
  void waitDaemonGone();
  std::string daemonLog() const;
  int restarts() const { return starts_ - 1; }

  // The clock the static routes' confirm window goes by (Unix seconds).
  int64_t clock() const { return clock_; }
  void setClock(int64_t unixSeconds);

  // The file systems of the state directory and of the exports: once full,
  // every write that needs room fails, until they are freed.
  void fillDisks();
  void freeDisks();
  bool disksFull() const { return full_; }

  // A slot per (server, client) the test may use, made once.
  ClientSlot& slot(const std::string& server, const std::string& client);
  std::vector<ClientSlot*> slots();
  // Brings the slot's tunnel up with `profile` (down first when it runs).
  void connect(ClientSlot& slot, const std::string& profile);
  void disconnect(ClientSlot& slot);

 private:
  testsupport::Netns lan_{"rflan"}, lab_{"rflab"};
  testsupport::FakeSystemd systemd_;
  testsupport::TempDir logs_;
  FaultWrappers faults_;
  std::unique_ptr<testsupport::BackgroundProcess> daemon_;
  std::vector<std::unique_ptr<ClientSlot>> slots_;
  int starts_ = 0;
  int64_t clock_ = 0;
  bool full_ = false;
};

// One request as the administrator, at the current revision for changes:
// the HTTP status and body, status 0 when no answer came.
struct Answer {
  int status = 0;
  common::json::Value body;
  bool ok() const { return status == 200; }
  std::string code() const;
};
// A change with the revision it goes by. A route change's look-up
// (route-status) fails when its reads do, so the driver reads it before a
// fault is armed: the fault meets the change, not the look-up.
bool isRouteChange(const common::json::Value& mutation);
common::json::Value atRevision(common::json::Value mutation);
Answer operation(common::json::Value mutation);
common::json::Value status();
common::json::Value routeStatus();

}  // namespace faultscene
