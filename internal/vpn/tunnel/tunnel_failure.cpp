// Failure codes of tunnels that did not come up, read from the journal of
// their program since the switch began.
#include <array>
#include <string>
#include <string_view>
#include "vpn/codes.h"

#include "common/strings.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/lifecycle.h"

namespace vpn {

namespace {

// Phrases must be in lower case, because the journal is lowered before the search and the
// comparison is exact.
struct PhraseRow {
  std::vector<std::string_view> phrases;
  const char* code;
};

// The order of the rows decides between codes. "TLS Error: TLS key negotiation failed to occur"
// matches both the timeout row and the "tls error" row, and the earlier timeout row wins. The
// "link remote" row is last, so it counts only when no clearer reason was logged.
const std::vector<PhraseRow>& openVPNPhrases() {
  static const std::vector<PhraseRow> rows = {
      {{"auth_failed", "auth-failure", "authentication failed"}, kAuthenticationFailed},
      {{"resolve: cannot resolve host address", "temporary failure in name resolution"},
       kEndpointResolveFailed},
      {{"ehostunreach", "no route to host", "enetunreach", "network is unreachable"}, kEndpointUnreachable},
      {{"connection refused"}, kEndpointRefused},
      {{"verify error", "certificate verify failed", "certificate has expired", "cannot load certificate",
        "cannot load private key"},
       kCertificateFailed},
      {{"tls key negotiation failed to occur", "connection timeout", "inactivity timeout"}, kEndpointTimeout},
      {{"tls error", "tls handshake failed"}, kTLSFailed},
      {{"link remote:", "link remote "}, kEndpointTimeout},
  };
  return rows;
}

const std::vector<PhraseRow>& pppPhrases() {
  static const std::vector<PhraseRow> rows = {
      {{"authentication failed", "chap authentication failed", "ms-chap authentication failed",
        "no authorization"},
       kAuthenticationFailed},
      {{"temporary failure in name resolution", "name or service not known", "unknown host"},
       kEndpointResolveFailed},
      {{"no route to host", "network is unreachable"}, kEndpointUnreachable},
      {{"connection refused"}, kEndpointRefused},
  };
  return rows;
}

// Priority goes by row, not by place in the text: a phrase of the first row wins even if one of a
// later row was logged before it. Returns null when nothing matches.
const char* firstMatch(const std::vector<PhraseRow>& rows, const std::string& text) {
  for (const auto& row : rows) {
    for (auto phrase : row.phrases) {
      if (text.find(phrase) != std::string::npos) return row.code;
    }
  }
  return nullptr;
}

constexpr const char* kNotReady = kTunnelNotReady;

}  // namespace

std::string openVPNFailureCode(std::string_view journal) {
  const std::string text = common::toLowerASCII(journal);
  const char* code = firstMatch(openVPNPhrases(), text);
  return code != nullptr ? code : kNotReady;
}

// Tries the table first, then the authentication phrases, then the timeouts, so a journal with
// both a refusal and a later timeout gives the refusal.
std::string pppFailureCode(std::string_view journal) {
  const std::string text = common::toLowerASCII(journal);
  if (const char* code = firstMatch(pppPhrases(), text)) return code;
  // "authentication of" and "failed" are searched separately because the text between them varies.
  if (text.find("no shared key found") != std::string::npos ||
      (text.find("authentication of") != std::string::npos && text.find("failed") != std::string::npos)) {
    return kAuthenticationFailed;
  }
  for (std::string_view phrase : {"timeout", "timed out", "no response"}) {
    if (text.find(phrase) != std::string::npos) return kEndpointTimeout;
  }
  return kNotReady;
}

// Works under its own time limit, not one from the caller. The "@" marks the start as Unix
// seconds, "-n 200" keeps the newest 200 entries, and "-o cat" prints the bare messages.
common::CommandResult ClientTunnels::journalSince(std::int64_t since, const std::string& unit) {
  const common::Context ctx = common::Context::background().withTimeout(settings_.journalTimeout);
  return settings_.runner->Run(
      ctx, "journalctl",
      {"-u", unit, "--since", "@" + std::to_string(since), "-n", "200", "--no-pager", "-o", "cat"});
}

std::string ClientTunnels::openVPNFailure(std::int64_t since, const Record& rec) {
  auto r = journalSince(since, "openvpn-client@" + rec.name + ".service");
  // A failed query that still printed something is searched all the same.
  if (!r.ok() && r.output.empty()) return kNotReady;
  return openVPNFailureCode(r.output);
}

std::string ClientTunnels::pppFailure(std::int64_t since, const Record& rec) {
  auto r = journalSince(since, "brenix-" + rec.transport + "-client@" + rec.name + ".service");
  // The exit status is not checked: empty output matches no phrase and gives the not-ready code
  // anyway.
  return pppFailureCode(r.output);
}

}  // namespace vpn
