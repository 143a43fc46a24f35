// The HTTP/1.1 client: one request per connection, over a Unix socket or
// TLS. The I/O runs on the caller's thread, in short slices so that the
// caller's context can end it at any time.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>

#include "common/http.h"
#include "common/http_internal.h"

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

// Sends one request over a fresh Unix-socket or TLS connection and collects the reply. httpRequest
// builds a temporary Exchange whose run picks the transport; both transports connect first, then
// share the templated exchange, which writes the request, has readHeader parse the reply's head
// and pulls the body in chunks. Each network step goes through await, which drives a private
// io_context on the calling thread against a deadline. Before a step starts, abort_ must hold the
// action that cancels it. When await gives up, it leaves the cause in stop_, which the throw
// helpers consult before the step's own error code.
constexpr auto kPollSlice = std::chrono::milliseconds(20);
constexpr uint32_t kReplyHeaderLimit = 256 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;

// The DER form of the first certificate of a PEM file.
// The pin often lives in a directory of another account: never follow a link there.
constexpr size_t kMaxPinnedBytes = 64 << 10;

std::string pinnedCertificate(const std::string& path) {
  std::string pem = readRegularFile(path, {.maxBytes = kMaxPinnedBytes});
  // The BIO reads pem in place without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) {
    // Called only to empty the thread's OpenSSL error queue, so that stale entries are not blamed
    // on a later TLS call.
    httpdetail::takeOpensslErrors();
    throw Error(path + ": no certificate");
  }
  // With a null pointer passed in, i2d_X509 allocates the buffer itself; it must be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) throw Error(path + ": " + httpdetail::takeOpensslErrors());
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The peer's leaf certificate as DER, in the same form as pinnedCertificate, so the two compare
// byte for byte. An empty result means no certificate or a failed encoding; a pin is never empty,
// so that case counts as a mismatch.
std::string peerCertificate(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Decides both whether a server name is sent in the handshake and whether the certificate is
// matched by address or by name. No lookup is made.
bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// State of a single request. It keeps a reference to the options, so it must not outlive the
// caller's HttpClientOptions, and its deadlines start running at construction.
class Exchange {
 public:
  Exchange(const Context& ctx, const HttpClientOptions& options) : ctx_(ctx), options_(options) {
    auto now = Clock::now();
    deadline_ = now + options.requestTimeout;
    if (auto d = ctx.deadline(); d && *d < deadline_) deadline_ = *d;
    // Dialing can never outlast the whole request: with a dialTimeout of 3 s and a requestTimeout
    // of 2 s, both deadlines fall at 2 s.
    dialDeadline_ = std::min(deadline_, now + options.dialTimeout);
  }

  HttpResponse run(const HttpRequest& request) {
    ctx_.check();
    if (!options_.unixSocket.empty()) return overUnix(request);
    return overTls(request);
  }

 private:
  enum class Stop { kNone, kTimeout, kContext };

  // Runs one asynchronous operation to its end, aborting it (abort_ closes
  // the socket) when the deadline passes or the context ends.
  template <class Start> error_code await(Clock::time_point until, Start&& start) {
    bool done = false;
    error_code result;
    // An io_context that ran out of work stays stopped, and run_one would then return at once;
    // restart makes it usable for the next operation.
    ioc_.restart();
    // The variadic tail swallows whatever else an operation reports, such as a byte count or the
    // connected endpoint.
    start([&](const error_code& ec, auto&&...) {
      done = true;
      result = ec;
    });
    bool aborted = false;
    while (!done) {
      if (!aborted) {
        auto now = Clock::now();
        if (ctx_.done() || now >= until) {
          // When both have happened, the context's end takes precedence over the timeout.
          stop_ = ctx_.done() ? Stop::kContext : Stop::kTimeout;
          aborted = true;
          abort_();
          continue;
        }
        // Waits at most one slice, since the end of the context does not wake the io_context; it
        // is noticed within about 20 ms.
        ioc_.run_one_for(std::min<Clock::duration>(until - now, kPollSlice));
      } else {
        // The cancelled operation still delivers its handler, so this waits for it without a time
        // limit.
        ioc_.run_one();
      }
    }
    return result;
  }

  // The context's own error passes through unwrapped so that callers can recognize it; a timeout
  // is wrapped in the code of the phase it interrupted, if one is given.
  [[noreturn]] void throwStopped(const char* wrapCode) {
    if (stop_ == Stop::kContext) throw *ctx_.err();
    if (wrapCode) throw Error::wrap(wrapCode, Error(kHttpTimeout));
    throw Error(kHttpTimeout);
  }

  [[noreturn]] void throwDial(const error_code& ec, const std::string& what) {
    if (stop_ != Stop::kNone) throwStopped(kHttpDialFailed);
    // System errors keep their errno value; others, such as resolver failures, have only their
    // message text.
    if (ec.category() == boost::system::system_category()) {
      throw Error::wrap(kHttpDialFailed, Error::system("dial", what, ec.value()));
    }
    throw Error::wrap(kHttpDialFailed, Error("dial " + what + ": " + ec.message()));
  }

  [[noreturn]] void throwIo(const error_code& ec) {
    if (stop_ != Stop::kNone) throwStopped(nullptr);
    throw Error::wrap(kHttpRequestFailed, Error(ec.message()));
  }

  HttpResponse overUnix(const HttpRequest& request) {
    UnixSocket sock(ioc_);
    // The action refers to a local socket, so it is valid only while this function runs; every
    // await for this connection happens inside it.
    abort_ = [&] {
      error_code ignored;
      sock.close(ignored);
    };
    asio::local::stream_protocol::endpoint endpoint;
    // The endpoint constructor throws when the path does not fit a Unix socket address; that is
    // reported as a failed dial too.
    try {
      endpoint = asio::local::stream_protocol::endpoint(options_.unixSocket);
    } catch (const boost::system::system_error& e) {
      throwDial(e.code(), "unix " + options_.unixSocket);
    }
    auto ec = await(dialDeadline_, [&](auto handler) { sock.async_connect(endpoint, handler); });
    if (ec) throwDial(ec, "unix " + options_.unixSocket);
    return exchange(sock, request, "localhost");
  }

  HttpResponse overTls(const HttpRequest& request) {
    std::string pinned;
    // The pin is loaded before any network step, so an unusable file fails the request without a
    // connection being made.
    if (!options_.pinnedCertificateFile.empty()) {
      try {
        pinned = pinnedCertificate(options_.pinnedCertificateFile);
      } catch (const std::exception& e) {
        throw Error::wrap(kHttpTlsFailed, e);
      }
    }
    std::string port = std::to_string(options_.port);
    std::string where = "tcp " + options_.host + ":" + port;

    Tcp::resolver resolver(ioc_);
    Tcp::resolver::results_type endpoints;
    abort_ = [&] { resolver.cancel(); };
    auto ec = await(dialDeadline_, [&](auto handler) {
      resolver.async_resolve(options_.host, port,
                             [&, handler](const error_code& e, Tcp::resolver::results_type r) {
                               endpoints = std::move(r);
                               handler(e);
                             });
    });
    if (ec) throwDial(ec, where);

    asio::ssl::context tls(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    if (pinned.empty()) {
      tls.set_default_verify_paths();
      tls.set_verify_mode(asio::ssl::verify_peer);
    } else {
      tls.set_verify_mode(asio::ssl::verify_none);  // judged by the pin below
    }
    TlsSocket stream(ioc_, tls);
    // From here a stop has to close the socket; cancelling the finished resolver would no longer
    // interrupt anything.
    abort_ = [&] {
      error_code ignored;
      stream.lowest_layer().close(ignored);
    };
    ec = await(dialDeadline_,
               [&](auto handler) { asio::async_connect(stream.lowest_layer(), endpoints, handler); });
    if (ec) throwDial(ec, where);

    SSL* ssl = stream.native_handle();
    bool ip = isIpLiteral(options_.host);
    // Server name indication carries DNS names only, so it is left out for an address.
    if (!ip) SSL_set_tlsext_host_name(ssl, options_.host.c_str());
    // The expected name or address must be set before the handshake, since the chain check there
    // uses it. The flag rejects wildcards that cover part of a label, such as "www*.example.com".
    if (pinned.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, options_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, options_.host.c_str(), 0);
      }
    }
    ec = await(deadline_,
               [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); });
    if (ec) {
      if (stop_ != Stop::kNone) throwStopped(kHttpTlsFailed);
      std::string reason = ec.message();
      // The handshake error alone says only that verification failed; the verify result adds the
      // reason, such as an expired certificate.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      throw Error::wrap(kHttpTlsFailed, Error(reason));
    }
    // With a pin the handshake accepts any certificate, so this comparison must come before
    // exchange sends the first request byte.
    if (!pinned.empty() && peerCertificate(ssl) != pinned) {
      throw Error::wrap(kHttpTlsFailed, Error(kHttpCertificateMismatch));
    }

    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8443
    // gives "[::1]:8443", while port 443 is left off.
    std::string host =
        ip && options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    if (options_.port != 443) host += ":" + port;
    return exchange(stream, request, host);
  }

  template <class Stream>
  HttpResponse exchange(Stream& stream, const HttpRequest& request, const std::string& host) {
    http::request<http::string_body> msg;
    msg.version(11);
    msg.method_string(request.method);
    msg.target(request.target);
    for (const auto& [name, value] : request.headers.fields()) msg.insert(name, value);
    if (!request.headers.has("Host")) msg.set(http::field::host, host);
    msg.body() = request.body;
    msg.keep_alive(false);
    // Derives the body's framing headers from the body, so it has to follow the assignment of
    // msg.body().
    msg.prepare_payload();
    auto ec = await(deadline_, [&](auto handler) { http::async_write(stream, msg, handler); });
    if (ec) throwIo(ec);

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kReplyHeaderLimit);
    parser.body_limit(boost::none);  // capped below
    // A reply to HEAD may declare a length but carries no body; without this the parser would wait
    // for bytes that never come.
    if (msg.method() == http::verb::head) parser.skip(true);
    readHeader(stream, buf, parser);

    HttpResponse out;
    out.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      try {
        out.headers.add(std::string(field.name_string()), std::string(field.value()));
      } catch (const Error&) {
        // a field we could never send again is left out
      }
    }
    std::string chunk(kBodyChunk, '\0');
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      ec = await(deadline_, [&](auto handler) { http::async_read(stream, buf, parser, handler); });
      // need_buffer only means that the chunk is full; the next pass hands the parser an empty
      // one.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throwIo(ec);
      // The parser lowers body.size to the space left: 60 KiB left of the 64 KiB chunk means 4 KiB
      // arrived.
      size_t got = chunk.size() - parser.get().body().size;
      // A body of exactly maxReplyBytes passes. With a limit of 4194304, 4194000 bytes held and
      // 1000 more arriving, truncation appends 304 and returns; the unread rest does not matter
      // because the connection is not reused.
      if (out.body.size() + got > options_.maxReplyBytes) {
        if (!options_.truncateReply) throw Error(kHttpReplyTooLarge);
        out.body.append(chunk.data(), options_.maxReplyBytes - out.body.size());
        return out;
      }
      out.body.append(chunk.data(), got);
    }
    return out;
  }

  // The parser takes complete fields as they come, so the header's size is
  // counted here rather than left to its limit on the unparsed rest.
  template <class Stream, class Parser>
  void readHeader(Stream& stream, beast::flat_buffer& buf, Parser& parser) {
    size_t headerBytes = 0;
    while (!parser.is_header_done()) {
      if (buf.size() > 0) {
        error_code ec;
        size_t used = parser.put(buf.data(), ec);
        buf.consume(used);
        headerBytes += used;
        if (!ec) continue;
        if (ec != http::error::need_more) throwIo(ec);
      }
      // Counts parsed and still unparsed bytes together: 200 KiB taken plus 57 KiB waiting exceeds
      // the 256 KiB limit.
      if (headerBytes + buf.size() > kReplyHeaderLimit) throwIo(http::error::header_limit);
      size_t got = 0;
      auto ec = await(deadline_, [&](auto handler) {
        stream.async_read_some(buf.prepare(16384), [&, handler](const error_code& e, size_t n) {
          got = n;
          handler(e);
        });
      });
      // A connection closed before the header is complete is reported as a truncated message
      // rather than a plain end of file.
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) throwIo(ec);
      buf.commit(got);
    }
  }

  Context ctx_;
  const HttpClientOptions& options_;
  Clock::time_point deadline_;
  Clock::time_point dialDeadline_;
  // Declared as a member so that it outlives the sockets and the resolver, which are locals of the
  // transport methods.
  asio::io_context ioc_{1};
  std::function<void()> abort_ = [] {};
  Stop stop_ = Stop::kNone;
};

}  // namespace

HttpResponse httpRequest(const Context& ctx, const HttpClientOptions& options, const HttpRequest& request) {
  return Exchange(ctx, options).run(request);
}

}  // namespace common
