// HTTP/1.1 server and client: Unix sockets and TLS over TCP. Plain structs
// only; the I/O library stays inside http_server.cpp and http_client.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

// Error codes of this module.
inline constexpr const char* kHttpHeaderInvalid = "HTTP_HEADER_INVALID";
inline constexpr const char* kHttpBodyTooLarge = "HTTP_BODY_TOO_LARGE";
inline constexpr const char* kHttpBodyReadFailed = "HTTP_BODY_READ_FAILED";
inline constexpr const char* kHttpDialFailed = "HTTP_DIAL_FAILED";
inline constexpr const char* kHttpTlsFailed = "HTTP_TLS_FAILED";
inline constexpr const char* kHttpCertificateMismatch = "HTTP_CERTIFICATE_MISMATCH";
inline constexpr const char* kHttpTimeout = "HTTP_TIMEOUT";
inline constexpr const char* kHttpReplyTooLarge = "HTTP_REPLY_TOO_LARGE";
inline constexpr const char* kHttpRequestFailed = "HTTP_REQUEST_FAILED";
inline constexpr const char* kHttpServerInvalid = "HTTP_SERVER_INVALID";

// Header fields in arrival order; names compare case-insensitively.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // Names must be tokens and values free of CR, LF and NUL (kHttpHeaderInvalid).
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The credentials of a Unix-socket peer (SO_PEERCRED) at connect time.
struct HttpPeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A request body read from somewhere other than HttpRequest::body.
class HttpBodyReader {
 public:
  virtual ~HttpBodyReader() = default;
  // Up to n bytes; 0 once the body has been read whole. Throws kHttpBodyTooLarge
  // past the server's body limit, kHttpBodyReadFailed when the read fails.
  virtual size_t read(char* data, size_t n) = 0;
};

struct HttpRequest {
  std::string method;  // "GET", exactly as sent
  std::string target;  // "/operation?x=1", exactly as sent
  HttpHeaders headers;
  // What a client sends. On the server: the whole body, read before the
  // handler runs (unless it is streamed, HttpBodyPlan::stream); read it
  // through readSome/readAll.
  std::string body;

  // Server side only.
  // Ends when the handler returns, the client goes away or the server closes.
  Context context;
  // "host:port" of a TCP peer ("[::1]:5000"); empty on Unix sockets.
  std::string remoteAddr;
  // Set on Unix sockets.
  std::optional<HttpPeerCredentials> peer;
  bool tls = false;
  // Set by the server when the body went past maxBodyBytes: it throws
  // kHttpBodyTooLarge, and the connection closes after the response.
  std::shared_ptr<HttpBodyReader> reader;
  // Set by the handler (or planBody) once the request has proved who sent
  // it (a session): its connection is never closed to make room for others.
  bool senderKnown = false;

  // The percent-decoded path of the target (without the query).
  std::string path() const;
  // The raw query after "?", empty without one.
  std::string rawQuery() const;
  // The first value of a query parameter, decoded ('+' is a space).
  std::optional<std::string> queryValue(std::string_view name) const;

  // Reads up to n body bytes; 0 at the end. Without a reader it reads `body`.
  size_t readSome(char* data, size_t n);
  // The rest of the body; kHttpBodyTooLarge once it holds more than limit
  // bytes (at most limit + 1 bytes are read).
  std::string readAll(size_t limit);

 private:
  size_t bodyOffset_ = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Sent instead of `body` when set: one answer that several responses
  // share, written to each without a copy of its own.
  std::shared_ptr<const std::string> sharedBody;

  // The body as sent: sharedBody's when set, else body.
  std::string_view text() const {
    return sharedBody ? std::string_view(*sharedBody) : std::string_view(body);
  }
};

// Called on a worker thread, concurrently for concurrent requests. An
// exception gives "500 Internal Server Error" and closes the connection.
using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

// How the server reads one request's body, decided from its line and
// headers before a byte of the body is read.
struct HttpBodyPlan {
  // Body bytes the handler may get (at most maxBodyBytes); a declared
  // length past it is not read at all.
  uint64_t limit = 0;
  // From a sender the handler does not know yet (no session): what has
  // arrived of it counts against the anonymous bounds, per address and in
  // total, until the handler gets it.
  bool anonymous = false;
  // The handler starts at once and reads the body as it arrives: readSome
  // waits for it, and the server holds no more than a few chunks.
  bool stream = false;
  // The reply, sent at once with the body unread; the connection closes.
  std::optional<HttpResponse> answer;
};

// Connections past HttpServerOptions::maxConnections that may wait at once
// for their refusal; what the cap's reserve must hold besides the cap.
inline constexpr size_t kHttpRefusingConnections = 64;

struct HttpServerOptions {
  // The request line and headers, from the first byte (on a new connection:
  // from the end of the TLS handshake, which has the same limit).
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(3)};
  // The whole request, headers and body; the body is read whole before the
  // handler starts, so a slow sender never holds a worker (a streamed body
  // excepted).
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  // Writing the response, from the handler's return.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Waiting for the next request on a keep-alive connection.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // Larger request headers get "431 Request Header Fields Too Large".
  size_t maxHeaderBytes = 16384;
  // Body bytes handed to a handler. A longer body (by its Content-Length, a
  // chunk size or what arrives) is not read further: the handler's read
  // fails with kHttpBodyTooLarge.
  uint64_t maxBodyBytes = 1 << 20;
  // Body bytes held at once by every connection and handler together; 0
  // sets no bound. A body that would go past it gets bodiesBusyResponse,
  // and the connection closes.
  uint64_t maxBufferedBodyBytes = 0;
  // The body bytes one request may hand its handler, known from its request
  // line and headers (at most maxBodyBytes); empty: maxBodyBytes for every
  // request. Runs on the I/O thread: keep it short.
  std::function<uint64_t(const HttpRequest&)> bodyLimit;
  // Requests allowed no more body bytes than this are not held against
  // maxBufferedBodyBytes (the connection cap bounds them), so a few large
  // bodies cannot crowd out small requests such as a sign-in.
  uint64_t unpooledBodyBytes = 0;
  // Handler threads, started as needed.
  size_t maxWorkers = 64;
  // Handler threads kept while idle; those above exit after workerIdleTime
  // without work, so a burst leaves no threads behind.
  size_t baseWorkers = 4;
  std::chrono::milliseconds workerIdleTime{std::chrono::seconds(10)};
  // Gives the memory of a burst back once the workers are back at the base;
  // runs on the last exiting worker, outside the pool's lock. Empty:
  // malloc_trim(0).
  std::function<void()> trimHeap;
  // Connections served at once; 0 takes half the soft descriptor limit at
  // construction. A connection beyond it gets busyResponse to its first
  // request and is closed; past a few such waiting connections, further
  // ones are closed at once. Either way the first refusal of a burst is
  // logged.
  size_t maxConnections = 0;
  // Empty: "503 Service Unavailable" in plain text.
  std::optional<HttpResponse> busyResponse;
  // Empty: busyResponse.
  std::optional<HttpResponse> bodiesBusyResponse;
  // Unix listeners: asked for every accepted connection; false closes it
  // before anything is read. Runs on the I/O thread: keep it short.
  std::function<bool(const HttpPeerCredentials&)> acceptUnixPeer;

  // Decides how a request's body is read; runs on a worker thread, after
  // the headers and before a byte of the body, for every request that has
  // one. Set, it takes the place of bodyLimit.
  std::function<HttpBodyPlan(HttpRequest&)> planBody;
  // Anonymous body bytes (HttpBodyPlan::anonymous) held at once, in total
  // and from one address; 0 sets no bound. Past either, the request gets
  // busyResponse and the connection closes.
  uint64_t maxAnonymousBodyBytes = 0;
  uint64_t maxAnonymousBodyBytesPerAddress = 0;
  // TCP connections of one address (an IPv6 peer counts by its /64) held at
  // once, and of those the ones that have not yet sent a whole request
  // header (the TLS handshake included); 0 sets no bound. A connection past
  // either is closed at once.
  size_t maxConnectionsPerAddress = 0;
  size_t maxPendingPerAddress = 0;
  // An anonymous body (HttpBodyPlan::anonymous) must arrive whole this long
  // after its header; 0: only readTimeout bounds it. Until then it counts
  // as a connection without a request for maxPendingPerAddress and
  // crowdedWaitTimeout, and a keep-alive connection that begins one past
  // its address's maxPendingPerAddress gets busyResponse.
  std::chrono::milliseconds anonymousBodyTimeout{0};
  // At the cap, a new connection closes the oldest unfinished request of an
  // unknown sender (a handshake, a header or an anonymous body still
  // arriving), else the keep-alive connection that has waited longest for
  // its next request, rather than being refused; never a connection with a
  // request whose sender was known (HttpRequest::senderKnown).
  bool makeRoomAtCap = false;
  // Past half the cap, an unfinished request of an unknown sender (as
  // above) older than this is closed; 0 never.
  std::chrono::milliseconds crowdedWaitTimeout{0};
  // Unix listeners: the last reservedConnections places under the cap are
  // kept for peers that reservedFor accepts. Runs on the I/O thread.
  size_t reservedConnections = 0;
  std::function<bool(const HttpPeerCredentials&)> reservedFor;
  // The reply to a request the server answers itself, outside any handler:
  // 400 for bad framing, 431 for oversize headers, 500 after a handler's
  // failure, 503 without a worker. Empty: the status line in plain text.
  std::function<HttpResponse(int status)> errorResponse;
};

// An HTTP/1.1 server with keep-alive over any number of listeners. One I/O
// thread serves every connection; handlers run on a pool of worker threads.
// Pipelined requests are answered one after another, in order. A
// Transfer-Encoding other than a lone "chunked" is 400 and closes.
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Closes everything and waits for serve() and the running handlers.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves a bound and listening Unix stream socket; the server owns fd from here.
  void listenUnix(int fd);
  // Binds and listens on a new Unix socket at path. The caller removes the file.
  void listenUnixPath(const std::string& path);
  // TLS 1.2 or newer over TCP at "host:port" (empty host: every address),
  // with the PEM certificate chain and key read now. Returns the bound port.
  uint16_t listenTls(const std::string& address, const std::string& certFile, const std::string& keyFile);

  // Runs the server on the calling thread. Returns once shutdown() or close()
  // has ended every connection; throws when a listener fails.
  void serve();
  // Stops accepting, closes idle connections and waits until the requests in
  // progress are answered. When ctx ends first, closes the rest and throws
  // the context's error.
  void shutdown(const Context& ctx);
  // Closes every listener and connection at once.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpClientOptions {
  // Plain HTTP over this Unix stream socket, whatever host the request names.
  std::string unixSocket;
  // Otherwise HTTPS to host:port.
  std::string host;
  uint16_t port = 443;
  // Accept only the certificate in this PEM file (its first one), read again
  // for every request without following a link, a regular file of at most
  // 64 KiB; host names and dates are not judged. Empty: verify the chain
  // against the system's trust store and the host name.
  std::string pinnedCertificateFile;
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(3)};
  // Dial, send, and the whole reply.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  // A longer reply body fails with kHttpReplyTooLarge...
  size_t maxReplyBytes = 4 << 20;
  // ...or, when set, is cut at maxReplyBytes.
  bool truncateReply = false;
};

// Percent-decoding of URL parts; nothing on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// One request on a connection of its own. The Host header defaults to
// options.host (or "localhost" on a Unix socket). Throws kHttpDialFailed,
// kHttpTlsFailed, kHttpTimeout, kHttpReplyTooLarge, kHttpRequestFailed or
// the context's error.
HttpResponse httpRequest(const Context& ctx, const HttpClientOptions& options, const HttpRequest& request);

}  // namespace common
