// The HTTP/1.1 server. One I/O thread runs every connection asynchronously,
// so idle and slow clients cost no thread; a request reaches a worker thread
// only once its whole body is in, so a slow or stuck sender never holds one,
// unless the body is planned as a stream (an upload written as it arrives).
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/http.h"
#include "common/http_internal.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/secret.h"
#include "common/strings.h"

namespace common {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsSocket = asio::ssl::stream<Tcp::socket>;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// After the last response of a connection, what the client still sends is
// read and dropped for a while, so that closing does not reset the
// connection under a response the client has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kReadChunk = 4096;
constexpr const char* k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kMaxTlsFileBytes = 1 << 20;
// Bytes of a streamed body waiting for its handler's reads.
constexpr size_t kStreamHold = 256 * 1024;
// Forward-secret AEAD suites of a widely used intermediate profile (TLS
// 1.2), every TLS 1.3 suite, and three key-exchange groups.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTlsGroups = "X25519:P-256:P-384";

// Threads for handlers, started when every existing one is busy. Threads
// above the base exit after an idle while; the next job joins them. Once
// they are back at the base, the memory of the burst goes back to the
// system: each thread had its own allocator arena, and the allocator
// keeps freed pages of an arena.
class WorkerPool {
 public:
  WorkerPool(size_t max, size_t base, std::chrono::milliseconds idleTime, std::function<void()> trimHeap)
      : max_(std::max<size_t>(1, max)),
        base_(std::min(base, max_)),
        idleTime_(idleTime),
        trimHeap_(trimHeap ? std::move(trimHeap) : [] { ::malloc_trim(0); }) {}
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return threads_.empty() && trimming_ == 0; });
    joinRetired();
  }

  // Throws when no thread exists to run the job and none can be started.
  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    joinRetired();
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      try {
        const uint64_t id = ++nextId_;
        threads_.emplace(id, std::thread([this, id] { work(id); }));
        return;
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          jobs_.pop_back();
          throw;
        }
        // the running threads take it in turn
      }
    }
    cv_.notify_one();
  }

 private:
  void work(uint64_t id) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, idleTime_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty() && (stopping_ || (!woken && threads_.size() > base_))) break;
      if (jobs_.empty()) continue;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    auto self = threads_.find(id);
    std::thread handle = std::move(self->second);
    threads_.erase(self);
    if (!stopping_ && threads_.size() == base_) {
      // The trim takes tens of milliseconds: done before the handle is
      // retired, as whoever joins the retired holds the lock meanwhile.
      ++trimming_;
      lock.unlock();
      trimHeap_();
      lock.lock();
      --trimming_;
    }
    // Its handle is joined later by another thread; nothing here touches
    // the pool after.
    retired_.push_back(std::move(handle));
    cv_.notify_all();
  }

  void joinRetired() {
    for (auto& t : retired_) t.join();
    retired_.clear();
  }

  const size_t max_;
  const size_t base_;
  const std::chrono::milliseconds idleTime_;
  const std::function<void()> trimHeap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> retired_;
  uint64_t nextId_ = 0;
  size_t idle_ = 0;
  size_t trimming_ = 0;  // exiting threads trimming the heap, on no list
  bool stopping_ = false;
};

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  virtual void start() = 0;
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;
  // senderKnown: the handler's request proved who sent it.
  virtual void handlerDone(HttpResponse response, bool senderKnown) = 0;
  virtual void planned(HttpRequest request, HttpBodyPlan plan) = 0;
  // Since when a keep-alive connection of unknown senders waits for its
  // next request.
  virtual std::optional<Clock::time_point> keepAliveSince() const = 0;
  // Since when the unfinished request of an unknown sender (its handshake,
  // header or anonymous body still arriving) has been on its way.
  virtual std::optional<Clock::time_point> unfinishedSince() const = 0;
};

// A body handed to its handler as it arrives. The I/O thread pushes what
// arrives and pauses once `hold` bytes wait; the handler's reads take them
// and resume the I/O thread once half of them are gone.
class BodyStream {
 public:
  explicit BodyStream(size_t hold) : hold_(hold) {}

  // I/O thread: whether more may be pushed; false pauses until resumed.
  bool roomOrPause() {
    std::lock_guard lock(mu_);
    if (data_.size() < hold_) return true;
    paused_ = true;
    return false;
  }
  void push(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      data_.append(bytes);
    }
    cv_.notify_all();
  }
  // The end of the body, or the code its reader fails with after the rest.
  void finish(std::string error) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      error_ = std::move(error);
    }
    cv_.notify_all();
  }

  // Worker thread.
  size_t read(char* out, size_t n, const std::function<void()>& resume) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || ended_; });
    if (data_.empty()) {
      if (!error_.empty()) throw Error(error_);
      return 0;
    }
    const size_t k = std::min(n, data_.size());
    std::memcpy(out, data_.data(), k);
    data_.erase(0, k);
    const bool wake = paused_ && data_.size() < hold_ / 2;
    if (wake) paused_ = false;
    lock.unlock();
    if (wake) resume();
    return k;
  }

 private:
  const size_t hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool paused_ = false;
  bool ended_ = false;
  std::string error_;
};

class StreamReader : public HttpBodyReader {
 public:
  StreamReader(std::shared_ptr<BodyStream> stream, std::function<void()> resume)
      : bodyStream_(std::move(stream)), resume_(std::move(resume)) {}
  size_t read(char* data, size_t n) override { return bodyStream_->read(data, n, resume_); }

 private:
  std::shared_ptr<BodyStream> bodyStream_;
  std::function<void()> resume_;
};

// The body of a request whose body went past the server's limit.
class TooLargeBodyReader : public HttpBodyReader {
 public:
  size_t read(char*, size_t) override { throw Error(kHttpBodyTooLarge); }
};

std::string httpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// The reply to a request that never reached a handler; the connection closes after it.
std::string plainReply(int status, std::string_view reason) {
  std::string line = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         line;
}

bool sameText(std::string_view a, std::string_view b);

// The same with the headers and body the server was given for it.
std::string customReply(int status, std::string_view reason, const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : r.headers.fields()) {
    if (sameText(name, "Connection") || sameText(name, "Content-Length") ||
        sameText(name, "Transfer-Encoding"))
      continue;
    out += name + ": " + value + "\r\n";
  }
  return out + "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string endpointText(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// What one address's connections are counted under: an IPv4 address
// itself, an IPv6 one by its /64, the network one host normally holds.
std::string addressKey(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Half the soft descriptor limit, when the options name no cap.
size_t connectionCap(size_t configured) {
  if (configured > 0) return configured;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<size_t>(1, static_cast<size_t>(limit.rlim_cur / 2));
}

HttpResponse plainBusyResponse() {
  HttpResponse r;
  r.status = 503;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = "503 Service Unavailable";
  return r;
}

HttpResponse plainErrorResponse(int status) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = status == 503 ? "503 Service Unavailable" : "500 Internal Server Error";
  return r;
}

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Accept failures that pass (out of descriptors or memory, an aborted
// handshake) are retried after a pause; the others end the server.
bool acceptErrorIsFatal(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

// "host:port" of a listener; the host may be empty (every address).
std::pair<std::string, std::string> listenAddress(const std::string& address) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    throw Error::wrap(kHttpServerInvalid, Error("address " + address + ": not host:port"));
  }
  if (!parseUint16(port)) {
    throw Error::wrap(kHttpServerInvalid, Error("address " + address + ": invalid port"));
  }
  return {host, port};
}

std::unique_ptr<asio::ssl::context> serverTlsContext(const std::string& certFile,
                                                     const std::string& keyFile) {
  // The administrator's own files: a link to them is fine.
  std::string cert = readRegularFile(certFile, {.maxBytes = kMaxTlsFileBytes}, LastLink::kFollow);
  std::string key = readRegularFile(keyFile, {.maxBytes = kMaxTlsFileBytes}, LastLink::kFollow);
  WipeOnExit wipeKey{key};

  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The client picks among suites that are all strong: one without AES
  // instructions prefers ChaCha20, which the server must not overrule.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kTlsGroups) != 1) {
    throw Error::wrap(kHttpServerInvalid, Error("tls: " + httpdetail::takeOpensslErrors()));
  }
  error_code ec;
  tls->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) throw Error::wrap(kHttpServerInvalid, Error(certFile + ": " + ec.message()));
  tls->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec) throw Error::wrap(kHttpServerInvalid, Error(keyFile + ": " + ec.message()));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw Error::wrap(kHttpServerInvalid, Error(keyFile + ": " + httpdetail::takeOpensslErrors()));
  }
  return tls;
}

}  // namespace

struct HttpServer::Impl {
  struct UnixListener {
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer pause;
    std::chrono::milliseconds backoff{0};
  };
  struct TlsListener {
    Tcp::acceptor acceptor;
    asio::steady_timer pause;
    std::unique_ptr<asio::ssl::context> tls;
    std::chrono::milliseconds backoff{0};
  };

  Impl(HttpHandler h, HttpServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        keepRunning(asio::make_work_guard(ioc)),
        maxConnections(connectionCap(options.maxConnections)),
        busyResponse(options.busyResponse.value_or(plainBusyResponse())),
        bodiesBusyResponse(options.bodiesBusyResponse.value_or(busyResponse)),
        workers(options.maxWorkers, options.baseWorkers, options.workerIdleTime, options.trimHeap) {}

  HttpHandler handler;
  const HttpServerOptions options;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // Every request's context derives from it; cancelled when everything closes.
  Context base = Context::background().withCancel();
  const size_t maxConnections;
  const HttpResponse busyResponse;
  const HttpResponse bodiesBusyResponse;
  // Body bytes read and not yet let go by their handler (any thread).
  std::atomic<uint64_t> bufferedBody{0};

  // Takes n more body bytes unless that goes past maxBufferedBodyBytes.
  bool holdBody(uint64_t n) {
    uint64_t now = bufferedBody.load();
    do {
      if (options.maxBufferedBodyBytes != 0 && now + n > options.maxBufferedBodyBytes) return false;
    } while (!bufferedBody.compare_exchange_weak(now, now + n));
    return true;
  }
  void releaseBody(uint64_t n) { bufferedBody -= n; }
  // The hold of a body handed to a handler, let go once the handler is done with it.
  class BodyHold {
   public:
    BodyHold(Impl& impl, uint64_t bytes) : impl_(impl), bytes_(bytes) {}
    ~BodyHold() { impl_.releaseBody(bytes_); }
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;

   private:
    Impl& impl_;
    const uint64_t bytes_;
  };

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::list<UnixListener> unixListeners;
  std::list<TlsListener> tlsListeners;
  bool serveCalled = false;
  bool serving = false;
  bool stopRequested = false;
  bool stopBegun = false;
  size_t open = 0;
  std::optional<Error> fatal;

  // The reply the server makes itself for a request with that status.
  HttpResponse serverError(int status) const {
    if (options.errorResponse) {
      try {
        HttpResponse r = options.errorResponse(status);
        r.status = status;
        return r;
      } catch (...) {
        // the plain form below
      }
    }
    return plainErrorResponse(status);
  }

  // I/O thread only.
  struct AddressUse {
    size_t connections = 0;
    size_t pending = 0;  // no whole request header yet
    uint64_t anonymousBody = 0;
    bool logged = false;
  };
  std::unordered_map<std::string, AddressUse> addresses;
  uint64_t anonymousBody = 0;
  bool anonymousLogged = false;
  asio::steady_timer crowdSweep{ioc};
  bool sweeping = false;
  uint64_t nextId = 0;
  std::unordered_map<uint64_t, std::weak_ptr<ConnectionBase>> connections;
  bool stopping = false;
  size_t served = 0;    // connections within the cap
  size_t refusing = 0;  // connections past it, waiting for their refusal
  bool refusalLogged = false;
  bool dropLogged = false;
  bool bodiesRefusedLogged = false;

  WorkerPool workers;  // last: joined before the rest goes

  void accept(UnixListener& l);
  void accept(TlsListener& l);
  bool peerAllowed(const HttpPeerCredentials& peer);
  bool privileged(const HttpPeerCredentials& peer);
  template <class Listener> bool acceptFailed(Listener& l, const error_code& ec);
  enum class Admission { kServe, kRefuse, kDrop };
  // Whether a new connection is served, refused with busyResponse or
  // closed; privileged ones may take the reserved places.
  Admission admit(bool privileged);
  // Closes a connection of unknown senders for a new one at the cap.
  void makeRoom();
  // Takes a place for a new connection of the address; false past its bounds.
  bool admitAddress(const std::string& key);
  // A connection of the address begins or ends waiting for a request.
  void pendingChanged(const std::string& key, bool pending);
  bool pendingFull(const std::string& key) const;
  void addressEnded(const std::string& key, bool pending);
  bool holdAnonymous(const std::string& key, uint64_t n);
  void releaseAnonymous(const std::string& key, uint64_t n);
  void sweepCrowd();
  void addConnection(std::shared_ptr<ConnectionBase> conn, bool refused);
  void connectionEnded(uint64_t id, bool refused);
  void plan(std::shared_ptr<ConnectionBase> conn, HttpRequest request);
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  void dispatch(std::shared_ptr<ConnectionBase> conn, HttpRequest request, uint64_t heldBody);
  void submitHandler(std::shared_ptr<ConnectionBase> conn, HttpRequest request, WorkGuard working,
                     std::shared_ptr<BodyHold> hold);
  HttpResponse runHandler(HttpRequest& request);
  void beginStop();
  void closeAll();
  void fail(Error error);
  void closeListeners();
  std::vector<std::shared_ptr<ConnectionBase>> liveConnections();
};

namespace {

template <class Stream> class Connection final : public ConnectionBase {
  static constexpr bool kTls = std::is_same_v<Stream, TlsSocket>;
  enum class Phase {
    kHandshake,
    kIdle,
    kReading,
    kPlanning,
    kBody,
    kStreaming,
    kHandling,
    kWriting,
    kClosing
  };

 public:
  Connection(HttpServer::Impl& server, uint64_t id, Stream stream, std::string remote, std::string address,
             std::optional<HttpPeerCredentials> peer, bool refused)
      : server_(server),
        opts_(server.options),
        id_(id),
        stream_(std::move(stream)),
        timer_(server.ioc),
        buf_(server.options.maxHeaderBytes + 65536),
        remote_(std::move(remote)),
        address_(std::move(address)),
        peer_(peer),
        refused_(refused) {}

  std::optional<Clock::time_point> keepAliveSince() const override {
    if (phase_ == Phase::kIdle && !firstRequest_ && !closed_ && !signedIn_ && !refused_) return waitStart_;
    return std::nullopt;
  }

  std::optional<Clock::time_point> unfinishedSince() const override {
    if (closed_ || signedIn_ || refused_) return std::nullopt;
    const bool header =
        phase_ == Phase::kHandshake || phase_ == Phase::kReading || (phase_ == Phase::kIdle && firstRequest_);
    if (header || (phase_ == Phase::kBody && anonymous_)) return unfinishedSince_;
    return std::nullopt;
  }

  void planned(HttpRequest request, HttpBodyPlan plan) override {
    handlerRunning_ = false;
    if (closed_) {
      maybeFinish();
      return;
    }
    // Time spent deciding is not the sender's.
    readDeadline_ += Clock::now() - planStart_;
    request_ = std::move(request);
    if (request_->senderKnown) signedIn_ = true;
    if (plan.answer) {
      refuse(*plan.answer);
      return;
    }
    if (!plan.anonymous) {
      setPending(false);
    } else if (!pending_) {
      // A body from an unknown sender on a kept connection waits like a new one.
      if (server_.pendingFull(address_)) {
        refuse(server_.busyResponse);
        return;
      }
      setPending(true);
    }
    readBody(plan);
  }

  void start() override {
    waitStart_ = Clock::now();
    unfinishedSince_ = waitStart_;
    if constexpr (kTls) {
      phase_ = Phase::kHandshake;
      arm(Clock::now() + opts_.readHeaderTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = self()](const error_code& ec) { self->onHandshake(ec); });
    } else {
      beginRequest();
    }
  }

  void closeIfIdle() override {
    if (phase_ == Phase::kIdle || phase_ == Phase::kHandshake) closeSocket();
  }

  void forceClose() override { closeSocket(); }

  void handlerDone(HttpResponse response, bool senderKnown) override {
    handlerRunning_ = false;
    if (senderKnown) signedIn_ = true;
    if (requestCtx_) requestCtx_->cancel();
    requestCtx_.reset();
    endStream(kHttpBodyReadFailed);  // nobody reads the rest
    if (closed_) {
      maybeFinish();
      return;
    }
    if (!parser_->is_done() || server_.stopping || peerGone_) keepAlive_ = false;
    bool headerOnly = buildResponse(std::move(response));
    phase_ = Phase::kWriting;
    arm(Clock::now() + opts_.writeTimeout);
    auto done = [self = self()](const error_code& ec, size_t) { self->onWritten(ec); };
    if (headerOnly) {
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

 private:
  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }
  auto& socket() { return stream_.lowest_layer(); }

  void onHandshake(const error_code& ec) {
    disarm();
    if (closed_) return;
    if (ec) {
      closeSocket();
      return;
    }
    beginRequest();
  }

  // Waits for the first bytes of the next request.
  void beginRequest() {
    if (server_.stopping) {
      closeSocket();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opts_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);  // counted in parseBody against maxBodyBytes
    parser_->on_chunk_header(chunkHeader_);
    request_.reset();
    body_.clear();
    bodyStream_.reset();
    streamDone_ = false;
    streamed_ = 0;
    anonymous_ = false;
    isHead_ = false;
    peerGone_ = false;
    phase_ = Phase::kIdle;
    auto now = Clock::now();
    if (!firstRequest_) waitStart_ = now;
    if (firstRequest_) requestStart_ = now;
    if (buf_.size() > 0) {
      if (!firstRequest_) requestStart_ = now;
      readHeaders();
      return;
    }
    arm(firstRequest_ ? now + opts_.readHeaderTimeout : now + opts_.idleTimeout);
    awaitBytes();
  }

  // Reads whatever arrives: the start of the next request or the rest of
  // its header, the client's end while a handler runs, or what is dropped
  // while closing. It reads into a buffer of its own and appends to buf_
  // only on completion, so buf_ may be consumed while this read is pending.
  void awaitBytes() {
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0 || readPending_) return;
    readPending_ = true;
    stream_.async_read_some(asio::buffer(chunk_.data(), std::min(room, chunk_.size())),
                            [self = self()](const error_code& ec, size_t n) { self->onBytes(ec, n); });
  }

  void onBytes(const error_code& ec, size_t n) {
    readPending_ = false;
    if (closed_) return;
    if (phase_ == Phase::kClosing) {
      if constexpr (kTls) {
        shutdownTls();
      } else {
        lingerBytes_ += n;
        if (ec || lingerBytes_ > kLingerBytes) {
          closeSocket();
        } else {
          awaitBytes();
        }
      }
      return;
    }
    if (!ec) {
      asio::buffer_copy(buf_.prepare(n), asio::buffer(chunk_.data(), n));
      buf_.commit(n);
    }
    switch (phase_) {
      case Phase::kHandling:
      case Phase::kWriting:
        // The client went away (or half-closed) while its request ran.
        if (ec) {
          peerGone_ = true;
          if (requestCtx_) requestCtx_->cancel();
        }
        return;
      case Phase::kBody:
        if (ec) {
          closeSocket();  // the client went away before its body was in
        } else {
          parseBody();
        }
        return;
      case Phase::kStreaming:
        if (ec) {
          peerGone_ = true;
          endStream(kHttpBodyReadFailed);
          if (requestCtx_) requestCtx_->cancel();
        } else {
          parseStream();
        }
        return;
      case Phase::kIdle:
        if (ec) {
          closeSocket();
          return;
        }
        if (!firstRequest_) requestStart_ = Clock::now();
        readHeaders();
        return;
      case Phase::kReading:
        if (ec) {
          onHeaders(ec);
        } else {
          parseHeaders();
        }
        return;
      default:
        return;
    }
  }

  void readHeaders() {
    phase_ = Phase::kReading;
    if (!firstRequest_) unfinishedSince_ = requestStart_;
    headerBytes_ = 0;
    readDeadline_ = requestStart_ + opts_.readTimeout;
    arm(std::min(requestStart_ + opts_.readHeaderTimeout, readDeadline_));
    parseHeaders();
  }

  // Feeds the parser by hand: it consumes complete fields as they come, so
  // its own limit would only bound the unparsed rest, not the whole header.
  void parseHeaders() {
    while (buf_.size() > 0 && !parser_->is_header_done()) {
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      headerBytes_ += used;
      if (ec == http::error::need_more) break;
      if (ec) {
        onHeaders(ec);
        return;
      }
    }
    if (parser_->is_header_done()) {
      onHeaders({});
      return;
    }
    if (headerBytes_ + buf_.size() > opts_.maxHeaderBytes) {
      onHeaders(http::error::header_limit);
      return;
    }
    awaitBytes();  // a read still pending from the last request delivers here too
  }

  void onHeaders(error_code ec) {
    disarm();
    if (closed_) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      replyPlain(431, "Request Header Fields Too Large");
      return;
    }
    bool malformed = ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) {
      replyPlain(400, "Bad Request");
      return;
    }
    if (ec) {
      closeSocket();  // the client went away, or the time ran out
      return;
    }
    if (!framingValid()) {
      replyPlain(400, "Bad Request");
      return;
    }
    request_ = makeRequest();
    if (!request_) {
      replyPlain(400, "Bad Request");
      return;
    }
    // A body waits for its plan: one from an unknown sender keeps the
    // connection waiting for its request.
    if (parser_->is_done() || !opts_.planBody) setPending(false);
    firstRequest_ = false;
    if (refused_) {
      refuse(server_.busyResponse);
      return;
    }
    readBodyThenDispatch();
  }

  // A body is either chunked, as the only transfer coding, or counted by
  // Content-Length: anything else could make this server and a proxy in
  // front of it see different requests.
  bool framingValid() const {
    const auto& msg = parser_->get();
    size_t codings = msg.count(http::field::transfer_encoding);
    if (codings == 0) return true;
    if (codings > 1 || msg.count(http::field::content_length) > 0) return false;
    return sameText(trimSpace(msg[http::field::transfer_encoding]), "chunked");
  }

  void readBodyThenDispatch() {
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (opts_.planBody) {
      // Decided on a worker, as the decision may wait for the handler's
      // state; nothing more of the body is read meanwhile.
      phase_ = Phase::kPlanning;
      disarm();
      planStart_ = Clock::now();
      handlerRunning_ = true;
      auto request = std::move(*request_);
      request_.reset();
      server_.plan(shared_from_this(), std::move(request));
      return;
    }
    HttpBodyPlan plan;
    plan.limit = opts_.bodyLimit ? opts_.bodyLimit(*request_) : opts_.maxBodyBytes;
    readBody(plan);
  }

  void readBody(const HttpBodyPlan& plan) {
    bodyLimit_ = std::min(plan.limit, opts_.maxBodyBytes);
    anonymous_ = plan.anonymous;
    pooled_ = !anonymous_ && bodyLimit_ > opts_.unpooledBodyBytes;
    auto length = parser_->content_length();
    if (length && *length > bodyLimit_) {
      refuseBody();  // nothing of it is read, not even after 100-continue
      return;
    }
    if (anonymous_ && opts_.anonymousBodyTimeout.count() > 0) {
      arm(std::min(readDeadline_, Clock::now() + opts_.anonymousBodyTimeout));
    } else {
      arm(readDeadline_);
    }
    if (plan.stream) {
      startStream();
    } else {
      phase_ = Phase::kBody;
    }
    const auto& msg = parser_->get();
    if (msg.version() >= 11 && sameText(msg[http::field::expect], "100-continue")) {
      asio::async_write(stream_, asio::buffer(k100Continue, std::strlen(k100Continue)),
                        [self = self()](const error_code& ec, size_t) {
                          if (self->closed_) return;
                          if (ec) {
                            self->closeSocket();
                          } else {
                            self->continueBody();
                          }
                        });
      return;
    }
    continueBody();
  }

  void continueBody() {
    if (phase_ != Phase::kStreaming) {
      parseBody();
      return;
    }
    // Only now, once a 100 Continue is out: the handler's reply may follow.
    if (request_) {
      handlerRunning_ = true;
      auto request = std::move(*request_);
      request_.reset();
      server_.dispatch(shared_from_this(), std::move(request), 0);
    }
    parseStream();
  }

  // The handler will read the body through a BodyStream.
  void startStream() {
    phase_ = Phase::kStreaming;
    bodyStream_ = std::make_shared<BodyStream>(kStreamHold);
    std::weak_ptr<Connection> weak = self();
    asio::io_context& ioc = server_.ioc;
    request_->reader = std::make_shared<StreamReader>(bodyStream_, [weak, &ioc] {
      asio::post(ioc, [weak] {
        if (auto conn = weak.lock()) conn->parseStream();
      });
    });
  }

  // Hands what has arrived of a streamed body to its handler, up to what
  // the stream holds.
  void parseStream() {
    if (phase_ != Phase::kStreaming || closed_ || streamDone_) return;
    parser_->eager(true);
    while (buf_.size() > 0 && !parser_->is_done()) {
      if (!bodyStream_->roomOrPause()) return;  // the handler's read resumes it
      uint64_t room = std::min<uint64_t>({bodyLimit_ + 1 - streamed_, 65536, buf_.size()});
      body_.resize(room);
      auto& piece = parser_->get().body();
      piece.data = body_.data();
      piece.size = room;
      piece.more = true;
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      body_.resize(room - piece.size);
      streamed_ += body_.size();
      if (!body_.empty()) bodyStream_->push(body_);
      body_.clear();
      if (ec == http::error::need_buffer) {
        if (streamed_ > bodyLimit_) break;
        continue;
      }
      if (ec == http::error::need_more) break;
      if (ec) {
        endStream(ec == http::error::body_limit ? kHttpBodyTooLarge : kHttpBodyReadFailed);
        return;
      }
    }
    if (streamed_ > bodyLimit_) {
      endStream(kHttpBodyTooLarge);
      return;
    }
    if (parser_->is_done()) {
      disarm();
      endStream("");
      awaitBytes();  // notices a client that goes away meanwhile
      return;
    }
    awaitBytes();
  }

  // The streamed body is whole, or fails with `error` once read up to here.
  void endStream(std::string error) {
    if (!bodyStream_ || streamDone_) return;
    streamDone_ = true;
    if (!error.empty()) disarm();
    bodyStream_->finish(std::move(error));
  }

  // Moves what has arrived of the body into body_, under the request's
  // deadline; the handler starts once all of it is in.
  void parseBody() {
    if (phase_ != Phase::kBody || closed_) return;
    parser_->eager(true);
    while (buf_.size() > 0 && !parser_->is_done()) {
      // One byte beyond the limit tells a body at the limit from a longer one;
      // no more than has arrived is held against the server's bound.
      uint64_t room = std::min<uint64_t>({bodyLimit_ + 1 - body_.size(), 65536, buf_.size()});
      if (room == 0) break;
      if (!hold(room)) {
        refuseForBodies();
        return;
      }
      size_t old = body_.size();
      body_.resize(old + room);
      auto& piece = parser_->get().body();
      piece.data = body_.data() + old;
      piece.size = room;
      piece.more = true;
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      body_.resize(old + room - piece.size);
      letGo(piece.size);
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) {
        refuseBody();
        return;
      }
      if (ec) {
        disarm();
        replyPlain(400, "Bad Request");  // broken chunk framing
        return;
      }
    }
    if (body_.size() > bodyLimit_) {
      refuseBody();
      return;
    }
    if (parser_->is_done()) {
      disarm();
      request_->body = std::move(body_);
      body_.clear();
      dispatch();
      return;
    }
    awaitBytes();
  }

  // Answers for a handler that never runs; the body is left unread, so the
  // connection closes after the response.
  void refuse(const HttpResponse& response) {
    phase_ = Phase::kHandling;
    handlerRunning_ = true;
    keepAlive_ = false;
    handlerDone(response, false);
  }

  // The bodies of all connections fill what the server holds: this one is
  // answered busy, and the rest of it is never read.
  void refuseForBodies() {
    disarm();
    if (anonymous_) {
      dropBody();
      refuse(server_.busyResponse);
      return;
    }
    dropBody();
    if (!server_.bodiesRefusedLogged) {
      server_.bodiesRefusedLogged = true;
      logLine("http: request bodies fill " + std::to_string(opts_.maxBufferedBodyBytes) +
              " bytes, the limit: refusing a request");
    }
    refuse(server_.bodiesBusyResponse);
  }

  void dropBody() {
    body_.clear();
    body_.shrink_to_fit();
    letGo(held_);
  }

  // Holds n more body bytes against the server's bound, if this request's
  // body counts there: the anonymous bounds, or the one of large bodies.
  bool hold(uint64_t n) {
    if (anonymous_) {
      if (!server_.holdAnonymous(address_, n)) return false;
      held_ += n;
      return true;
    }
    if (!pooled_) return true;
    if (!server_.holdBody(n)) return false;
    held_ += n;
    server_.bodiesRefusedLogged = false;
    return true;
  }

  void letGo(uint64_t n) {
    if (anonymous_) {
      held_ -= n;
      server_.releaseAnonymous(address_, n);
      return;
    }
    if (!pooled_) return;
    held_ -= n;
    server_.releaseBody(n);
  }

  // The handler learns of the body only that it is too large; the rest of
  // it is never read, so the connection closes after the response.
  void refuseBody() {
    disarm();
    dropBody();
    keepAlive_ = false;
    request_->reader = std::make_shared<TooLargeBodyReader>();
    dispatch();
  }

  void dispatch() {
    setPending(false);
    phase_ = Phase::kHandling;
    handlerRunning_ = true;
    auto request = std::move(*request_);
    request_.reset();
    // An anonymous body is bounded while it arrives; its handler holds
    // it from here, under the worker bound.
    if (anonymous_) letGo(held_);
    // The handler holds the body from here.
    server_.dispatch(shared_from_this(), std::move(request), std::exchange(held_, 0));
    awaitBytes();  // notices a client that goes away meanwhile
  }

  // Refuses at once a chunk that would take the body past the limit.
  void onChunkHeader(std::uint64_t size, error_code& ec) {
    // During put() body_ holds room not yet filled: the piece's size.
    uint64_t received = streamed_ + body_.size() - parser_->get().body().size;
    if (size > bodyLimit_ - std::min<uint64_t>(received, bodyLimit_)) {
      ec = http::error::body_limit;
    }
  }

  std::optional<HttpRequest> makeRequest() {
    const auto& msg = parser_->get();
    // One Host for HTTP/1.1, at most one before it.
    size_t hosts = msg.count(http::field::host);
    if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) return std::nullopt;
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!percentDecode(req.target.substr(0, req.target.find('?')), false)) return std::nullopt;
    try {
      for (const auto& field : msg) {
        req.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
    } catch (const Error&) {
      return std::nullopt;
    }
    req.context = server_.base.withCancel();
    requestCtx_ = req.context;
    req.remoteAddr = remote_;
    req.peer = peer_;
    req.tls = kTls;
    keepAlive_ = msg.keep_alive();
    isHead_ = msg.method() == http::verb::head;
    version_ = msg.version();
    return req;
  }

  // Fills the response to send; true when only its header goes out.
  bool buildResponse(HttpResponse r) {
    int status = r.status;
    if (status < 200 || status > 599) {
      status = 500;
      r = server_.serverError(500);
      keepAlive_ = false;
    }
    bool noContent = status == 204 || status == 304;
    bool keepLength = isHead_ || status == 304;
    response_.emplace();
    response_->version(version_);
    response_->result(static_cast<unsigned>(status));
    bool hasLength = false;
    for (const auto& [name, value] : r.headers.fields()) {
      if (sameText(name, "Connection")) {
        if (sameText(value, "close")) keepAlive_ = false;
        continue;
      }
      if (sameText(name, "Transfer-Encoding")) continue;
      if (sameText(name, "Content-Length")) {
        if (!keepLength) continue;
        hasLength = true;
      }
      response_->insert(name, value);
    }
    if (!r.headers.has("Date")) response_->set(http::field::date, httpDate());
    // The body stays with the connection until it is written; a shared one
    // is written from where it is.
    sharedBody_ = std::move(r.sharedBody);
    if (!sharedBody_) ownBody_ = std::move(r.body);
    const std::string_view sent = sharedBody_ ? std::string_view(*sharedBody_) : std::string_view(ownBody_);
    if (!noContent && !hasLength) response_->content_length(sent.size());
    if (!isHead_ && !noContent) response_->body() = {sent.data(), sent.size()};
    response_->keep_alive(keepAlive_);
    serializer_.emplace(*response_);
    return isHead_ || noContent;
  }

  void onWritten(const error_code& ec) {
    disarm();
    serializer_.reset();
    response_.reset();
    ownBody_ = std::string();
    sharedBody_.reset();
    if (closed_) return;
    if (ec) {
      closeSocket();
      return;
    }
    if (!keepAlive_ || peerGone_ || server_.stopping) {
      closeGracefully();
      return;
    }
    beginRequest();
  }

  void replyPlain(int status, std::string_view reason) {
    phase_ = Phase::kWriting;
    keepAlive_ = false;
    plain_ = opts_.errorResponse ? customReply(status, reason, server_.serverError(status))
                                 : plainReply(status, reason);
    arm(Clock::now() + opts_.writeTimeout);
    asio::async_write(stream_, asio::buffer(plain_), [self = self()](const error_code& ec, size_t) {
      self->disarm();
      if (self->closed_) return;
      if (ec) {
        self->closeSocket();
      } else {
        self->closeGracefully();
      }
    });
  }

  // Ends the connection after its last response: TLS says goodbye with
  // close_notify, plain sockets shut down their sending side and drop what
  // still comes in, both for a short while at most.
  void closeGracefully() {
    phase_ = Phase::kClosing;
    arm(Clock::now() + kLingerTime);
    if constexpr (kTls) {
      if (readPending_) {
        error_code ignored;
        socket().cancel(ignored);  // onBytes goes on with the TLS shutdown
      } else {
        shutdownTls();
      }
    } else {
      error_code ignored;
      socket().shutdown(asio::socket_base::shutdown_send, ignored);
      buf_.consume(buf_.size());
      awaitBytes();
    }
  }

  void shutdownTls() {
    if constexpr (kTls) {
      if (tlsShutdownStarted_) return;
      tlsShutdownStarted_ = true;
      stream_.async_shutdown([self = self()](const error_code&) { self->closeSocket(); });
    }
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket().shutdown(asio::socket_base::shutdown_both, ignored);
    socket().close(ignored);
    timer_.cancel();
    if (requestCtx_) requestCtx_->cancel();
    endStream(kHttpBodyReadFailed);
    dropBody();
    maybeFinish();
  }

  void setPending(bool pending) {
    if (pending_ == pending) return;
    pending_ = pending;
    server_.pendingChanged(address_, pending);
  }

  void maybeFinish() {
    if (closed_ && !handlerRunning_ && !finished_) {
      finished_ = true;
      server_.addressEnded(address_, pending_);
      server_.connectionEnded(id_, refused_);
    }
  }

  void arm(Clock::time_point deadline) {
    uint64_t gen = ++timerGen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = self(), gen](const error_code& ec) {
      if (!ec && gen == self->timerGen_) {
        self->timedOut_ = true;
        self->closeSocket();
      }
    });
  }

  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  HttpServer::Impl& server_;
  const HttpServerOptions& opts_;
  const uint64_t id_;
  Stream stream_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  beast::flat_buffer buf_;
  std::array<char, kReadChunk> chunk_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  using ResponseBody = http::span_body<const char>;
  std::optional<http::response<ResponseBody>> response_;
  std::optional<http::response_serializer<ResponseBody>> serializer_;
  // What response_'s body spans: the handler's own text or a shared one.
  std::string ownBody_;
  std::shared_ptr<const std::string> sharedBody_;
  std::string plain_;
  const std::string remote_;
  const std::string address_;  // what the per-address bounds count it under
  // Waiting for a request: no whole header yet, or an anonymous body.
  bool pending_ = true;
  // A request on it proved its sender: never closed to make room.
  bool signedIn_ = false;
  const std::optional<HttpPeerCredentials> peer_;
  // Past the server's cap: its first request gets the busy response.
  const bool refused_;
  std::optional<Context> requestCtx_;
  // The request whose body is being read, and what has come of it.
  std::optional<HttpRequest> request_;
  std::string body_;
  uint64_t held_ = 0;                       // body bytes counted against the server's bound
  uint64_t bodyLimit_ = 0;                  // of the request being read
  bool pooled_ = true;                      // its body counts against the server's bound
  bool anonymous_ = false;                  // ...or against the anonymous bounds
  std::shared_ptr<BodyStream> bodyStream_;  // of a streamed body
  bool streamDone_ = false;
  uint64_t streamed_ = 0;  // body bytes pushed into it
  Clock::time_point planStart_;
  Clock::time_point waitStart_;
  Clock::time_point unfinishedSince_;  // of the request being read
  std::function<void(std::uint64_t, beast::string_view, error_code&)> chunkHeader_ =
      [this](std::uint64_t size, beast::string_view, error_code& ec) { onChunkHeader(size, ec); };
  Phase phase_ = Phase::kIdle;
  Clock::time_point requestStart_;
  Clock::time_point readDeadline_;
  size_t headerBytes_ = 0;
  size_t lingerBytes_ = 0;
  unsigned version_ = 11;
  bool firstRequest_ = true;
  bool readPending_ = false;
  bool handlerRunning_ = false;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool peerGone_ = false;
  bool timedOut_ = false;
  bool tlsShutdownStarted_ = false;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace

void HttpServer::Impl::accept(UnixListener& l) {
  l.acceptor.async_accept([this, &l](const error_code& ec, UnixSocket sock) {
    if (acceptFailed(l, ec)) return;
    setCloseOnExec(sock.native_handle());
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      accept(l);
      return;  // the socket closes as it goes out of scope
    }
    HttpPeerCredentials peer{cred.pid, cred.uid, cred.gid};
    if (peerAllowed(peer)) {
      const Admission admission = admit(privileged(peer));
      if (admission != Admission::kDrop) {
        const bool refused = admission == Admission::kRefuse;
        addConnection(std::make_shared<Connection<UnixSocket>>(*this, ++nextId, std::move(sock),
                                                               std::string(), std::string(), peer, refused),
                      refused);
      }
    }
    accept(l);
  });
}

bool HttpServer::Impl::privileged(const HttpPeerCredentials& peer) {
  if (!options.reservedFor) return false;
  try {
    return options.reservedFor(peer);
  } catch (...) {
    return false;
  }
}

bool HttpServer::Impl::peerAllowed(const HttpPeerCredentials& peer) {
  if (!options.acceptUnixPeer) return true;
  try {
    return options.acceptUnixPeer(peer);
  } catch (...) {
    return false;  // a failing check admits nobody
  }
}

void HttpServer::Impl::accept(TlsListener& l) {
  l.acceptor.async_accept([this, &l](const error_code& ec, Tcp::socket sock) {
    if (acceptFailed(l, ec)) return;
    setCloseOnExec(sock.native_handle());
    error_code ignored;
    sock.set_option(Tcp::no_delay(true), ignored);
    auto remote = sock.remote_endpoint(ignored);
    std::string address = addressKey(remote);
    if (!ignored && admitAddress(address)) {
      const Admission admission = admit(false);
      if (admission == Admission::kDrop) {
        addressEnded(address, true);
      } else {
        const bool refused = admission == Admission::kRefuse;
        addConnection(std::make_shared<Connection<TlsSocket>>(
                          *this, ++nextId, TlsSocket(std::move(sock), *l.tls), endpointText(remote),
                          std::move(address), std::nullopt, refused),
                      refused);
      }
    }
    accept(l);
  });
}

template <class Listener> bool HttpServer::Impl::acceptFailed(Listener& l, const error_code& ec) {
  if (stopping || ec == asio::error::operation_aborted) return true;
  if (!ec) {
    l.backoff = std::chrono::milliseconds(0);
    return false;
  }
  if (acceptErrorIsFatal(ec)) {
    fail(Error::system("accept", "", ec.value()));
    return true;
  }
  l.backoff = std::clamp(l.backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  l.pause.expires_after(l.backoff);
  l.pause.async_wait([this, &l](const error_code& waitEc) {
    if (!waitEc && !stopping) accept(l);
  });
  return true;
}

HttpServer::Impl::Admission HttpServer::Impl::admit(bool privileged) {
  const size_t reserved = privileged ? 0 : std::min(options.reservedConnections, maxConnections - 1);
  const size_t limit = maxConnections - reserved;
  if (served >= limit && options.makeRoomAtCap) makeRoom();
  if (served < limit) {
    refusalLogged = dropLogged = false;
    return Admission::kServe;
  }
  const bool reply = refusing < kHttpRefusingConnections;
  bool& logged = reply ? refusalLogged : dropLogged;
  if (!logged) {
    logged = true;
    logLine("http: " + std::to_string(served) + " connections open, the limit: " +
            (reply ? "refusing new ones" : "closing new ones without a reply"));
  }
  return reply ? Admission::kRefuse : Admission::kDrop;
}

void HttpServer::Impl::makeRoom() {
  std::shared_ptr<ConnectionBase> unfinished, idle;
  Clock::time_point unfinishedSince = Clock::time_point::max(), idleSince = Clock::time_point::max();
  for (auto& [id, weak] : connections) {
    auto conn = weak.lock();
    if (!conn) continue;
    if (auto since = conn->unfinishedSince(); since && *since < unfinishedSince) {
      unfinishedSince = *since;
      unfinished = conn;
    }
    if (auto since = conn->keepAliveSince(); since && *since < idleSince) {
      idleSince = *since;
      idle = conn;
    }
  }
  if (auto& room = unfinished ? unfinished : idle) room->forceClose();
}

bool HttpServer::Impl::admitAddress(const std::string& key) {
  AddressUse& use = addresses[key];
  const bool full =
      (options.maxConnectionsPerAddress > 0 && use.connections >= options.maxConnectionsPerAddress) ||
      (options.maxPendingPerAddress > 0 && use.pending >= options.maxPendingPerAddress);
  if (full) {
    if (!use.logged) {
      use.logged = true;
      logLine("http: " + key + " holds " + std::to_string(use.connections) + " connections (" +
              std::to_string(use.pending) + " without a request), its limit: closing new ones");
    }
    if (use.connections == 0) addresses.erase(key);
    return false;
  }
  ++use.connections;
  ++use.pending;
  return true;
}

void HttpServer::Impl::pendingChanged(const std::string& key, bool pending) {
  auto it = addresses.find(key);
  if (it == addresses.end()) return;
  if (pending) {
    ++it->second.pending;
  } else if (it->second.pending > 0) {
    --it->second.pending;
  }
}

bool HttpServer::Impl::pendingFull(const std::string& key) const {
  auto it = addresses.find(key);
  return it != addresses.end() && options.maxPendingPerAddress > 0 &&
         it->second.pending >= options.maxPendingPerAddress;
}

void HttpServer::Impl::addressEnded(const std::string& key, bool pending) {
  auto it = addresses.find(key);
  if (it == addresses.end()) return;
  if (pending && it->second.pending > 0) --it->second.pending;
  if (--it->second.connections == 0) addresses.erase(it);
}

bool HttpServer::Impl::holdAnonymous(const std::string& key, uint64_t n) {
  auto it = addresses.find(key);
  const uint64_t ofAddress = it == addresses.end() ? 0 : it->second.anonymousBody;
  const bool full =
      (options.maxAnonymousBodyBytes > 0 && anonymousBody + n > options.maxAnonymousBodyBytes) ||
      (options.maxAnonymousBodyBytesPerAddress > 0 &&
       ofAddress + n > options.maxAnonymousBodyBytesPerAddress);
  if (full) {
    if (!anonymousLogged) {
      anonymousLogged = true;
      logLine("http: bodies without a session hold " + std::to_string(anonymousBody) + " bytes, " +
              std::to_string(ofAddress) + " of them from " +
              (key.empty() ? std::string("a local peer") : key) + ", the limit: refusing a request");
    }
    return false;
  }
  anonymousBody += n;
  if (it != addresses.end()) it->second.anonymousBody += n;
  anonymousLogged = false;
  return true;
}

void HttpServer::Impl::releaseAnonymous(const std::string& key, uint64_t n) {
  anonymousBody -= n;
  if (auto it = addresses.find(key); it != addresses.end()) it->second.anonymousBody -= n;
}

void HttpServer::Impl::sweepCrowd() {
  if (stopping || served <= maxConnections / 2) {
    sweeping = false;
    return;
  }
  const auto now = Clock::now();
  std::vector<std::shared_ptr<ConnectionBase>> stale;
  for (auto& [id, weak] : connections) {
    auto conn = weak.lock();
    if (!conn) continue;
    if (auto since = conn->unfinishedSince(); since && now - *since >= options.crowdedWaitTimeout) {
      stale.push_back(std::move(conn));
    }
  }
  for (auto& conn : stale) conn->forceClose();
  crowdSweep.expires_after(std::clamp<Clock::duration>(
      options.crowdedWaitTimeout / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(500)));
  crowdSweep.async_wait([this](const error_code& ec) {
    if (ec) {
      sweeping = false;
      return;
    }
    sweepCrowd();
  });
}

void HttpServer::Impl::addConnection(std::shared_ptr<ConnectionBase> conn, bool refused) {
  if (stopping) return;
  ++(refused ? refusing : served);
  if (options.crowdedWaitTimeout.count() > 0 && !sweeping && served > maxConnections / 2) {
    sweeping = true;
    asio::post(ioc, [this] { sweepCrowd(); });
  }
  connections.emplace(nextId, conn);
  {
    std::lock_guard lock(mu);
    ++open;
  }
  conn->start();
}

void HttpServer::Impl::connectionEnded(uint64_t id, bool refused) {
  --(refused ? refusing : served);
  connections.erase(id);
  {
    std::lock_guard lock(mu);
    --open;
  }
  cv.notify_all();
}

HttpResponse HttpServer::Impl::runHandler(HttpRequest& request) {
  try {
    return handler(request);
  } catch (...) {
    HttpResponse r = serverError(500);
    r.headers.set("Connection", "close");
    return r;
  }
}

void HttpServer::Impl::plan(std::shared_ptr<ConnectionBase> conn, HttpRequest request) {
  auto answer = [this](std::shared_ptr<ConnectionBase> conn, HttpRequest request, HttpBodyPlan plan) {
    asio::post(ioc, [conn = std::move(conn), request = std::move(request), plan = std::move(plan)]() mutable {
      conn->planned(std::move(request), std::move(plan));
    });
  };
  auto working = std::make_shared<WorkGuard>(asio::make_work_guard(ioc));
  // The request comes back from the job; a job that never ran hands back
  // what it was given.
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  try {
    workers.submit([this, conn, shared, working, answer] {
      HttpBodyPlan plan;
      try {
        plan = options.planBody(*shared);
      } catch (...) {
        plan.answer = serverError(500);
      }
      answer(conn, std::move(*shared), std::move(plan));
    });
  } catch (const std::system_error&) {
    HttpBodyPlan plan;
    plan.answer = serverError(503);
    answer(conn, std::move(*shared), std::move(plan));
  }
}

void HttpServer::Impl::dispatch(std::shared_ptr<ConnectionBase> conn, HttpRequest request,
                                uint64_t heldBody) {
  // The I/O loop keeps running until every handler has handed its response back.
  auto working = asio::make_work_guard(ioc);
  auto hold = std::make_shared<BodyHold>(*this, heldBody);
  auto unavailable = [this, conn] {
    HttpResponse r = serverError(503);
    r.headers.set("Connection", "close");
    asio::post(ioc, [conn, r = std::move(r)]() mutable { conn->handlerDone(std::move(r), false); });
  };
  try {
    submitHandler(conn, std::move(request), std::move(working), std::move(hold));
  } catch (const std::system_error&) {
    unavailable();
  }
}

void HttpServer::Impl::submitHandler(std::shared_ptr<ConnectionBase> conn, HttpRequest request,
                                     WorkGuard working, std::shared_ptr<BodyHold> hold) {
  workers.submit([this, conn = std::move(conn), request = std::move(request), working = std::move(working),
                  hold = std::move(hold)]() mutable {
    HttpResponse response = runHandler(request);
    const bool senderKnown = request.senderKnown;
    request = HttpRequest();
    hold.reset();
    asio::post(ioc, [conn, response = std::move(response), senderKnown]() mutable {
      conn->handlerDone(std::move(response), senderKnown);
    });
  });
}

std::vector<std::shared_ptr<ConnectionBase>> HttpServer::Impl::liveConnections() {
  std::vector<std::shared_ptr<ConnectionBase>> out;
  for (auto& [id, weak] : connections) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

void HttpServer::Impl::closeListeners() {
  std::lock_guard lock(mu);
  error_code ignored;
  for (auto& l : unixListeners) {
    l.acceptor.close(ignored);
    l.pause.cancel();
  }
  for (auto& l : tlsListeners) {
    l.acceptor.close(ignored);
    l.pause.cancel();
  }
}

void HttpServer::Impl::beginStop() {
  if (!stopping) {
    stopping = true;
    crowdSweep.cancel();
    closeListeners();
    keepRunning.reset();
    for (auto& conn : liveConnections()) conn->closeIfIdle();
  }
  {
    std::lock_guard lock(mu);
    stopBegun = true;
  }
  cv.notify_all();
}

void HttpServer::Impl::closeAll() {
  beginStop();
  base.cancel();
  for (auto& conn : liveConnections()) conn->forceClose();
}

void HttpServer::Impl::fail(Error error) {
  {
    std::lock_guard lock(mu);
    if (!fatal) fatal = std::move(error);
  }
  closeAll();
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

void HttpServer::listenUnix(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
    int err = errno;
    ::close(fd);
    throw Error::wrap(kHttpServerInvalid, listening == 0 && err == 0 ? Error("socket is not listening")
                                                                     : Error::system("listen unix", "", err));
  }
  setCloseOnExec(fd);
  std::lock_guard lock(impl_->mu);
  if (impl_->stopRequested) {
    ::close(fd);
    throw Error::wrap(kHttpServerInvalid, Error("server closed"));
  }
  auto& l = impl_->unixListeners.emplace_back(
      Impl::UnixListener{asio::local::stream_protocol::acceptor(impl_->ioc), asio::steady_timer(impl_->ioc)});
  error_code ec;
  l.acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    impl_->unixListeners.pop_back();
    throw Error::system("listen unix", "", ec.value());
  }
  asio::post(impl_->ioc, [impl = impl_.get(), &l] { impl->accept(l); });
}

void HttpServer::listenUnixPath(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwSystem("listen unix", path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    throw Error::system("listen unix", path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    throw Error::system("listen unix", path, err);
  }
  listenUnix(fd);
}

uint16_t HttpServer::listenTls(const std::string& address, const std::string& certFile,
                               const std::string& keyFile) {
  auto tls = serverTlsContext(certFile, keyFile);
  auto [host, port] = listenAddress(address);
  error_code ec;
  Tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = Tcp::endpoint(Tcp::v6(), static_cast<uint16_t>(std::stoul(port)));
  } else {
    Tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      throw Error::wrap(kHttpServerInvalid, Error("listen tcp " + address + ": " + ec.message()));
    }
    endpoint = results.begin()->endpoint();
  }

  std::lock_guard lock(impl_->mu);
  if (impl_->stopRequested) throw Error::wrap(kHttpServerInvalid, Error("server closed"));
  auto& l = impl_->tlsListeners.emplace_back(
      Impl::TlsListener{Tcp::acceptor(impl_->ioc), asio::steady_timer(impl_->ioc), std::move(tls)});
  // host by name: clang 14 (the fuzz build) cannot capture structured bindings.
  auto bindAndListen = [&, &host = host](const Tcp::endpoint& ep) {
    error_code err;
    l.acceptor.open(ep.protocol(), err);
    if (!err) setCloseOnExec(l.acceptor.native_handle());
    if (!err) l.acceptor.set_option(asio::socket_base::reuse_address(true), err);
    if (!err && host.empty()) l.acceptor.set_option(asio::ip::v6_only(false), err);
    if (!err) l.acceptor.bind(ep, err);
    if (!err) l.acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (err) {
      error_code ignored;
      l.acceptor.close(ignored);
    }
    return err;
  };
  ec = bindAndListen(endpoint);
  if (ec == asio::error::address_family_not_supported && host.empty()) {
    endpoint = Tcp::endpoint(Tcp::v4(), endpoint.port());
    host = "0.0.0.0";  // no dual-stack option on a v4 socket
    ec = bindAndListen(endpoint);
  }
  if (ec) {
    impl_->tlsListeners.pop_back();
    throw Error::system("listen tcp", address, ec.value());
  }
  uint16_t bound = l.acceptor.local_endpoint(ec).port();
  asio::post(impl_->ioc, [impl = impl_.get(), &l] { impl->accept(l); });
  return bound;
}

void HttpServer::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serveCalled) throw Error::wrap(kHttpServerInvalid, Error("serve called twice"));
    impl_->serveCalled = true;
    if (impl_->stopRequested) return;
    impl_->serving = true;
  }
  while (true) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      impl_->fail(Error::from(e));
    }
  }
  std::optional<Error> fatal;
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    fatal = impl_->fatal;
  }
  impl_->cv.notify_all();
  if (fatal) throw *fatal;
}

void HttpServer::shutdown(const Context& ctx) {
  std::unique_lock lock(impl_->mu);
  impl_->stopRequested = true;
  if (!impl_->serving) {
    impl_->keepRunning.reset();
    return;
  }
  lock.unlock();
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->beginStop(); });
  lock.lock();
  while (impl_->serving && (!impl_->stopBegun || impl_->open > 0)) {
    if (impl_->stopBegun && ctx.done()) break;
    auto wait = std::clamp<Clock::duration>(ctx.remaining(), std::chrono::milliseconds(1),
                                            std::chrono::milliseconds(50));
    impl_->cv.wait_for(lock, wait);
  }
  if (!impl_->serving || impl_->open == 0) return;
  lock.unlock();
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->closeAll(); });
  throw *ctx.err();
}

void HttpServer::close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopRequested = true;
    if (!impl_->serving) {
      impl_->keepRunning.reset();
      return;
    }
  }
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->closeAll(); });
}

}  // namespace common
