/*
 * Checks OpenVPN client profiles against a list of permitted directives, and masks and restores
 * the secrets in their inline blocks. Data flows in one direction: attachments are first written
 * into the text as blocks, then the parser walks the result line by line, gathers the facts the
 * preview needs and produces the full and the masked text. The list of files not found must go
 * from the first step to the second, since a file operand is accepted only if it is on that list.
 * Masking and restoring are plain text searches that know nothing of comments or quotes; they
 * agree with the line walk because the walk refuses block tags that do not stand alone on a line.
 * Edited text gets its secrets back first and is parsed afterwards.
 */
#include "vpn/tunnel/config_openvpn.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/error.h"
#include "common/strings.h"

namespace vpn {

namespace {

using Names = std::set<std::string, std::less<>>;

// OpenVPN reads a line into a 256-byte buffer; a longer line is cut and the
// rest read as a line of its own, which could close a block or carry a
// directive we never saw. Line, newline and terminator must fit.
constexpr size_t kMaxLine = 254;

// Blocks whose content is secret: masked, and restored from the stored text.
constexpr std::string_view kSecretBlocks[] = {"key",    "tls-auth", "tls-crypt",      "tls-crypt-v2",
                                              "secret", "pkcs12",   "auth-user-pass", "http-proxy-user-pass"};

// Directives whose file an attachment may supply.
const Names kResolvedFiles = {"ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "secret"};

// Inline blocks a client profile may carry: data of the directive of the
// same name, or a connection profile.
const Names kDataBlocks = {"ca",
                           "cert",
                           "key",
                           "tls-auth",
                           "tls-crypt",
                           "tls-crypt-v2",
                           "secret",
                           "pkcs12",
                           "extra-certs",
                           "crl-verify",
                           "auth-user-pass",
                           "http-proxy-user-pass",
                           "peer-fingerprint"};
// Kept apart from the data blocks because its content is checked as directives instead of being
// skipped.
constexpr std::string_view kConnectionBlock = "connection";

// How checkDirective judges a directive's operands. A name without a rule is refused, so
// supporting a new directive means choosing its rule here first.
enum class Rule {
  kPlain,         // any operands; none names a file or a program
  kFile,          // inline, or a file the import reports missing
  kInlineOnly,    // only as an inline block
  kAuthUserPass,  // no operand (credentials come from the gateway), or inline
  kSetenv,        // an environment value for scripts; never "setenv opt"
  kProxy,         // server and port only: no authentication file
};

// The client directives a profile may use. Everything else is refused: it
// may run a program (up, plugin, iproute...), read or write a path (config,
// cd, chroot, log, status, writepid...) or open a control interface.
const std::map<std::string, Rule, std::less<>>& directiveRules() {
  // Built on the first call and deliberately never freed, so the reference returned stays valid
  // until the process ends.
  static const auto* rules = [] {
    auto* m = new std::map<std::string, Rule, std::less<>>;
    for (const char* name : {"client",
                             "tls-client",
                             "pull",
                             "dev",
                             "dev-type",
                             "topology",
                             "remote",
                             "remote-random",
                             "remote-random-hostname",
                             "proto",
                             "proto-force",
                             "port",
                             "rport",
                             "lport",
                             "local",
                             "nobind",
                             "bind",
                             "float",
                             "resolv-retry",
                             "connect-retry",
                             "connect-retry-max",
                             "connect-timeout",
                             "server-poll-timeout",
                             "hand-window",
                             "tran-window",
                             "explicit-exit-notify",
                             "keepalive",
                             "ping",
                             "ping-restart",
                             "ping-exit",
                             "ping-timer-rem",
                             "inactive",
                             "persist-key",
                             "persist-tun",
                             "persist-local-ip",
                             "persist-remote-ip",
                             "tun-mtu",
                             "tun-mtu-extra",
                             "link-mtu",
                             "mtu-disc",
                             "mssfix",
                             "fragment",
                             "sndbuf",
                             "rcvbuf",
                             "txqueuelen",
                             "fast-io",
                             "mute",
                             "mute-replay-warnings",
                             "verb",
                             "replay-window",
                             "reneg-sec",
                             "reneg-bytes",
                             "reneg-pkts",
                             "tls-timeout",
                             "tls-version-min",
                             "tls-version-max",
                             "tls-cipher",
                             "tls-ciphersuites",
                             "tls-groups",
                             "tls-cert-profile",
                             "ecdh-curve",
                             "cipher",
                             "data-ciphers",
                             "data-ciphers-fallback",
                             "ncp-ciphers",
                             "ncp-disable",
                             "auth",
                             "key-direction",
                             "remote-cert-tls",
                             "remote-cert-ku",
                             "remote-cert-eku",
                             "verify-x509-name",
                             "ns-cert-type",
                             "comp-lzo",
                             "compress",
                             "allow-compression",
                             "route",
                             "route-ipv6",
                             "route-gateway",
                             "route-metric",
                             "route-delay",
                             "route-nopull",
                             "redirect-gateway",
                             "redirect-private",
                             "block-ipv6",
                             "pull-filter",
                             "allow-pull-fqdn",
                             "ifconfig-nowarn",
                             "tun-ipv6",
                             "auth-nocache",
                             "auth-retry",
                             "push-peer-info",
                             "dhcp-option",
                             "static-challenge",
                             "http-proxy-option",
                             "peer-fingerprint",
                             "user",
                             "group",
                             "suppress-timestamps",
                             "tls-exit",
                             "single-session"}) {
      (*m)[name] = Rule::kPlain;
    }
    for (const auto& name : kResolvedFiles) (*m)[name] = Rule::kFile;
    for (const char* name : {"pkcs12", "extra-certs", "crl-verify", "http-proxy-user-pass"}) {
      (*m)[name] = Rule::kInlineOnly;
    }
    (*m)["auth-user-pass"] = Rule::kAuthUserPass;
    (*m)["setenv"] = Rule::kSetenv;
    (*m)["http-proxy"] = Rule::kProxy;
    (*m)["socks-proxy"] = Rule::kProxy;
    return m;
  }();
  return *rules;
}

// What OpenVPN accepts inside a <connection> block.
const Names kConnectionDirectives = {"remote",
                                     "proto",
                                     "port",
                                     "rport",
                                     "lport",
                                     "local",
                                     "bind",
                                     "nobind",
                                     "float",
                                     "connect-retry",
                                     "connect-retry-max",
                                     "connect-timeout",
                                     "server-poll-timeout",
                                     "explicit-exit-notify",
                                     "http-proxy",
                                     "http-proxy-option",
                                     "socks-proxy",
                                     "link-mtu",
                                     "tun-mtu",
                                     "tun-mtu-extra",
                                     "mssfix",
                                     "fragment"};

// Two refusals: this one for malformed, incomplete or ambiguous text, the next for readable text
// that uses something not permitted. Neither returns, so callers may rely on the tested condition
// afterwards, as checkDirective does when it uses its iterator.
[[noreturn]] void invalid() { throw common::Error(kConfigInvalid); }
[[noreturn]] void unsafe() { throw common::Error(kConfigUnsafe); }

// The first word lower-cased, one leading "--" removed.
std::string directiveName(std::string_view word) {
  auto name = common::toLowerASCII(word);
  // The length test leaves a bare "--" as it is, which then fails as an unknown directive.
  // "--Remote" becomes "remote", but "----dev" becomes "--dev" and is refused.
  if (name.size() >= 3 && startsWith(name, "--")) name.erase(0, 2);
  return name;
}

// The operand as the profile gives it, stray quotes removed.
std::string fileOperand(std::string_view word) {
  // Splitting has already removed the quoting, so what remains are literal quotes, such as the
  // escaped ones in \"ca.crt\". Resolver and checker both use this function, which keeps their
  // "file:" entries identical.
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!word.empty() && isQuote(word.front())) word.remove_prefix(1);
  while (!word.empty() && isQuote(word.back())) word.remove_suffix(1);
  return std::string(word);
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A block tag of any known block anywhere in the line. Tags belong on lines
// of their own; elsewhere they would let the text searches of masking and
// restoring see blocks that OpenVPN does not.
bool mentionsBlockTag(std::string_view line) {
  auto lower = common::toLowerASCII(line);
  // The angle brackets are part of the search, so "tls-crypt" is not found in "<tls-crypt-v2>".
  auto has = [&](std::string_view name) {
    return lower.find("<" + std::string(name) + ">") != std::string::npos ||
           lower.find("</" + std::string(name) + ">") != std::string::npos;
  };
  return has(kConnectionBlock) || std::any_of(kDataBlocks.begin(), kDataBlocks.end(), has);
}

// Lower-cased ASCII search from a position.
size_t findFold(const std::string& lowerText, std::string_view lowerNeedle, size_t from) {
  // Both strings must already be lower-case. ASCII lowering changes no lengths, so a position
  // found here is also valid in the original text, which the callers depend on when they cut it.
  return lowerText.find(lowerNeedle, from);
}

std::string openTag(std::string_view name) { return "<" + std::string(name) + ">"; }
std::string closeTag(std::string_view name) { return "</" + std::string(name) + ">"; }

// Collected across the whole walk, connection blocks included, and judged only after the last
// line, since directives may come in nearly any order.
struct ProfileFacts {
  bool client = false;
  bool device = false;
  bool needsAuth = false;
  std::string endpoint;
  std::set<std::string> pendingInline;  // "[inline]" operands still waiting for their block
};

// The first remote with an operand supplies the endpoint and later ones are ignored here. "remote
// gw 443 udp" gives "gw:443", and "remote gw" gives "gw:1194". A remote without a host sets
// nothing, so a profile with no other remote fails in parseOpenVPN.
void noteRemote(const std::vector<std::string>& words, ProfileFacts& facts) {
  if (words.size() < 2 || !facts.endpoint.empty()) return;
  std::string port = words.size() > 2 ? words[2] : "1194";
  auto value = common::parseUint16(port);
  if (!value || *value < 1) invalid();
  // Brackets come off so that the host is validated bare; they are put back below only if it
  // contains a colon, where the port would otherwise be indistinguishable from the address.
  std::string_view host = words[1];
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (!validHostText(host)) invalid();
  facts.endpoint = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]:" + port
                                                            : std::string(host) + ":" + port;
}

// Returns for an operand that may stay and throws for the rest. Attached files have become blocks
// by now, so a path still in the text passes only if its rule is kFile and the resolver listed it
// as missing. Inline-only directives and auth-user-pass never pass with a path.
void checkFileOperand(const std::string& name, const std::vector<std::string>& words, Rule rule,
                      const std::vector<std::string>& missingFiles, ProfileFacts& facts) {
  if (words.size() < 2) {
    if (rule == Rule::kAuthUserPass) return;
    invalid();
  }
  if (words[1] == "[inline]") {
    // Stored under the normalised directive name, the same spelling walkProfile uses to remove it
    // when the block opens.
    facts.pendingInline.insert(name);
    return;
  }
  if (rule == Rule::kFile) {
    // Must be built exactly as in resolveOpenVPNFiles: "ca keys/ca.crt" has to give
    // "file:keys/ca.crt" in both places, or a merely missing file would be refused as unsafe.
    auto entry = "file:" + fileOperand(words[1]);
    if (std::find(missingFiles.begin(), missingFiles.end(), entry) != missingFiles.end()) return;
  }
  unsafe();
}

void checkDirective(const std::vector<std::string>& words, bool inConnection,
                    const std::vector<std::string>& missingFiles, ProfileFacts& facts) {
  auto name = directiveName(words[0]);
  const auto& rules = directiveRules();
  auto it = rules.find(name);
  if (it == rules.end()) unsafe();
  // A second, narrower list on top of the rules: "dev" is fine at the top level but refused inside
  // a connection block.
  if (inConnection && !kConnectionDirectives.count(name)) unsafe();
  switch (it->second) {
    case Rule::kPlain:
      break;
    case Rule::kFile:
    case Rule::kInlineOnly:
    case Rule::kAuthUserPass:
      checkFileOperand(name, words, it->second, missingFiles, facts);
      break;
    case Rule::kSetenv:
      // "setenv opt X" makes OpenVPN run X as a directive of its own.
      if (words.size() < 2 || words.size() > 3 || common::toLowerASCII(words[1]) == "opt") {
        unsafe();
      }
      break;
    case Rule::kProxy:
      // Counts the directive itself: name, server and port make three words, so a fourth would be
      // an authentication operand.
      if (words.size() > 3) unsafe();
      break;
  }
  if (name == "client") facts.client = true;
  if (name == "dev" || name == "dev-type") facts.device = true;
  // Set by the directive in either form. A block that stands without the directive never reaches
  // this function and so does not set it.
  if (name == "auth-user-pass") facts.needsAuth = true;
  if (name == "remote") noteRemote(words, facts);
}

// A line that opens an inline block: the one word "<name>" alone on it.
std::optional<std::string> blockOpener(std::string_view line, const std::vector<std::string>& words) {
  // Yields the lower-cased name without judging it; walkProfile decides whether the block is
  // permitted. "<>" gives an empty name, which is refused there.
  if (words.size() != 1) return std::nullopt;
  const auto& w = words[0];
  if (w.size() < 2 || w.front() != '<' || w.back() != '>') return std::nullopt;
  // Compares the raw line with the split word: "<ca>" in quotes, or followed by a comment, splits
  // to the same single word but differs from the trimmed line.
  if (common::trimSpace(line) != w) invalid();  // quoted or commented tags are ambiguous
  return common::toLowerASCII(std::string_view(w).substr(1, w.size() - 2));
}

// Walks the profile as OpenVPN reads it: directives outside blocks, data
// blocks skipped, connection blocks read as directives.
ProfileFacts walkProfile(std::string_view text, const std::vector<std::string>& missingFiles) {
  ProfileFacts facts;
  std::string block;  // the open block's name
  for (auto line : common::splitString(text, "\n")) {
    // Comes before the block handling so that data lines inside blocks obey the length limit as
    // well.
    if (line.size() > kMaxLine || hasControlChar(line, true)) invalid();
    if (!block.empty()) {
      auto lead = line;
      while (!lead.empty() && common::isSpaceASCII(lead.front())) lead.remove_prefix(1);
      // The 3 counts "</" and ">": for "ca" the first 5 characters are compared with "</ca>". A
      // shorter line is simply compared whole.
      if (startsWith(common::toLowerASCII(lead.substr(0, block.size() + 3)), closeTag(block))) {
        // OpenVPN closes on the prefix; anything after the tag is refused.
        if (common::toLowerASCII(common::trimSpace(lead)) != closeTag(block)) invalid();
        block.clear();
        continue;
      }
      // A tag in block data, such as "<key>" within a ca block, would make masking start or end a
      // block at the wrong place.
      if (mentionsBlockTag(line)) invalid();
      // Data is not split into words, as certificates and keys follow no directive syntax. Lines
      // of a connection block go on to the checks below.
      if (block != kConnectionBlock) continue;
    }
    auto words = openVPNWords(line);
    if (!words) invalid();
    if (words->empty()) {
      // Comment lines are tested too, because masking and restoring would find a tag in "# <key>"
      // just as well.
      if (mentionsBlockTag(line)) invalid();
      continue;
    }
    if (auto opened = blockOpener(line, *words)) {
      if (!block.empty()) unsafe();  // no blocks inside a connection block
      // peer-fingerprint is both a plain directive and a data block, so it is accepted in either
      // form.
      if (*opened != kConnectionBlock && !kDataBlocks.count(*opened)) unsafe();
      block = *opened;
      // Satisfies an earlier "[inline]" operand. Order matters: a block that comes before its
      // directive removes nothing, and the operand then stays pending and is refused at the end.
      facts.pendingInline.erase(block);
      continue;
    }
    if (mentionsBlockTag(line)) invalid();
    checkDirective(*words, block == kConnectionBlock, missingFiles, facts);
  }
  // An unclosed block would leave its remaining lines unchecked as directives, and masking could
  // not find its end.
  if (!block.empty()) invalid();
  // "x [inline]" with no block after it would make OpenVPN open a file so named.
  if (!facts.pendingInline.empty()) unsafe();
  return facts;
}

std::string trimmedWithNewline(std::string_view text) { return std::string(common::trimSpace(text)) + "\n"; }

}  // namespace

// Splits a line by OpenVPN's quoting rules. An empty list means a blank or comment line; no value
// means an unclosed quote or a bad escape. Callers must keep the two apart, since the first is
// skipped and the second is an error.
std::optional<std::vector<std::string>> openVPNWords(std::string_view line) {
  enum class State { kInitial, kUnquoted, kQuoted, kSingleQuoted };
  State state = State::kInitial;
  bool backslash = false;
  std::vector<std::string> words;
  std::string word;
  // The terminating NUL ends the last word, as in OpenVPN's own loop.
  for (size_t i = 0; i <= line.size(); ++i) {
    // The added NUL counts as a space, so it completes an unquoted last word. Inside quotes it
    // completes nothing, which leaves the state open and makes the line fail after the loop.
    char in = i < line.size() ? line[i] : '\0';
    bool space = in == '\0' || common::isSpaceASCII(in);
    // The backslash itself is held back and the next character decides what it meant. Within
    // single quotes it is an ordinary character.
    if (!backslash && in == '\\' && state != State::kSingleQuoted) {
      backslash = true;
      continue;
    }
    char out = 0;
    bool done = false;
    switch (state) {
      case State::kInitial:
        if (!space) {
          // Recognised only where a word would begin, so "a#b" is one word while "a #b" is one
          // word and a comment.
          if (in == ';' || in == '#') return words;  // a comment ends the line
          if (!backslash && in == '"') {
            state = State::kQuoted;
          } else if (!backslash && in == '\'') {
            state = State::kSingleQuoted;
          } else {
            out = in;
            state = State::kUnquoted;
          }
        }
        break;
      case State::kUnquoted:
        if (!backslash && space) {
          done = true;
        } else {
          out = in;
        }
        break;
      case State::kQuoted:
        // The closing quote ends the word at once, without waiting for a space: "a"b gives two
        // words, and "" gives an empty one.
        if (!backslash && in == '"') {
          done = true;
        } else {
          out = in;
        }
        break;
      case State::kSingleQuoted:
        if (in == '\'') {
          done = true;
        } else {
          out = in;
        }
        break;
    }
    if (done) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before the next word starts.
      word.clear();
      state = State::kInitial;
    }
    // Only a backslash, a double quote or whitespace may follow a backslash. C:\keys therefore
    // fails, and the path must be written C:\\keys.
    if (backslash && out != 0 && !(out == '\\' || out == '"' || common::isSpaceASCII(out))) {
      return std::nullopt;
    }
    backslash = false;
    if (out != 0) word.push_back(out);
  }
  // Reached with an open state when a quote was never closed, or when a word's last character is a
  // lone backslash that escapes the added NUL.
  if (state != State::kInitial) return std::nullopt;
  return words;
}

// Replaces file directives by inline blocks where an attachment fits and leaves other lines as
// they are. It does not judge the profile: unreadable lines and unknown blocks are passed on for
// parseOpenVPN to refuse.
ResolvedOpenVPN resolveOpenVPNFiles(std::string_view text,
                                    const std::map<std::string, std::string>& attachments) {
  requireAcceptableText(text);
  // OpenVPN skips a byte-order mark before the first line; so do we.
  if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  // An exact name wins; otherwise base names are compared, so the operand keys/ca.crt finds the
  // attachment ca.crt. If several share a base name, the first in the map's sorted order is used.
  // Empty content counts as not supplied. The pointer refers into the attachments map.
  auto findAttachment = [&](const std::string& operand) -> const std::string* {
    if (auto it = attachments.find(operand); it != attachments.end() && !it->second.empty()) {
      return &it->second;
    }
    for (const auto& [name, content] : attachments) {
      if (!content.empty() && baseName(name) == baseName(operand)) return &content;
    }
    return nullptr;
  };
  ResolvedOpenVPN out;
  std::vector<std::string> lines;
  std::string block;
  // Kept in a variable because the split lines are views into it.
  std::string normalized = normalizeLineEnds(text);
  for (auto line : common::splitString(normalized, "\n")) {
    auto tested = common::toLowerASCII(common::trimSpace(line));
    if (!block.empty()) {
      // Block content is copied untouched, so data that happens to look like "ca file" is never
      // replaced.
      lines.emplace_back(line);
      if (tested == closeTag(block)) block.clear();
      continue;
    }
    if (startsWith(tested, "<") && tested.size() >= 2 && tested.back() == '>' && !startsWith(tested, "</")) {
      block = tested.substr(1, tested.size() - 2);
      lines.emplace_back(line);
      continue;
    }
    auto words = openVPNWords(line);
    if (!words || words->size() < 2 || !kResolvedFiles.count(directiveName((*words)[0]))) {
      lines.emplace_back(line);
      continue;
    }
    auto name = directiveName((*words)[0]);
    auto operand = fileOperand((*words)[1]);
    if (operand == "[inline]") {
      lines.emplace_back(line);
      continue;
    }
    const std::string* content = findAttachment(operand);
    if (content == nullptr) {
      // The directive stays in the text, and its entry in the missing list is what lets
      // checkFileOperand accept it. A file named by two directives is listed once.
      lines.emplace_back(line);
      auto entry = "file:" + operand;
      if (std::find(out.missing.begin(), out.missing.end(), entry) == out.missing.end()) {
        out.missing.push_back(entry);
      }
      continue;
    }
    requireAcceptableText(*content);
    lines.push_back(openTag(name));
    // Files saved on Windows end their lines with CR LF; OpenVPN must see LF.
    lines.emplace_back(common::trimSpace(normalizeLineEnds(*content)));
    lines.push_back(closeTag(name));
    // An inline block has no place for the direction operand, so it becomes a directive: "tls-auth
    // ta.key 1" turns into the block followed by "key-direction 1". Without it the key direction
    // would be lost.
    if (name == "tls-auth" && words->size() > 2) {
      const auto& direction = (*words)[2];
      if (direction != "0" && direction != "1") invalid();
      lines.push_back("key-direction " + direction);
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += "\n";
    out.text += lines[i];
  }
  return out;
}

ParsedConfig parseOpenVPN(std::string_view text, const std::vector<std::string>& missingFiles) {
  requireAcceptableText(text);
  // Must succeed before masking: it proves that tags stand alone and blocks are closed, which the
  // text search in maskOpenVPNSecrets takes for granted.
  auto facts = walkProfile(text, missingFiles);
  // The word "client" itself is required; "tls-client" with "pull" does not set the flag. A device
  // and at least one usable remote, at the top level or in a connection block, are needed too.
  if (!facts.client || facts.endpoint.empty() || !facts.device) invalid();
  ParsedConfig out;
  out.config = trimmedWithNewline(text);
  out.maskedConfig = trimmedWithNewline(maskOpenVPNSecrets(text));
  // Present but empty, in contrast to the addresses and DNS servers, which this parser leaves
  // unset.
  out.allowedIps = std::vector<std::string>{};
  out.endpoint = facts.endpoint;
  out.needsAuth = facts.needsAuth;
  return out;
}

// Searches a lower-cased copy but cuts from the original, so tags keep their spelling. Text
// outside secret blocks is copied unchanged, and each secret's content becomes the mask on a line
// of its own.
std::string maskOpenVPNSecrets(std::string_view text) {
  std::string lower = common::toLowerASCII(text);
  std::string out;
  size_t pos = 0;
  // Each name's next opening tag, searched again only once passed: many
  // blocks cost linear time, not quadratic.
  constexpr size_t kNames = std::size(kSecretBlocks);
  std::array<size_t, kNames> next;
  for (size_t i = 0; i < kNames; ++i) next[i] = findFold(lower, openTag(kSecretBlocks[i]), 0);
  while (true) {
    size_t open = std::string::npos;
    std::string_view name;
    for (size_t i = 0; i < kNames; ++i) {
      // An entry goes stale when its tag lies before pos, as with the block just masked. The
      // others still point ahead and need no new search.
      if (next[i] != std::string::npos && next[i] < pos) {
        next[i] = findFold(lower, openTag(kSecretBlocks[i]), pos);
      }
      // npos is the largest size_t, so names without a further tag never win and the earliest
      // remaining block is chosen.
      if (next[i] < open) {
        open = next[i];
        name = kSecretBlocks[i];
      }
    }
    if (open == std::string::npos) {
      out.append(text.substr(pos));
      return out;
    }
    // The 2 counts "<" and ">", and the 3 below counts "</" and ">". For "key" opening at 10, the
    // content starts at 15; if it closes at 40, copying resumes at 46.
    size_t contentStart = open + name.size() + 2;
    size_t close = findFold(lower, closeTag(name), contentStart);
    // Without an end the extent of the secret is unknown, so this fails rather than show any of
    // it.
    if (close == std::string::npos) invalid();
    size_t after = close + name.size() + 3;
    out.append(text.substr(pos, contentStart - pos));
    out.append("\n").append(kSecretMask).append("\n");
    out.append(text.substr(close, after - close));
    pos = after;
  }
}

// Returns the raw contents in order of appearance, including the line breaks next to the tags, so
// that restoring reproduces the stored text exactly. An unclosed block ends the search without an
// error, and the blocks before it are still returned.
std::vector<std::string> inlineBlockContents(std::string_view text, std::string_view name) {
  std::string lower = common::toLowerASCII(text);
  auto open = openTag(common::toLowerASCII(name));
  auto close = closeTag(common::toLowerASCII(name));
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = findFold(lower, open, pos);
    if (at == std::string::npos) return out;
    size_t start = at + open.size();
    size_t end = findFold(lower, close, start);
    if (end == std::string::npos) return out;
    out.emplace_back(text.substr(start, end - start));
    pos = end + close.size();
  }
}

// Pairs blocks by name and position: the second key block in the edited text takes its secret from
// the second stored key block.
std::string restoreOpenVPNMaskedSecrets(std::string_view edited, std::string_view stored) {
  std::string text(edited);
  for (auto name : kSecretBlocks) {
    auto storedBlocks = inlineBlockContents(stored, name);
    auto open = openTag(name);
    auto close = closeTag(name);
    // Recomputed for each name, because the previous pass may have replaced masks with longer
    // content and shifted the positions.
    std::string lower = common::toLowerASCII(text);
    std::string out;
    size_t pos = 0;
    // The index also counts blocks with new content. If the first key was replaced by hand and the
    // second still shows the mask, the second correctly receives stored block 1, counting from 0.
    for (size_t index = 0;; ++index) {
      size_t at = findFold(lower, open, pos);
      if (at == std::string::npos) break;
      size_t start = at + open.size();
      size_t end = findFold(lower, close, start);
      if (end == std::string::npos) invalid();
      out.append(text, pos, start - pos);
      std::string_view content = std::string_view(text).substr(start, end - start);
      // Trimmed before comparing, since masking puts a line break on each side and an editor may
      // change the spacing. Content that is more than the mask alone is kept as the user's own.
      if (common::trimSpace(content) == kSecretMask) {
        // More masked blocks than stored ones: there is no secret to put back, and the mask must
        // not pass for one.
        if (index >= storedBlocks.size()) invalid();
        out.append(storedBlocks[index]);
      } else {
        out.append(content);
      }
      // Stops before the closing tag, so the next append copies it together with the text that
      // follows.
      pos = end;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace vpn
