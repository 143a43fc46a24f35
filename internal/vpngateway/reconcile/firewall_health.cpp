#include "vpngateway/reconcile/firewall_health.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "vpngateway/codes.h"
#include "vpngateway/reconcile/firewall.h"

namespace vpngateway {

using common::Error;
using common::json::Value;

namespace {

// The decoder's own nesting limit: deeper input is its error, not ours.
constexpr size_t kMaxDepth = 10000;

// Whether a listing's JSON string (quotes included) names the client firewall.
bool namesClientFirewall(std::string_view quoted) {
  const std::string_view name = kClientFirewallTable;
  return quoted.size() == name.size() + 2 && quoted.front() == '"' && quoted.back() == '"' &&
         quoted.substr(1, name.size()) == name;
}

// Stands for the listing's top level when it is no object, so the decoder
// reports the mismatch in its usual words.
struct Listing {
  Value nftables;
  template <class V> void visit(V& v) { v("nftables", nftables); }
};

// A listing the streaming pass refused as JSON: the project's decoder says
// why in its usual words (a syntax error, or a top level that is no object).
[[noreturn]] void throwDecoderError(std::string_view listing) {
  Value doc = common::json::parseOne(listing);
  Listing record;
  common::json::decodeState(doc, record);
  throw Error("json: syntax error");
}

// A string as the encoder writes it; plain text, the usual case, directly.
std::string jsonString(const std::string& s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) return common::json::encodeValue(Value(s));
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// One pass over the parser's events: each element of "nftables" is brought
// to its canonical form and hashed as soon as it ends, so only one element
// is held at a time. The canonical form: no handles or counter values,
// every object's members in ascending key order (a repeated key: the last
// value), a set's "elem" items in ascending order (the kernel may list them
// in any order), scalars as the encoder writes them; the elements joined
// as one JSON array, metainfo left out.
class ListingDigest {
 public:
  bool null() { return scalar("null"); }
  bool boolean(bool b) { return scalar(b ? "true" : "false"); }
  bool number_integer(Value::number_integer_t i) { return scalar(std::to_string(i)); }
  bool number_unsigned(Value::number_unsigned_t u) { return scalar(std::to_string(u)); }
  bool number_float(Value::number_float_t f, const std::string&) {
    return scalar(common::json::encodeValue(Value(f)));
  }
  bool string(std::string& s) { return scalar(jsonString(s)); }
  bool binary(Value::binary_t&) { return false; }  // JSON text has none
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k);
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // After the parse: the listing's top level was no object.
  bool notObject() const { return where_ == Where::kStart; }
  // The fingerprint, or INVALID_NFT_READBACK / MISSING_NFT_TABLE.
  std::string result();

 private:
  enum class Where { kStart, kTop, kList, kElement, kDone };

  struct Frame {
    bool object = false;
    bool counterBody = false;  // the object under a "counter" key
    bool sorted = false;       // the array under an "elem" key
    std::string key;           // object: the key whose value comes next
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::string> items;  // a sorted array's items
    std::string text;                // an unsorted array's items so far
    std::string family, name;        // object: those members' canonical values
    bool hasMetainfo = false;        // element: a "metainfo" member
    bool ourTable = false;           // element: its "table" is ours
  };

  bool open(bool object);
  bool close();
  bool scalar(std::string text);
  void startListing();
  // Ends the innermost frame: its canonical text, and whether it is the
  // object of our table.
  std::pair<std::string, bool> finish(Frame& frame);
  void deliver(std::string text, bool ourTable);
  void element(const Frame& frame, const std::string& text);

  Where where_ = Where::kStart;
  size_t depth_ = 0;  // open containers
  size_t skip_ = 0;   // open containers of a value left out
  std::string topKey_;
  std::vector<Frame> frames_;  // reused: only the first used_ are open
  size_t used_ = 0;
  std::optional<common::Sha256Stream> hash_;
  bool seen_ = false, invalid_ = false, present_ = false, first_ = true;
};

bool ListingDigest::key(std::string& k) {
  if (skip_ > 0) return true;
  if (where_ == Where::kTop) {
    topKey_ = k;
    if (topKey_ == "nftables") startListing();  // repeated: the last one counts
  } else if (where_ == Where::kElement) {
    frames_[used_ - 1].key = std::move(k);
  }
  return true;
}

void ListingDigest::startListing() {
  hash_.emplace();
  hash_->add("[");
  seen_ = true;
  invalid_ = present_ = false;
  first_ = true;
}

bool ListingDigest::open(bool object) {
  if (depth_ >= kMaxDepth) return false;
  ++depth_;
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  switch (where_) {
    case Where::kStart:
      if (!object) return false;
      where_ = Where::kTop;
      return true;
    case Where::kTop:
      if (topKey_ == "nftables" && !object) {
        where_ = Where::kList;
        return true;
      }
      invalid_ = invalid_ || topKey_ == "nftables";
      skip_ = 1;
      return true;
    case Where::kList:
      if (!object) {
        invalid_ = true;
        skip_ = 1;
        return true;
      }
      where_ = Where::kElement;
      break;
    case Where::kElement:
    case Where::kDone:
      break;
  }
  const Frame* parent = used_ > 0 ? &frames_[used_ - 1] : nullptr;
  const bool counterBody = object && parent && parent->object && parent->key == "counter";
  const bool sorted = !object && parent && parent->object && parent->key == "elem";
  if (used_ == frames_.size()) frames_.emplace_back();
  Frame& frame = frames_[used_++];
  frame.object = object;
  frame.counterBody = counterBody;
  frame.sorted = sorted;
  frame.key.clear();
  frame.members.clear();
  frame.items.clear();
  frame.text.clear();
  frame.family.clear();
  frame.name.clear();
  frame.hasMetainfo = frame.ourTable = false;
  return true;
}

bool ListingDigest::close() {
  --depth_;
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  if (where_ == Where::kList) {
    where_ = Where::kTop;
  } else if (where_ == Where::kTop) {
    where_ = Where::kDone;
  } else if (where_ == Where::kElement) {
    Frame& frame = frames_[used_ - 1];
    auto [text, ourTable] = finish(frame);
    --used_;
    if (used_ == 0) {
      element(frame, text);
      where_ = Where::kList;
    } else {
      deliver(std::move(text), ourTable);
    }
  }
  return true;
}

std::pair<std::string, bool> ListingDigest::finish(Frame& frame) {
  std::string out;
  if (!frame.object) {
    if (!frame.sorted) return {"[" + frame.text + "]", false};
    std::sort(frame.items.begin(), frame.items.end());
    out += '[';
    for (size_t i = 0; i < frame.items.size(); ++i) {
      if (i > 0) out += ',';
      out += frame.items[i];
    }
    out += ']';
    return {std::move(out), false};
  }
  auto& members = frame.members;
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out += ',';
    first = false;
    out += jsonString(members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return {std::move(out), frame.family == "\"inet\"" && namesClientFirewall(frame.name)};
}

bool ListingDigest::scalar(std::string text) {
  if (skip_ > 0) return true;
  switch (where_) {
    case Where::kStart:
      return false;
    case Where::kTop:
      invalid_ = invalid_ || topKey_ == "nftables";
      return true;
    case Where::kList:
      invalid_ = true;
      return true;
    case Where::kElement:
      deliver(std::move(text), false);
      return true;
    case Where::kDone:
      return true;
  }
  return true;
}

void ListingDigest::deliver(std::string text, bool ourTable) {
  Frame& parent = frames_[used_ - 1];
  if (!parent.object) {
    if (parent.sorted) {
      parent.items.push_back(std::move(text));
    } else {
      if (!parent.text.empty()) parent.text += ',';
      parent.text += text;
    }
    return;
  }
  const std::string& key = parent.key;
  if (key == "family") parent.family = text;
  if (key == "name") parent.name = text;
  if (used_ == 1) {  // an element of "nftables"
    if (key == "metainfo") parent.hasMetainfo = true;
    if (key == "table") parent.ourTable = ourTable;
  }
  if (key == "handle" || (parent.counterBody && (key == "packets" || key == "bytes"))) return;
  parent.members.emplace_back(key, std::move(text));
}

void ListingDigest::element(const Frame& frame, const std::string& text) {
  if (frame.hasMetainfo) return;
  present_ = present_ || frame.ourTable;
  if (!first_) hash_->add(",");
  first_ = false;
  hash_->add(text);
}

std::string ListingDigest::result() {
  if (!seen_ || invalid_) throw Error(kInvalidNftReadback);
  if (!present_) throw Error(kMissingNftTable);
  hash_->add("]");
  return hash_->hex();
}

}  // namespace

std::string firewallFingerprint(std::string_view listing) {
  // nlohmann skips a byte order mark; the decoder refuses it.
  if (listing.starts_with("\xef\xbb\xbf")) throwDecoderError(listing);
  ListingDigest digest;
  const bool parsed = Value::sax_parse(listing.begin(), listing.end(), &digest);
  if (!parsed || digest.notObject()) throwDecoderError(listing);
  return digest.result();
}

std::string readFirewallFingerprint(const common::Context& ctx, common::CommandRunner& runner) {
  common::CommandResult listed =
      runner.RunStdout(ctx, "nft", {"-j", "list", "table", "inet", kClientFirewallTable});
  listed.check();
  return firewallFingerprint(listed.output);
}

}  // namespace vpngateway
