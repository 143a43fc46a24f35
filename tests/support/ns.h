// Helpers for integration tests, which run as root inside the namespaces
// tests/support/netns-run gives every test case: private network, mount
// table and process tree; /run a tmpfs; /etc and /var/lib overlays whose
// writes stay in memory. The mount helpers refuse to run anywhere else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/command.h"

namespace testsupport {

using Duration = std::chrono::milliseconds;
// A test's own commands (nft list, ip, ping) wait as long as a loaded machine
// needs; this bounds a hang, it is no deadline of the product's.
inline constexpr Duration kCommandTimeout{120'000};

// True inside netns-run's namespaces.
bool inTestNamespaces();
// Throws unless inTestNamespaces(), so nothing mounts over the host's paths.
void requireTestNamespaces();
// For programs run by hand (benchmarks): unless inTestNamespaces(), runs
// this program again with the same arguments through netns-run, never returning.
void enterTestNamespaces(int argc, char** argv);

// The source tree and the build tree (ZUND_SOURCE_DIR / ZUND_BINARY_DIR, set by CTest).
std::string sourceDir();
std::string binaryDir();

// An empty tmpfs over `path` in this mount namespace. A missing path is
// created; when its nearest existing parent is not private to the test yet,
// that parent first gets an overlay (overlayDir), so the host never sees it.
void mountTmpfs(const std::string& path, mode_t mode = 0755);
// Binds `source` over `target` (both must exist), read-only on request.
void bindMount(const std::string& source, const std::string& target, bool readOnly = false);
// A writable private view of an existing directory: reads see the host's
// files, writes stay in this mount namespace.
void overlayDir(const std::string& dir);

// Runs argv[0] with the other elements as its arguments (never through a
// shell) in the test's own network namespace.
common::CommandResult run(const std::vector<std::string>& argv, Duration timeout = kCommandTimeout);
// Like run, but throws unless the program exits 0; the text names the
// command and holds its output. Returns the combined output.
std::string mustRun(const std::vector<std::string>& argv, Duration timeout = kCommandTimeout);
// The same inside the named network namespace (`ip netns exec`).
common::CommandResult runIn(const std::string& netns, const std::vector<std::string>& argv,
                            Duration timeout = kCommandTimeout);
std::string mustRunIn(const std::string& netns, const std::vector<std::string>& argv,
                      Duration timeout = kCommandTimeout);

// A named network namespace (`ip netns add`, under netns-init's private
// /run/netns), with loopback up. The destructor kills what runs inside it
// (wireguard-go survives `ip netns del`) and deletes it.
class Netns {
 public:
  explicit Netns(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  common::CommandResult run(const std::vector<std::string>& argv, Duration timeout = kCommandTimeout) const;
  std::string mustRun(const std::vector<std::string>& argv, Duration timeout = kCommandTimeout) const;

 private:
  std::string name_;
};

// One end of a veth pair: the namespace it goes to ("" keeps it in the
// test's own), its name and, optionally, an address with prefix ("10.0.0.1/24").
struct VethEnd {
  std::string netns;
  std::string name;
  std::string address;
};
// Creates the pair, moves the ends, adds the addresses and sets both up.
void vethPair(const VethEnd& a, const VethEnd& b);

// True when `link` exists in the namespace ("" for the test's own).
bool linkExists(const std::string& netns, const std::string& link);

// One echo request from the namespace answered within a second; the
// overloads without a namespace ping from the test's own.
bool pings(const Netns& from, const std::string& to);
bool pings(const std::string& to);
// Polls pings until it holds, up to kPingWait: a tunnel's handshake after a
// (re)start can take many seconds on a loaded machine. Returns at once when
// the answer comes.
inline constexpr Duration kPingWait{90'000};
bool pingsSoon(const Netns& from, const std::string& to);
bool pingsSoon(const std::string& to);
// Polls until pings fails, up to kPingWait.
bool stopsPinging(const Netns& from, const std::string& to);

// Polls `condition` at once and then every `interval` until it holds or
// `timeout` has passed; returns whether it held.
bool waitUntil(const std::function<bool()>& condition, Duration timeout = Duration(10'000),
               Duration interval = Duration(20));

}  // namespace testsupport
