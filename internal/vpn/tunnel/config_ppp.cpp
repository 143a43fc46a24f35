#include "vpn/tunnel/config_ppp.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/error.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "vpn/transports.h"
#include "vpn/tunnel/config.h"
#include "vpn/tunnel/config_wireguard.h"

namespace vpn {

namespace {

using common::json::Value;

constexpr std::string_view kDocumentKeys[] = {"endpoint",      "username", "password",
                                              "preshared_key", "routes",   "dns"};

[[noreturn]] void invalid() { throw common::Error(kConfigInvalid); }

bool isL2TP(std::string_view transport) { return transport == kTransportL2TP; }

// One JSON object and nothing after it.
std::optional<Value> jsonObject(std::string_view text) {
  try {
    std::string_view rest;
    Value v = common::json::parseFirst(text, &rest);
    if (!v.is_object() || !common::trimSpace(rest).empty()) return std::nullopt;
    return v;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

// key = value lines; '#' lines and blank lines skipped, a later key wins.
Value keyValueLines(std::string_view text) {
  std::map<std::string, Value> values;
  std::string normalized = normalizeLineEnds(text);
  for (auto raw : common::splitString(normalized, "\n")) {
    auto line = common::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) invalid();
    values[std::string(common::trimSpace(line.substr(0, eq)))] =
        std::string(common::trimSpace(line.substr(eq + 1)));
  }
  std::map<std::string, const Value*> members;
  for (const auto& [key, value] : values) members[key] = &value;
  return objectOf(members);
}

Value readDocument(std::string_view text) {
  if (auto doc = jsonObject(text)) return *doc;
  return keyValueLines(text);
}

const Value* member(const Value& doc, std::string_view key) {
  auto it = doc.find(std::string(key));
  return it == doc.end() ? nullptr : &*it;
}

// The trimmed text of a member; empty for anything but a string.
std::string textOf(const Value& doc, std::string_view key) {
  auto* v = member(doc, key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(common::trimSpace(v->get_ref<const std::string&>()));
}

bool blank(const Value& doc, std::string_view key) { return textOf(doc, key).empty(); }

// The members in byte order of their keys. Nested values
// pass as they are: the parser reads none of them.
Value sortedKeys(const Value& doc) {
  std::map<std::string, const Value*> members;
  for (const auto& [key, value] : doc.items()) members[key] = &value;
  return objectOf(members);
}

Value listValue(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  Value out = Value::array();
  for (const auto& item : *list) out.push_back(item);
  return out;
}

std::optional<std::vector<std::string>> listOf(const Value& doc, std::string_view key) {
  auto* v = member(doc, key);
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> out;
  if (v->is_array()) {
    for (const auto& el : *v) {
      if (!el.is_string()) continue;
      auto item = common::trimSpace(el.get_ref<const std::string&>());
      if (!item.empty()) out.emplace_back(item);
    }
    return out;
  }
  if (!v->is_string()) return std::nullopt;
  std::string item;
  for (char c : v->get_ref<const std::string&>()) {
    if (c == ',' || c == ' ') {
      if (!item.empty()) out.push_back(std::move(item));
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  if (!item.empty()) out.push_back(std::move(item));
  return out;
}

std::string renderDocument(const Value& doc) { return common::json::encodeValueIndent(doc, "  ") + "\n"; }

}  // namespace

std::string manualConfig(std::string_view transport, const Manual& form) {
  if (transport != kTransportPPTP && !isL2TP(transport)) throw common::Error(kMethodNotAllowed);
  auto list = [](const std::vector<std::string>& items) -> Value {
    if (items.empty()) return nullptr;
    return Value(items);
  };
  Value doc = Value::object();
  doc["dns"] = list(form.dns);
  doc["endpoint"] = std::string(common::trimSpace(form.endpoint));
  doc["password"] = form.password;
  if (isL2TP(transport)) doc["preshared_key"] = form.preshared_key;
  doc["routes"] = list(form.routes);
  doc["username"] = std::string(common::trimSpace(form.username));
  return common::json::encodeValue(doc);
}

ResolvedPPP resolvePPPInputs(std::string_view text, std::string_view transport, const Manual& form) {
  requireAcceptableText(text);
  Value doc = readDocument(text);
  ResolvedPPP out;
  auto settle = [&](std::string_view key, std::string supplied, std::string_view missingName) {
    if (!supplied.empty()) {
      doc[std::string(key)] = std::move(supplied);
    } else if (blank(doc, key)) {
      doc[std::string(key)] = std::string(kPendingPlaceholder);
      out.missing.emplace_back(missingName);
    }
  };
  settle("username", std::string(common::trimSpace(form.username)), "username");
  settle("password", form.password, "password");
  if (isL2TP(transport)) settle("preshared_key", form.preshared_key, "preshared_key");
  out.text = common::json::encodeValue(sortedKeys(doc));
  return out;
}

ParsedConfig parsePPP(std::string_view text, std::string_view transport) {
  requireAcceptableText(text);
  Value doc = readDocument(text);
  for (const auto& [key, value] : doc.items()) {
    if (std::find(std::begin(kDocumentKeys), std::end(kDocumentKeys), key) == std::end(kDocumentKeys)) {
      invalid();
    }
  }
  auto endpoint = textOf(doc, "endpoint");
  auto username = textOf(doc, "username");
  auto password = textOf(doc, "password");
  auto presharedKey = textOf(doc, "preshared_key");
  if (endpoint.empty() || username.empty() || password.empty()) invalid();
  if (isL2TP(transport) && presharedKey.empty()) invalid();
  // These values end up in the provider files of pppd, xl2tpd and strongSwan.
  if (hasControlChar(username) || hasControlChar(password) || hasControlChar(presharedKey)) {
    invalid();
  }
  validEndpoint(endpoint);
  std::string host, port;
  common::splitHostPort(endpoint, host, port);
  if (port != (isL2TP(transport) ? "1701" : "1723")) invalid();

  auto routes = listOf(doc, "routes");
  auto dns = listOf(doc, "dns");
  for (const auto& route : routes.value_or(std::vector<std::string>{})) {
    if (!common::Prefix::parse(route)) invalid();
  }
  for (const auto& server : dns.value_or(std::vector<std::string>{})) {
    if (!common::Addr::parse(server)) invalid();
  }

  auto render = [&](bool masked) {
    Value out = Value::object();
    out["dns"] = listValue(dns);
    out["endpoint"] = endpoint;
    out["password"] = masked ? std::string(kSecretMask) : password;
    if (isL2TP(transport)) out["preshared_key"] = masked ? std::string(kSecretMask) : presharedKey;
    out["routes"] = listValue(routes);
    out["username"] = username;
    return renderDocument(out);
  };
  ParsedConfig result;
  result.config = render(false);
  result.maskedConfig = render(true);
  result.endpoint = endpoint;
  result.allowedIps = routes;
  result.dns = dns;
  return result;
}

std::string restorePPPMaskedSecrets(std::string_view edited, std::string_view stored,
                                    std::string_view transport) {
  auto doc = jsonObject(edited);
  auto saved = jsonObject(stored);
  if (!doc || !saved) invalid();
  std::vector<std::string_view> secrets = {"password"};
  if (isL2TP(transport)) secrets.push_back("preshared_key");
  for (auto key : secrets) {
    auto* v = member(*doc, key);
    if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>() != kSecretMask) {
      continue;
    }
    auto* old = member(*saved, key);
    if (old == nullptr || !old->is_string() || old->get_ref<const std::string&>().empty()) {
      invalid();
    }
    (*doc)[std::string(key)] = *old;
  }
  return renderDocument(sortedKeys(*doc));
}

}  // namespace vpn
