/*
 * Turns a WireGuard interface's own report into one `wgDeviceState`, so that both sources compare
 * alike. One path parses tab-separated dump text. The other finds a control socket, sends a get
 * request, collects the answer under a deadline and hands the text to the key=value parser. Both
 * parsers are all or nothing: a line they reject discards the peers gathered so far. No state is
 * shared between calls.
 */
#include "vpn/wg_device.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "common/encoding.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "vpn/server_peers.h"

namespace vpn {

namespace {

constexpr std::chrono::milliseconds kUAPILimit{2000};
// Tested before each read, so an answer can pass it by at most one 16384-byte buffer.
constexpr size_t kUAPIAnswerLimit = 16 << 20;
constexpr std::string_view kZeroKeyHex =
    "0000000000000000000000000000000000000000000000000000000000000000";

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

struct wipeOnExit {
  std::string& text;
  ~wipeOnExit() { wipe(text); }
};

// The whole text must be a number: "51820" passes, while "51820x" stops early, "70000" is out of
// range and empty text does not parse.
std::optional<int> port(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 65535) {
    return std::nullopt;
  }
  return v;
}

// A 64-digit hex key as standard base64.
std::optional<std::string> hexKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto raw = common::hexDecode(hex);
  if (!raw) return std::nullopt;
  std::string b64 = common::base64Encode(*raw);
  wipe(*raw);
  return b64;
}

}  // namespace

// Runs on a parser's early return too, so keys collected before a bad line are wiped as well.
wgDeviceState::~wgDeviceState() {
  for (auto& p : peers) wipe(p.presharedKey);
}

std::optional<wgDeviceState> parseWGDump(std::string_view dump) {
  // Without the trim, the final newline would give an empty last line, which the peer check below
  // rejects.
  const std::string_view text = common::trimSpace(dump);
  if (text.empty()) return std::nullopt;
  const auto lines = common::splitString(text, "\n");
  const auto head = common::splitString(lines.front(), "\t");
  if (head.size() < 4) return std::nullopt;
  auto listen = port(head[2]);
  if (!listen) return std::nullopt;
  wgDeviceState device;
  device.publicKey = head[1] == "(none)" ? "" : std::string(head[1]);
  device.listenPort = *listen;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = common::splitString(lines[i], "\t");
    if (f.size() < 4 || f[0].empty() || f[1].empty() || f[3].empty()) return std::nullopt;
    wgPeerState peer{std::string(f[0]), std::string(f[1]), {}};
    if (f[3] != "(none)") {
      for (auto ip : common::splitString(f[3], ",")) peer.allowedIPs.emplace_back(ip);
    }
    device.peers.push_back(std::move(peer));
  }
  return device;
}

std::optional<wgDeviceState> parseUAPIGet(std::string_view answer) {
  wgDeviceState device;
  bool done = false;
  for (auto line : common::splitString(answer, "\n")) {
    if (line.empty()) continue;
    // The errno line must come last: only empty lines may follow it.
    if (done) return std::nullopt;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "errno") {
      if (value != "0") return std::nullopt;
      done = true;
    } else if (key == "private_key") {
      auto raw = common::hexDecode(value);
      if (!raw || raw->size() != 32) return std::nullopt;
      // The socket reports the private key only, so the public one is derived here to match what
      // the dump states directly.
      auto pub = wgPublicKey(*raw);
      wipe(*raw);
      if (!pub) return std::nullopt;
      device.publicKey = *pub;
    } else if (key == "listen_port") {
      auto p = port(value);
      if (!p) return std::nullopt;
      device.listenPort = *p;
    } else if (key == "public_key") {
      auto pub = hexKey(value);
      if (!pub) return std::nullopt;
      // A public_key line opens a new peer; the preshared_key and allowed_ip lines after it belong
      // to that peer until the next one.
      device.peers.push_back({*pub, "(none)", {}});
    } else if (key == "preshared_key" || key == "allowed_ip") {
      if (device.peers.empty()) return std::nullopt;
      auto& peer = device.peers.back();
      if (key == "allowed_ip") {
        peer.allowedIPs.emplace_back(value);
      } else if (value != kZeroKeyHex) {
        auto psk = hexKey(value);
        if (!psk) return std::nullopt;
        peer.presharedKey = std::move(*psk);
      }
    }
    // Endpoints, counters, handshakes and versions are not compared.
  }
  // An answer cut off before its errno line is refused, even if each line in it parsed.
  if (!done) return std::nullopt;
  return device;
}

std::optional<std::string> uapiSocketPath(const std::string& socketDir, const std::string& name) {
  const std::string path = common::joinPath({socketDir, name + ".sock"});
  struct stat st {};
  // lstat does not follow links, so a symlink to a socket gives nothing.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<wgDeviceState> readUAPIDevice(const common::Context& ctx,
                                            const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed `addr` supplies.
  if (socketPath.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::nullopt;
  }
  // Fixed once before the loop, so an answer trickling in cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::steady_clock::duration>(ctx.remaining(), kUAPILimit);
  constexpr std::string_view kGet = "get=1\n\n";
  // MSG_NOSIGNAL turns a closed other end into an error instead of a SIGPIPE that could end the
  // process.
  if (::send(fd.get(), kGet.data(), kGet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kGet.size())) {
    return std::nullopt;
  }
  // The answer ends with an empty line after "errno=N".
  std::string answer;
  // Declared after `answer`, so it is destroyed first and wipes text that still exists, on each
  // return below.
  wipeOnExit wipeAnswer{answer};
  char buf[16384];
  while (!answer.ends_with("\n\n")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds to 0 and fails here; a negative timeout would make poll
    // wait forever.
    if (left.count() <= 0 || answer.size() > kUAPIAnswerLimit) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    answer.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  return parseUAPIGet(answer);
}

}  // namespace vpn
