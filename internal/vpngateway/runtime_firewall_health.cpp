#include "vpngateway/runtime_firewall_health.h"

#include <algorithm>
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

bool isOurTable(const Value& element) {
  auto table = element.find("table");
  if (table == element.end() || !table->is_object()) return false;
  auto family = table->find("family");
  auto name = table->find("name");
  return family != table->end() && *family == "inet" && name != table->end() &&
         *name == "brenix_corporate";
}

// A copy without handles and counter values, every object's members in
// ascending key order.
Value canonical(const Value& v, bool counterBody = false) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& item : v) out.push_back(canonical(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "handle" || (counterBody && (key == "packets" || key == "bytes"))) continue;
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const std::string& key : keys) {
    const Value& child = v.at(key);
    out[key] = canonical(child, key == "counter" && child.is_object());
  }
  return out;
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
  Value kept = Value::array();
  bool present = false;
  for (const Value& element : *nftables) {
    if (!element.is_object()) throw Error("INVALID_NFT_READBACK");
    if (element.contains("metainfo")) continue;
    present = present || isOurTable(element);
    kept.push_back(canonical(element));
  }
  if (!present) throw Error("MISSING_NFT_TABLE");
  return common::sha256Hex(common::json::encodeValue(kept));
}

std::string readFirewallFingerprint(const common::Context& ctx, common::CommandRunner& runner) {
  common::CommandResult listed =
      runner.RunStdout(ctx, "nft", {"-j", "list", "table", "inet", "brenix_corporate"});
  listed.check();
  return firewallFingerprint(listed.output);
}

}  // namespace vpngateway
