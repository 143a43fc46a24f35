/*
 * Turns access lists, given as text lines of domain names and networks, into normalised domains
 * and prefixes. compileAccessList parses one list, passing its names through accessDomain;
 * effective joins the global list with a server's own, and accessPrefixes adds the addresses
 * already resolved for those domains. Nothing here looks a name up: resolved addresses come in
 * with the lists. Bad input is thrown as an Error.
 */
#include "awggateway/deny.h"

#include <unicode/locid.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <memory>

#include "common/error.h"
#include "common/listtext.h"
#include "common/unicode.h"

namespace awggateway {

using common::Addr;
using common::Error;
using common::Prefix;

namespace {

constexpr size_t kMaxDomainBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

// UTS #46, non-transitional, STD3 rules, hyphen checks (always on), the
// joiner rules and the bidi rule. The length checks of DNS are left out.
const UIDNA* lookupIDNA() {
  // Opened on the first call and shared by later ones. If opening throws, the static stays unset
  // and the next call tries again.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
        &status);
    if (U_FAILURE(status)) throw Error(kIdnaUnavailable);
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(p, &uidna_close);
  }();
  return idna.get();
}

// toASCII lets these errors pass; validASCIIName then refuses empty labels, labels over 63 bytes
// and names over 253.
constexpr uint32_t kDNSLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::string toASCII(const std::string& name) {
  const UIDNA* idna = lookupIDNA();
  // A first guess at the size: 10 bytes of input get 104. On overflow ICU reports the full length
  // needed, so the second attempt has room for it and the closing NUL.
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kDNSLengthErrors) != 0) throw Error(kDomainInvalid);
    out.resize(static_cast<size_t>(len));
    return out;
  }
  throw Error(kDomainInvalid);
}

// The root locale keeps the result the same on every host; Turkish rules would turn "I" into a
// dotless i.
std::string lowerCase(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool validASCIIName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDomainBytes) return false;
  if (name.find_first_of(":/\\ \t\n") != std::string_view::npos) return false;
  if (Addr::parse(name)) return false;
  for (;;) {
    size_t dot = name.find('.');
    // Without a further dot, substr takes the rest as the last label. "a..b" and "a." both fail
    // here on an empty label.
    if (!validLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

CompiledAccessList compileOrPrefix(const AccessList& list, std::string_view prefix) {
  try {
    return compileAccessList(list);
  } catch (const std::exception& e) {
    throw Error::prefixed(prefix, e);
  }
}

}  // namespace

std::string accessDomain(std::string_view line) {
  // Invalid UTF-8 would only turn into U+FFFD, which IDNA refuses anyway.
  if (!common::validUTF8(line)) throw Error(kDomainInvalid);
  std::string name = lowerCase(line);
  // One closing dot is dropped, so "example.com." and "example.com" give the same entry;
  // "example.com.." keeps a dot and is refused.
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string ascii = toASCII(name);
  if (!validASCIIName(ascii)) throw Error(kDomainInvalid);
  return ascii;
}

CompiledAccessList compileAccessList(const AccessList& list) {
  // Both parts share this one limit, checked before any line is parsed.
  if (list.domains.size() + list.cidrs.size() > kMaxAccessListBytes) throw Error(kAccessListTooLarge);
  std::set<std::string> domains;
  common::forEachListLine(list.domains, [&](size_t number, std::string_view line) {
    try {
      domains.insert(accessDomain(line));
    } catch (const Error&) {
      // The line number replaces the error from accessDomain.
      throw Error(kDomainLinePrefix + std::to_string(number));
    }
  });
  CompiledAccessList out;
  // Used only to drop repeats: prefixes keep the order of their first appearance, while domains
  // come out sorted.
  std::set<Prefix> seen;
  common::forEachListLine(list.cidrs, [&](size_t number, std::string_view line) {
    std::optional<Prefix> p = common::parseListNetwork(line);
    if (!p) throw Error(kCidrLinePrefix + std::to_string(number));
    if (seen.insert(*p).second) out.prefixes.push_back(*p);
  });
  out.domains.assign(domains.begin(), domains.end());
  return out;
}

// Global entries come first, then the server's own. An entry in both lists appears twice, and a
// server without a list gets the global one alone. The error prefix tells which list was bad.
CompiledAccessList AccessLists::effective(std::string_view serverId) const {
  CompiledAccessList out = compileOrPrefix(global, "global:");
  if (servers) {
    if (auto it = servers->find(std::string(serverId)); it != servers->end()) {
      CompiledAccessList own = compileOrPrefix(it->second, std::string(serverId) + ":");
      out.domains.insert(out.domains.end(), own.domains.begin(), own.domains.end());
      out.prefixes.insert(out.prefixes.end(), own.prefixes.begin(), own.prefixes.end());
    }
  }
  return out;
}

// Compiles every list in full, so a bad network line throws here too, though only domains are
// returned.
std::vector<std::string> accessDomains(const AccessLists& lists) {
  std::set<std::string> all;
  auto add = [&](const AccessList& list) {
    CompiledAccessList compiled = compileAccessList(list);
    all.insert(compiled.domains.begin(), compiled.domains.end());
  };
  add(lists.global);
  if (lists.servers) {
    for (const auto& [id, list] : *lists.servers) add(list);
  }
  return {all.begin(), all.end()};
}

void ValidateAccessLists(const AccessLists& lists) {
  // Called only for what it throws; the result is dropped.
  accessDomains(lists);
  for (const auto& [domain, resolution] : lists.resolved) {
    for (const auto& [address, unused] : resolution.addresses) {
      std::optional<Addr> a = Addr::parse(address);
      if (!a || a->is4In6()) throw Error(kAccessStateInvalid);
    }
  }
}

std::string runtimeDenyText(const std::vector<Prefix>& prefixes) {
  std::string text;
  for (const Prefix& p : prefixes) {
    if (!text.empty()) text += '\n';
    text += p.toString();
  }
  return text;
}

// Each id asked for gets an entry, even an empty one.
std::map<std::string, std::vector<Prefix>> accessPrefixes(const AccessLists& lists,
                                                          const std::set<std::string>& serverIds) {
  std::map<std::string, std::vector<Prefix>> out;
  for (const std::string& id : serverIds) {
    CompiledAccessList eff = lists.effective(id);
    std::vector<Prefix> prefixes = eff.prefixes;
    for (const std::string& domain : eff.domains) {
      auto it = lists.resolved.find(domain);
      // A domain without a resolution adds no prefix and is no error.
      if (it == lists.resolved.end()) continue;
      for (const auto& [address, unused] : it->second.addresses) {
        std::optional<Addr> a = Addr::parse(address);
        if (!a) throw Error(kAccessStateInvalid);
        // The full bit length makes a prefix of just this address: /32 for IPv4, /128 for IPv6.
        prefixes.push_back(*Prefix::make(*a, a->bitLen()));
      }
    }
    out.emplace(id, std::move(prefixes));
  }
  return out;
}

}  // namespace awggateway
