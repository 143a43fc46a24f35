#include "vpn/server/wg_device.h"

#include <net/if.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>

#include "common/encoding.h"
#include "common/path.h"
#include "common/secret.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "vpn/server/server_peers.h"

namespace vpn {

namespace {

constexpr size_t kUAPIAnswerLimit = 16 << 20;
constexpr std::string_view kZeroKeyHex = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kNone = "(none)";

using common::wipe;

// A whole decimal number no larger than max.
template <class T> std::optional<T> number(std::string_view text, T max) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < T{} || v > max) {
    return std::nullopt;
  }
  return v;
}

std::optional<int> port(std::string_view text) { return number<int>(text, 65535); }

// "off" or a number; `wg` prints a mark in hex ("0x…").
std::optional<uint32_t> fwmark(std::string_view text) {
  if (text == "off") return 0u;
  if (text.starts_with("0x")) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    if (text.size() == 2 || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  }
  return number<uint32_t>(text, UINT32_MAX);
}

std::optional<int> keepalive(std::string_view text) {
  if (text == "off") return 0;
  return number<int>(text, 65535);
}

// A 64-digit hex key as standard base64, decoded on the stack: an answer
// holds two keys for each of thousands of peers.
std::optional<std::string> hexKey(std::string_view hex) {
  common::SecretBytes<32> raw;
  if (!common::hexDecodeTo(hex, raw.b)) return std::nullopt;
  return common::base64Encode(raw.view());
}

std::optional<WgPeerState> dumpPeer(std::string_view line) {
  const auto f = common::splitString(line, "\t");
  if (f.size() < 8 || f[0].empty() || f[1].empty() || f[2].empty() || f[3].empty()) {
    return std::nullopt;
  }
  WgPeerState peer;
  peer.publicKey = f[0];
  peer.presharedKey = f[1];
  peer.endpoint = f[2];
  if (f[3] != kNone) {
    for (auto ip : common::splitString(f[3], ",")) peer.allowedIPs.emplace_back(ip);
  }
  auto handshake = number<int64_t>(f[4], INT64_MAX);
  auto rx = number<uint64_t>(f[5], UINT64_MAX);
  auto tx = number<uint64_t>(f[6], UINT64_MAX);
  auto alive = keepalive(f[7]);
  if (!handshake || !rx || !tx || !alive) return std::nullopt;
  peer.latestHandshake = *handshake;
  peer.rxBytes = *rx;
  peer.txBytes = *tx;
  peer.persistentKeepalive = *alive;
  return peer;
}

// One "key=value" line of a peer section; false when it does not parse.
bool uapiPeerField(WgPeerState& peer, std::string_view key, std::string_view value) {
  if (key == "allowed_ip") {
    peer.allowedIPs.emplace_back(value);
  } else if (key == "preshared_key") {
    if (value == kZeroKeyHex) return true;
    auto psk = hexKey(value);
    if (!psk) return false;
    wipe(peer.presharedKey);
    peer.presharedKey = std::move(*psk);
  } else if (key == "endpoint") {
    peer.endpoint = value;
  } else if (key == "last_handshake_time_sec") {
    auto v = number<int64_t>(value, INT64_MAX);
    if (!v) return false;
    peer.latestHandshake = *v;
  } else if (key == "rx_bytes" || key == "tx_bytes") {
    auto v = number<uint64_t>(value, UINT64_MAX);
    if (!v) return false;
    (key == "rx_bytes" ? peer.rxBytes : peer.txBytes) = *v;
  } else if (key == "persistent_keepalive_interval") {
    auto v = number<int>(value, 65535);
    if (!v) return false;
    peer.persistentKeepalive = *v;
  }
  // Nanoseconds of the handshake and the protocol version are not kept.
  return true;
}

}  // namespace

WgDeviceState::~WgDeviceState() {
  for (auto& p : peers) wipe(p.presharedKey);
}

bool interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

std::optional<WgDeviceState> parseWGDump(std::string_view dump) {
  const std::string_view text = common::trimSpace(dump);
  if (text.empty()) return std::nullopt;
  const auto lines = common::splitString(text, "\n");
  const auto head = common::splitString(lines.front(), "\t");
  if (head.size() < 4) return std::nullopt;
  auto listen = port(head[2]);
  auto mark = fwmark(head[3]);
  if (!listen || !mark) return std::nullopt;
  WgDeviceState device;
  device.publicKey = head[1] == kNone ? "" : std::string(head[1]);
  device.listenPort = *listen;
  device.fwmark = *mark;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto peer = dumpPeer(lines[i]);
    if (!peer) return std::nullopt;
    device.peers.push_back(std::move(*peer));
  }
  return device;
}

std::optional<WgDeviceState> parseUAPIGet(std::string_view answer, UapiPeers peers, PublicKeyMemo* memo) {
  WgDeviceState device;
  bool done = false;
  bool skipping = false;  // inside the peers, which are not wanted
  // Line by line in place: an answer holds a few lines for each of its peers.
  for (size_t start = 0; start <= answer.size();) {
    const size_t end = std::min(answer.find('\n', start), answer.size());
    const std::string_view line = answer.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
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
      auto pub = memo != nullptr ? memo->derive(*raw) : wgPublicKey(*raw);
      wipe(*raw);
      if (!pub) return std::nullopt;
      device.publicKey = *pub;
    } else if (key == "listen_port") {
      auto p = port(value);
      if (!p) return std::nullopt;
      device.listenPort = *p;
    } else if (key == "fwmark") {
      auto mark = number<uint32_t>(value, UINT32_MAX);
      if (!mark) return std::nullopt;
      device.fwmark = *mark;
    } else if (skipping) {
      continue;
    } else if (key == "public_key" && peers == UapiPeers::kSkip) {
      skipping = true;
    } else if (key == "public_key") {
      auto pub = hexKey(value);
      if (!pub) return std::nullopt;
      WgPeerState peer;
      peer.publicKey = std::move(*pub);
      peer.presharedKey = kNone;
      peer.endpoint = kNone;
      device.peers.push_back(std::move(peer));
    } else if (!device.peers.empty()) {
      if (!uapiPeerField(device.peers.back(), key, value)) return std::nullopt;
    } else if (key == "allowed_ip" || key == "preshared_key" || key == "endpoint") {
      return std::nullopt;
    }
  }
  if (!done) return std::nullopt;
  return device;
}

std::optional<std::string> uapiSocketPath(const std::string& socketDir, const std::string& name) {
  const std::string path = common::joinPath({socketDir, name + ".sock"});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return path;
}

namespace {

// Sockets asked at once: well below the descriptors a daemon may hold.
constexpr size_t kUAPIAtOnce = 64;

// One "get" on a control socket: its connection and the answer so far.
struct UapiExchange {
  size_t index = 0;  // among the sockets asked
  common::UniqueFd fd;
  std::string answer;
  bool complete = false;
  std::chrono::steady_clock::time_point deadline;
  ~UapiExchange() { wipe(answer); }
};

// A connection to the socket with the request sent; none on failure.
common::UniqueFd sendGet(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  constexpr std::string_view kGet = "get=1\n\n";
  if (::send(fd.get(), kGet.data(), kGet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kGet.size())) {
    return {};
  }
  return fd;
}

// Takes what the socket has sent. The answer ends with an empty line after
// "errno=N"; a closed or failed connection, or one past the size bound, is
// dropped.
void receive(UapiExchange& x, std::span<char> buf) {
  const ssize_t n = ::recv(x.fd.get(), buf.data(), buf.size(), 0);
  if (n > 0) x.answer.append(buf.data(), static_cast<size_t>(n));
  if (x.answer.ends_with("\n\n")) {
    x.complete = true;
  } else if (n > 0 && x.answer.size() <= kUAPIAnswerLimit) {
    return;
  }
  x.fd.reset();
}

// Asks every socket, at most kUAPIAtOnce at a time: each one answered,
// failed or past its own deadline (the caller's, at most eachWithin from
// when it was asked) makes room for the next. Each complete answer goes to
// `answered` with its socket's index at once, so that it is parsed while the
// others are awaited, and is wiped right after.
void exchangeAll(const common::Context& ctx, const std::vector<std::string>& socketPaths,
                 std::chrono::milliseconds eachWithin,
                 const std::function<void(size_t index, std::string_view answer)>& answered) {
  std::vector<UapiExchange> exchanges(socketPaths.size());
  char buf[16384];
  struct WipeBuffer {
    char* data;
    size_t size;
    ~WipeBuffer() { wipe(data, size); }
  } wipeBuf{buf, sizeof(buf)};
  using Clock = std::chrono::steady_clock;
  std::vector<UapiExchange*> open;
  std::vector<pollfd> waiting;
  size_t next = 0;
  for (;;) {
    // The exchanges that ended make room before the next sockets are asked:
    // when all but a slow one end in the same round, the next are asked at
    // once instead of after the slow one's deadline.
    const auto now = Clock::now();
    std::erase_if(open, [&](UapiExchange* x) {
      if (x->fd && x->deadline <= now) x->fd.reset();
      return !x->fd;
    });
    while (next < exchanges.size() && open.size() < kUAPIAtOnce) {
      UapiExchange& x = exchanges[next];
      x.index = next;
      x.deadline = Clock::now() + std::min<Clock::duration>(ctx.remaining(), eachWithin);
      x.fd = sendGet(socketPaths[next++]);
      if (x.fd) open.push_back(&x);
    }
    if (open.empty()) return;  // every socket asked and done
    auto soonest = open.front()->deadline;
    waiting.clear();
    for (UapiExchange* x : open) {
      waiting.push_back({x->fd.get(), POLLIN, 0});
      soonest = std::min(soonest, x->deadline);
    }
    // Never negative: poll would wait for ever.
    const auto left = std::max(std::chrono::milliseconds::zero(),
                               std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()));
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      UapiExchange& x = *open[i];
      receive(x, buf);
      if (!x.complete) continue;
      answered(x.index, x.answer);
      wipe(x.answer);
      x.answer = std::string();
    }
  }
}

}  // namespace

std::vector<std::optional<WgDeviceState>> readUAPIDevices(const common::Context& ctx,
                                                          const std::vector<std::string>& socketPaths,
                                                          UapiPeers peers, PublicKeyMemo* memo,
                                                          std::chrono::milliseconds eachWithin) {
  std::vector<std::optional<WgDeviceState>> devices(socketPaths.size());
  exchangeAll(ctx, socketPaths, eachWithin, [&](size_t index, std::string_view answer) {
    devices[index] = parseUAPIGet(answer, peers, memo);
  });
  return devices;
}

namespace {

WgDeviceState withoutPeers(const WgDeviceState& whole) {
  WgDeviceState probe;
  probe.publicKey = whole.publicKey;
  probe.listenPort = whole.listenPort;
  probe.fwmark = whole.fwmark;
  return probe;
}

}  // namespace

std::vector<UapiProbeRead> readUAPIProbes(const common::Context& ctx,
                                          const std::vector<std::string>& socketPaths, PublicKeyMemo* memo) {
  std::vector<UapiProbeRead> reads(socketPaths.size());
  exchangeAll(ctx, socketPaths, kUAPILimit, [&](size_t index, std::string_view answer) {
    UapiProbeRead& read = reads[index];
    // An answer whose peers read holds a probe too: skipping the peers only
    // leaves out checks. Only one that does not read whole is read again.
    read.whole = parseUAPIGet(answer, UapiPeers::kRead, memo);
    read.probe = read.whole ? withoutPeers(*read.whole) : parseUAPIGet(answer, UapiPeers::kSkip, memo);
  });
  return reads;
}

std::optional<WgDeviceState> readUAPIDevice(const common::Context& ctx, const std::string& socketPath) {
  return std::move(readUAPIDevices(ctx, {socketPath}).front());
}

}  // namespace vpn
