/*
 * Turns tunnel records into the files the tunnel programs read, and tries out a candidate config
 * before it is used. writeProvider is the main path: for OpenVPN it stores the credentials, then
 * rewrites the profile to point at them; for all transports it then passes the text through
 * routerSafeConfig and writes it into the transport's directory. That filter drops DNS settings or
 * default routes unless the record routes all traffic. preflight shares the OpenVPN rewrite but
 * works in a temporary directory and leaves the live files alone.
 */
#include "vpn/tunnel/provider.h"

#include "vpn/codes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "common/file_access.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/transports.h"
#include "vpn/trust.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/config_values.h"

namespace vpn {

namespace {

// The first word of a directive line, lower-cased, one leading "--" removed.
std::string directiveName(std::string_view line) {
  // Gives "dev" for "--Dev tun0". A blank line gives an empty name, which matches no rule, so the
  // filters keep it.
  auto fields = common::splitFields(line);
  if (fields.empty()) return "";
  std::string word = common::toLowerASCII(fields.front());
  if (word.starts_with("--")) word.erase(0, 2);
  return word;
}

// Walks the profile's lines outside inline blocks; `keep` decides on each
// directive line and may rewrite it.
template <class Keep> std::vector<std::string> filterDirectives(std::string_view profile, Keep keep) {
  std::vector<std::string> out;
  std::string block;
  for (auto raw : common::splitString(common::trimSpace(profile), "\n")) {
    std::string line(raw);
    // Matching uses this trimmed, lower-case copy, while the original line is what gets written,
    // so file paths keep their case.
    const std::string tested = common::toLowerASCII(common::trimSpace(raw));
    // Text inside an inline block such as <ca> is copied as it stands, so key or certificate lines
    // are never taken for directives. Only the closing tag of the same name ends the block.
    if (!block.empty()) {
      if (tested == "</" + block + ">") block.clear();
      out.push_back(std::move(line));
      continue;
    }
    if (tested.size() >= 2 && tested.front() == '<' && tested.back() == '>' && !tested.starts_with("</")) {
      block = tested.substr(1, tested.size() - 2);
      out.push_back(std::move(line));
      continue;
    }
    if (keep(directiveName(tested), tested, line)) out.push_back(std::move(line));
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  return common::joinStrings(lines, "\n") + "\n";
}

// OpenVPN's route directive for the default route or one of its halves:
// route 0.0.0.0 0.0.0.0, route 0.0.0.0 128.0.0.0, route 128.0.0.0 128.0.0.0,
// route-ipv6 ::/0, ::/1, 8000::/1.
bool defaultRouteDirective(const std::string& name, std::string_view tested) {
  auto words = common::splitFields(tested);
  if (name == "route" && words.size() >= 2) {
    // Words that are not addresses, such as a host name or a keyword, fail to parse here, and the
    // route is kept.
    auto network = common::Addr::parse(words[1]);
    auto mask = common::Addr::parse(words.size() >= 3 ? words[2] : "255.255.255.255");
    if (!network || !mask || !network->is4() || !mask->is4()) return false;
    const uint32_t m = mask->v4Uint();
    return m == 0 || m == 0x80000000u;
  }
  if (name == "route-ipv6" && words.size() >= 2) {
    auto prefix = common::Prefix::parse(words[1]);
    // A length of 0 or 1 covers the whole IPv6 space or half of it; 2000::/3 has length 3 and
    // stays.
    return prefix && prefix->addr().is6() && prefix->bits() <= 1;
  }
  return false;
}

// Drops DNS lines from the [Interface] section only, whatever their case or spacing; other lines
// are copied untrimmed.
std::string withoutWireGuardDNS(std::string_view config) {
  std::string out;
  std::string section;
  bool first = true;
  for (auto raw : common::splitString(config, "\n")) {
    auto line = common::trimSpace(raw);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = common::toLowerASCII(common::trimSpace(line.substr(1, line.size() - 2)));
    }
    auto eq = line.find('=');
    if (section == "interface" && eq != std::string_view::npos &&
        common::toLowerASCII(common::trimSpace(line.substr(0, eq))) == "dns") {
      continue;
    }
    // The break goes before each kept line but the first, so dropping a line leaves no empty one
    // behind and no extra newline is added at the end.
    if (!first) out += "\n";
    first = false;
    out.append(raw);
  }
  return out;
}

std::string withoutPPPDNS(std::string_view config) {
  common::json::Value doc;
  try {
    doc = common::json::parseOne(config);
  } catch (const std::exception&) {
    throw common::Error(kStateInvalid);
  }
  if (!doc.is_object()) throw common::Error(kStateInvalid);
  // The key is set to null, not removed, and a document without it does not gain one.
  if (doc.contains("dns")) doc["dns"] = nullptr;
  return common::json::encodeValueIndent(doc, "  ") + "\n";
}

std::string withoutDefaultRoutes(std::string_view profile) {
  return joinLines(
      filterDirectives(profile, [](const std::string& name, const std::string& tested, std::string&) {
        return !defaultRouteDirective(name, tested);
      }));
}

// The private work directory of one preflight, removed with its content.
class WorkDir {
 public:
  explicit WorkDir(const std::string& base) {
    std::string tmpl = common::joinPath({base, ".preflight-XXXXXX"});
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) common::throwSystem("mkdtemp", base);
    path_ = tmpl;
  }
  ~WorkDir() {
    // The error_code form does not throw for file system errors, which matters in a destructor
    // that may run while another exception is passing through.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would make two objects delete the same directory, the first while the other still uses
  // it.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new file of mode 0600 in the preflight's own directory.
void writeNewFile(const std::string& path, std::string_view data) {
  // O_EXCL makes the call fail if the name already exists, so nothing is overwritten.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) common::throwSystem("open", path);
  common::writeAll(fd.get(), data, path);
  // release gives up ownership just before close, so the descriptor is closed once and a close
  // error is still reported. If fchmod fails, close is skipped and fd still owns the descriptor.
  if (::fchmod(fd.get(), 0600) != 0 || ::close(fd.release()) != 0) common::throwSystem("close", path);
}

bool hasLineBreak(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

}  // namespace

// Removes the profile's own device, metric and gateway directives and appends fixed ones, so each
// has one known value. The device takes the tunnel's name, whatever the profile called it.
std::string openVPNProviderConfig(std::string_view name, std::string_view profile,
                                  std::string_view credentialsPath) {
  auto lines =
      filterDirectives(profile, [&](const std::string& word, const std::string& tested, std::string& line) {
        if (word == "dev" || word == "dev-type" || word == "route-metric" || word == "route-nopull" ||
            word == "redirect-gateway") {
          return false;
        }
        // OpenVPN applies the first pull-filter that matches, so an earlier "accept" for
        // redirect-gateway would win over the ignore rule appended below.
        if (word == "pull-filter" && tested.find("redirect-gateway") != std::string::npos) return false;
        // Only an existing directive is redirected to the credentials file; a profile without one
        // does not gain it, and an empty path leaves the line unchanged.
        if (word == "auth-user-pass" && !credentialsPath.empty()) {
          line = "auth-user-pass " + std::string(credentialsPath);
        }
        return true;
      });
  lines.push_back("dev " + std::string(name));
  lines.push_back("dev-type tun");
  lines.push_back("route-metric 250");
  lines.push_back("pull-filter ignore \"redirect-gateway\"");
  return joinLines(lines);
}

// With routeAllTraffic set the text passes through unchanged, as it does for transports not named
// here.
std::string routerSafeConfig(std::string_view transport, std::string_view config, bool routeAllTraffic) {
  if (routeAllTraffic) return std::string(config);
  if (transport == kTransportWireGuard || transport == kTransportAmneziaWG ||
      transport == kTransportAmneziaWGV3) {
    return withoutWireGuardDNS(config);
  }
  if (transport == kTransportPPTP || transport == kTransportL2TP) return withoutPPPDNS(config);
  if (transport == kTransportOpenVPN) return withoutDefaultRoutes(config);
  return std::string(config);
}

std::string ClientTunnels::authPath(const Record& rec) const {
  return recordPath(rec.transport, rec.name) + ".auth";
}

std::string ClientTunnels::writeOpenVPNAuth(const Record& rec) {
  // Having no credentials at all is valid, and the empty path tells writeProvider to leave the
  // directive alone. Having just one of the two is an error.
  if (rec.auth_username.empty() && rec.auth_password.empty()) return "";
  // The file holds the user name on line one and the password on line two, so a line break in
  // either would shift what is read.
  if (rec.auth_username.empty() || rec.auth_password.empty() || hasLineBreak(rec.auth_username) ||
      hasLineBreak(rec.auth_password)) {
    throw common::Error(kRequiredInputMissing);
  }
  const std::string path = authPath(rec);
  statefile::Bytes(path, rec.auth_username + "\n" + rec.auth_password + "\n", 0600);
  return path;
}

void ClientTunnels::writeProvider(const Record& rec) {
  const Source* row = sourceFor(rec.transport);
  // A transport without a source row is silently skipped; callers that need one, such as Toggle,
  // check for it themselves.
  if (row == nullptr) return;
  ensureProviderDir(row->dir);
  std::string text = rec.config;
  if (rec.transport == kTransportOpenVPN) {
    const std::string auth = writeOpenVPNAuth(rec);
    text = openVPNProviderConfig(rec.name, text, auth.empty() ? auth : configPath(auth));
  }
  // Runs after the OpenVPN rewrite, so it filters the text that is really written.
  text = routerSafeConfig(rec.transport, text, rec.route_all_traffic);
  statefile::Bytes(common::joinPath({row->dir, rec.name + ".conf"}), text, 0600);
}

void ClientTunnels::preflight(const common::Context& ctx, const std::string& name, const std::string& config,
                              const Source& row, const Manual& form) {
  // No program is run for these two; the parsed result is dropped, so only an exception from
  // ParseInput rejects the config.
  if (row.transport == kTransportPPTP || row.transport == kTransportL2TP) {
    Input in;
    in.name = name;
    in.transport = row.transport;
    in.method = "text";
    in.config_text = config;
    in.manual = form;
    ParseInput(in);
    return;
  }
  // Lives until the function returns or throws, so the credentials and config written into it go
  // away on each path.
  WorkDir work(settings_.providerPreflight ? row.dir : settings_.stateRoot);
  if (::chmod(work.path().c_str(), 0700) != 0) common::throwSystem("chmod", work.path());
  std::string text = config;
  if (row.transport == kTransportOpenVPN) {
    std::string auth;
    if (!form.username.empty() || !form.password.empty()) {
      auth = common::joinPath({work.path(), name + ".auth"});
      writeNewFile(auth, form.username + "\n" + form.password + "\n");
    }
    text = openVPNProviderConfig(name, text, auth);
  }
  const std::string conf = common::joinPath({work.path(), name + ".conf"});
  writeNewFile(conf, text);
  // Neither command brings a tunnel up: --show-tls lists ciphers and exits, and strip prints the
  // reduced config. Only the exit status is used.
  auto result = row.transport == kTransportOpenVPN
                    ? settings_.runner->Run(ctx, row.tool, {"--config", conf, "--show-tls"})
                    : settings_.runner->Run(ctx, row.quick, {"strip", conf});
  if (!result.ok()) throw common::Error(kConfigPreflightFailed);
}

}  // namespace vpn
