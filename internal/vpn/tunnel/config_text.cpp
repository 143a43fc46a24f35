#include "vpn/tunnel/config_text.h"

#include "common/error.h"
#include "common/netaddr.h"
#include "common/unicode.h"

namespace vpn {

bool acceptableText(std::string_view text) {
  if (text.empty() || text.size() > kMaxConfigBytes) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  return common::validUTF8(text);
}

void requireAcceptableText(std::string_view text) {
  if (!acceptableText(text)) throw common::Error(kConfigInvalid);
}

bool hasControlChar(std::string_view text, bool tabAllowed) {
  while (!text.empty()) {
    auto r = common::decodeRune(text);
    bool control = (r.cp >= 0 && r.cp < 0x20) || (r.cp >= 0x7f && r.cp <= 0x9f);
    if (control && !(tabAllowed && r.cp == '\t')) return true;
    text.remove_prefix(r.len);
  }
  return false;
}

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool validHostText(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (common::Addr::parse(host)) return true;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  // A leading '-' would read as an option to the programs that get the host.
  return host.front() != '-';
}

common::json::Value objectOf(const std::map<std::string, const common::json::Value*>& members) {
  common::json::Value out = common::json::Value::object();
  auto& obj = out.get_ref<common::json::Value::object_t&>();
  for (const auto& [key, value] : members) obj.emplace_back(key, *value);
  return out;
}

}  // namespace vpn
