/*
 * Reduces nft's JSON listing of the firewall table to a SHA-256 hex digest that stays the same as
 * long as the rules do. The listing is parsed, rewritten in a canonical form without the parts
 * that change by themselves, and hashed. A listing of the wrong shape or without the table throws,
 * so a missing table is never taken for a fingerprint.
 */
#include "vpngateway/runtime_firewall_health.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"

namespace vpngateway {

using common::Error;
using common::json::Value;

namespace {

// Stands for the listing's top level when it is no object, so the decoder
// reports the mismatch in its usual words.
struct Listing {
  Value nftables;
  template <class V>
  void visit(V& v) {
    v("nftables", nftables);
  }
};

// Looks for a top-level entry {"table": {...}} with both the right family and name; chains and
// rules that merely mention the table do not count.
bool isOurTable(const Value& element) {
  auto table = element.find("table");
  if (table == element.end() || !table->is_object()) return false;
  auto family = table->find("family");
  auto name = table->find("name");
  return family != table->end() && *family == "inet" && name != table->end() &&
         *name == "brenix_corporate";
}

// Declared ahead because it and appendElements call each other. counterBody is true only for the
// object directly under a "counter" key.
void appendCanonical(std::string& out, const Value& v, bool counterBody = false);

// A set's elements in ascending canonical order: the kernel may list them
// in any order.
void appendElements(std::string& out, const Value& elements) {
  std::vector<std::string> items;
  items.reserve(elements.size());
  for (const Value& item : elements) {
    items.emplace_back();
    appendCanonical(items.back(), item);
  }
  // Sorted as finished text, so the listings ["b","a"] and ["a","b"] both give ["a","b"].
  std::sort(items.begin(), items.end());
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
}

// Appends the canonical form: no handles or counter values, every object's
// members in ascending key order, scalars as the encoder writes them.
void appendCanonical(std::string& out, const Value& v, bool counterBody) {
  // Other arrays keep their order, as the order of a rule's expressions is part of its meaning.
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Value& item : v) {
      if (!first) out += ',';
      first = false;
      appendCanonical(out, item);
    }
    out += ']';
    return;
  }
  if (!v.is_object()) {
    out += common::json::encodeValue(v);
    return;
  }
  std::vector<std::pair<const std::string*, const Value*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // Handles change when the same table is loaded again, and counters with traffic:
    // {"counter":{"packets":5,"bytes":300}} becomes {"counter":{}}. Outside a counter, "packets"
    // and "bytes" stay, since there they may be part of a rule.
    if (key == "handle" || (counterBody && (key == "packets" || key == "bytes"))) continue;
    members.emplace_back(&key, &it.value());
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  out += '{';
  bool first = true;
  for (const auto& [key, child] : members) {
    if (!first) out += ',';
    first = false;
    out += common::json::encodeValue(Value(*key));
    out += ':';
    if (*key == "elem" && child->is_array()) {
      appendElements(out, *child);
    } else {
      appendCanonical(out, *child, *key == "counter" && child->is_object());
    }
  }
  out += '}';
}

}  // namespace

std::string firewallFingerprint(std::string_view listing) {
  Value doc = common::json::parseOne(listing);
  if (!doc.is_object()) {
    Listing record;
    common::json::decodeState(doc, record);  // throws the decoder's type error
  }
  auto nftables = doc.find("nftables");
  if (nftables == doc.end() || !nftables->is_array()) throw Error("INVALID_NFT_READBACK");
  std::string canonical = "[";
  bool present = false;
  for (const Value& element : *nftables) {
    if (!element.is_object()) throw Error("INVALID_NFT_READBACK");
    // The metainfo entry describes nft and not the table, so an upgrade of the tool does not look
    // like a changed firewall.
    if (element.contains("metainfo")) continue;
    present = present || isOurTable(element);
    // A length above 1 means something already follows the opening bracket.
    if (canonical.size() > 1) canonical += ',';
    appendCanonical(canonical, element);
  }
  if (!present) throw Error("MISSING_NFT_TABLE");
  canonical += ']';
  return common::sha256Hex(canonical);
}

// Any failure, from the command to the parse, leaves as an exception; ClientFirewall::firewall
// takes one before loading as a changed table and one after loading as a failed readback.
std::string readFirewallFingerprint(const common::Context& ctx, common::CommandRunner& runner) {
  common::CommandResult listed =
      runner.RunStdout(ctx, "nft", {"-j", "list", "table", "inet", "brenix_corporate"});
  listed.check();
  return firewallFingerprint(listed.output);
}

}  // namespace vpngateway
