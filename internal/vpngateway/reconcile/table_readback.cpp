#include "vpngateway/reconcile/table_readback.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "vpngateway/codes.h"

namespace vpngateway {

using common::Error;

namespace {

constexpr uint16_t nftMessage(int type) { return static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type); }

// A dump's messages are at most 32 KiB each whatever the reader asks.
constexpr size_t kReceiveBuffer = 64 * 1024;

// The count of a set's elements, which newer kernels give with the set
// (NFTA_SET_COUNT): the elements' own part of a reading counts them.
constexpr uint16_t kSetElementCount = 20;

// The kernel's refusal of a request, by its errno.
struct NetlinkRefusal {
  int error;
};

// Appends one attribute: its type, then its payload padded to 4 bytes.
void putAttribute(std::string& out, uint16_t type, std::string_view payload) {
  nlattr header{};
  header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + payload.size());
  header.nla_type = type;
  out.append(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(payload);
  out.append(NLA_ALIGN(payload.size()) - payload.size(), '\0');
}

// A name as the kernel takes it: with its terminating NUL.
std::string nameAttribute(uint16_t type, std::string_view name) {
  std::string out;
  putAttribute(out, type, std::string(name) + '\0');
  return out;
}

// Calls each(type without flags, payload) for every well-formed attribute.
template <class Each> void forEachAttribute(std::string_view data, Each each) {
  while (data.size() >= NLA_HDRLEN) {
    nlattr header;
    std::memcpy(&header, data.data(), sizeof header);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > data.size()) return;
    each(static_cast<uint16_t>(header.nla_type & NLA_TYPE_MASK),
         data.substr(NLA_HDRLEN, header.nla_len - NLA_HDRLEN));
    data.remove_prefix(std::min<size_t>(NLA_ALIGN(header.nla_len), data.size()));
  }
}

// The attributes of a message, after its nfgenmsg.
std::string_view attributesOf(const nlmsghdr* msg) {
  const size_t header = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(nfgenmsg)));
  if (msg->nlmsg_len < header) return {};
  return {reinterpret_cast<const char*>(msg) + header, msg->nlmsg_len - header};
}

// A canonical text of attributes: each as its type, length and payload.
class Canonical {
 public:
  void add(uint16_t type, std::string_view payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size());
    text_.append(reinterpret_cast<const char*>(&type), sizeof type);
    text_.append(reinterpret_cast<const char*>(&length), sizeof length);
    text_.append(payload);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// One expression (name, data) without the values a counter keeps.
std::string scrubExpression(std::string_view expression) {
  std::string_view name;
  forEachAttribute(expression, [&](uint16_t type, std::string_view payload) {
    if (type == NFTA_EXPR_NAME) name = payload;
  });
  const bool counter = name.substr(0, name.find('\0')) == "counter";
  Canonical out;
  forEachAttribute(expression, [&](uint16_t type, std::string_view payload) {
    if (type == NFTA_EXPR_DATA && counter) return;
    out.add(type, payload);
  });
  return out.take();
}

// A list of expressions, each scrubbed.
std::string scrubExpressions(std::string_view list) {
  Canonical out;
  forEachAttribute(list, [&](uint16_t type, std::string_view payload) {
    out.add(type, type == NFTA_LIST_ELEM ? scrubExpression(payload) : std::string(payload));
  });
  return out.take();
}

// The message's attributes but for the dropped ones; `expressions` (when
// non-zero) and `oneExpression` are scrubbed of counter values.
std::string canonicalMessage(char kind, const nlmsghdr* msg, std::initializer_list<uint16_t> dropped,
                             uint16_t expressions = 0, uint16_t oneExpression = 0) {
  Canonical out;
  forEachAttribute(attributesOf(msg), [&](uint16_t type, std::string_view payload) {
    if (std::find(dropped.begin(), dropped.end(), type) != dropped.end()) return;
    if (expressions != 0 && type == expressions) {
      out.add(type, scrubExpressions(payload));
    } else if (oneExpression != 0 && type == oneExpression) {
      out.add(type, scrubExpression(payload));
    } else {
      out.add(type, payload);
    }
  });
  return std::string(1, kind) + out.take();
}

// The string value of one attribute of a message, or "".
std::string stringAttribute(const nlmsghdr* msg, uint16_t wanted) {
  std::string value;
  forEachAttribute(attributesOf(msg), [&](uint16_t type, std::string_view payload) {
    if (type == wanted) value = std::string(payload.substr(0, payload.find('\0')));
  });
  return value;
}

// One netlink socket to nftables, bounded by the context.
class NftablesSocket {
 public:
  explicit NftablesSocket(const common::Context& ctx)
      : ctx_(ctx),
        fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)),
        buffer_(kReceiveBuffer) {
    if (!fd_) throw Error(kFirewallReadbackFailed);
  }

  // Sends one request and hands every answer message to `each` until the
  // dump's end or the request's acknowledgement. Throws NetlinkRefusal for
  // the kernel's error answer.
  void ask(uint16_t type, uint16_t flags, std::string_view attributes,
           const std::function<void(const nlmsghdr*)>& each) {
    std::string request(NLMSG_ALIGN(NLMSG_LENGTH(sizeof(nfgenmsg))), '\0');
    request += attributes;
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = static_cast<uint32_t>(request.size());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    header->nlmsg_seq = ++seq_;
    auto* body = reinterpret_cast<nfgenmsg*>(NLMSG_DATA(header));
    body->nfgen_family = NFPROTO_INET;
    body->version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      throw Error(kFirewallReadbackFailed);
    }
    for (;;) {
      const ssize_t got = receive();
      auto left = static_cast<int>(got);
      for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(msg, left);
           msg = NLMSG_NEXT(msg, left)) {
        if (msg->nlmsg_seq != seq_) continue;
        if (msg->nlmsg_flags & NLM_F_DUMP_INTR) throw Error(kFirewallReadbackFailed);
        if (msg->nlmsg_type == NLMSG_DONE) return;
        if (msg->nlmsg_type == NLMSG_ERROR) {
          if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) throw Error(kFirewallReadbackFailed);
          const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
          if (answer->error != 0) throw NetlinkRefusal{-answer->error};
          return;  // the acknowledgement: nothing follows
        }
        each(msg);
      }
    }
  }

 private:
  ssize_t receive() {
    for (;;) {
      ctx_.check();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.remaining());
      pollfd p{fd_.get(), POLLIN, 0};
      const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1000));
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) throw Error(kFirewallReadbackFailed);
      if ((p.revents & POLLIN) == 0) continue;
      const ssize_t got = ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0 || static_cast<size_t>(got) > buffer_.size()) throw Error(kFirewallReadbackFailed);
      return got;
    }
  }

  const common::Context& ctx_;
  common::UniqueFd fd_;
  std::vector<char> buffer_;
  uint32_t seq_ = 0;
};

// A 64-bit finalizer: every input bit moves about half the output bits.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A hash of one element's canonical bytes; two seeds give the two lanes.
uint64_t elementHash(std::string_view bytes, uint64_t seed) {
  uint64_t h = mix(seed ^ (bytes.size() * 0x9e3779b97f4a7c15ULL));
  while (bytes.size() >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data(), 8);
    h = mix(h ^ word) * 0x9e3779b97f4a7c15ULL;
    bytes.remove_prefix(8);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes.data(), bytes.size());
  return mix(h ^ tail ^ (uint64_t{bytes.size()} << 56));
}

// The elements of one set, summed: each element's hashes added lane by
// lane, so the order they come in plays no part (a hash set lists them in
// bucket order, which a resize changes) and one can be taken out again.
class ElementSum {
 public:
  void add(std::string_view element) {
    ++count_;
    sum_[0] += elementHash(element, 0x243f6a8885a308d3ULL);
    sum_[1] += elementHash(element, 0x13198a2e03707344ULL);
  }
  void remove(std::string_view element) {
    --count_;
    sum_[0] -= elementHash(element, 0x243f6a8885a308d3ULL);
    sum_[1] -= elementHash(element, 0x13198a2e03707344ULL);
  }
  void into(TableReading::SetElements& set) const {
    set.count = count_;
    set.sum = sum_;
  }
  static ElementSum of(const TableReading::SetElements& set) {
    ElementSum out;
    out.count_ = set.count;
    out.sum_ = set.sum;
    return out;
  }

 private:
  uint64_t count_ = 0;
  std::array<uint64_t, 2> sum_{};
};

template <class Each> void collectElements(const nlmsghdr* msg, Each out) {
  forEachAttribute(attributesOf(msg), [&](uint16_t type, std::string_view list) {
    if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return;
    forEachAttribute(list, [&](uint16_t, std::string_view element) {
      // Plain elements (no expiry, no expressions) stand as they came.
      bool plain = true;
      forEachAttribute(element, [&](uint16_t field, std::string_view) {
        plain = plain && field != NFTA_SET_ELEM_EXPIRATION && field != NFTA_SET_ELEM_EXPR &&
                field != NFTA_SET_ELEM_EXPRESSIONS;
      });
      if (plain) {
        out(element);
        return;
      }
      Canonical canonical;
      forEachAttribute(element, [&](uint16_t field, std::string_view payload) {
        if (field == NFTA_SET_ELEM_EXPIRATION) return;
        if (field == NFTA_SET_ELEM_EXPR) {
          canonical.add(field, scrubExpression(payload));
        } else if (field == NFTA_SET_ELEM_EXPRESSIONS) {
          canonical.add(field, scrubExpressions(payload));
        } else {
          canonical.add(field, payload);
        }
      });
      out(canonical.take());
    });
  });
}

void addPiece(common::Sha256Stream& hash, std::string_view piece) {
  const uint64_t length = piece.size();
  hash.add(std::string_view(reinterpret_cast<const char*>(&length), sizeof length));
  hash.add(piece);
}

// Every message of the dump of `table` over `nft`; the sets' elements only
// when `elements` is set.
void dumpOver(NftablesSocket& nft, std::string_view table,
              const std::function<void(TablePart, const nlmsghdr*)>& each, bool elements) {
  try {
    nft.ask(nftMessage(NFT_MSG_GETTABLE), 0, nameAttribute(NFTA_TABLE_NAME, table),
            [&](const nlmsghdr* msg) { each(TablePart::kTable, msg); });
  } catch (const NetlinkRefusal& refused) {
    throw Error(refused.error == ENOENT ? kMissingNftTable : kFirewallReadbackFailed);
  }
  try {
    // Chains of every inet table come back; ours are picked by name.
    nft.ask(nftMessage(NFT_MSG_GETCHAIN), NLM_F_DUMP, {}, [&](const nlmsghdr* msg) {
      if (stringAttribute(msg, NFTA_CHAIN_TABLE) == table) each(TablePart::kChain, msg);
    });
    nft.ask(nftMessage(NFT_MSG_GETRULE), NLM_F_DUMP, nameAttribute(NFTA_RULE_TABLE, table),
            [&](const nlmsghdr* msg) {
              if (stringAttribute(msg, NFTA_RULE_TABLE) == table) each(TablePart::kRule, msg);
            });
    std::vector<std::string> sets;
    nft.ask(nftMessage(NFT_MSG_GETSET), NLM_F_DUMP, nameAttribute(NFTA_SET_TABLE, table),
            [&](const nlmsghdr* msg) {
              if (stringAttribute(msg, NFTA_SET_TABLE) != table) return;
              each(TablePart::kSet, msg);
              sets.push_back(stringAttribute(msg, NFTA_SET_NAME));
            });
    if (!elements) return;
    for (const std::string& set : sets) {
      nft.ask(nftMessage(NFT_MSG_GETSETELEM), NLM_F_DUMP,
              nameAttribute(NFTA_SET_ELEM_LIST_TABLE, table) + nameAttribute(NFTA_SET_ELEM_LIST_SET, set),
              [&](const nlmsghdr* msg) { each(TablePart::kElements, msg); });
      each(TablePart::kSetEnd, nullptr);
    }
  } catch (const NetlinkRefusal& refused) {
    // The table went away between the requests.
    throw Error(refused.error == ENOENT ? kMissingNftTable : kFirewallReadbackFailed);
  }
}

uint32_t be32Attribute(const nlmsghdr* msg, uint16_t wanted) {
  uint32_t value = 0;
  forEachAttribute(attributesOf(msg), [&](uint16_t type, std::string_view payload) {
    if (type == wanted && payload.size() == sizeof value) {
      std::memcpy(&value, payload.data(), sizeof value);
      value = ntohl(value);
    }
  });
  return value;
}

// The key length of a set whose elements are plain keys, asked for one by
// one; 0 for intervals, maps, timeouts and the like.
uint32_t plainKeyLength(const nlmsghdr* set) {
  constexpr uint32_t kNotPlain =
      NFT_SET_INTERVAL | NFT_SET_MAP | NFT_SET_TIMEOUT | NFT_SET_EVAL | NFT_SET_OBJECT;
  if ((be32Attribute(set, NFTA_SET_FLAGS) & kNotPlain) != 0) return 0;
  const uint32_t length = be32Attribute(set, NFTA_SET_KEY_LEN);
  return length == 4 || length == 8 ? length : 0;
}

// The table as a reading holds it; without `elements`, its skeleton alone
// (table, chains, rules, sets), every set's count and sum left at zero.
void readTable(NftablesSocket& nft, std::string_view table, TableReading& out, bool elements) {
  ElementSum sum;
  size_t next = 0;  // the set whose elements come
  dumpOver(
      nft, table,
      [&](TablePart part, const nlmsghdr* msg) {
        switch (part) {
          case TablePart::kTable:
            out.skeleton.push_back(canonicalMessage('T', msg, {NFTA_TABLE_HANDLE}));
            break;
          case TablePart::kChain:
            out.skeleton.push_back(canonicalMessage('C', msg, {NFTA_CHAIN_HANDLE, NFTA_CHAIN_COUNTERS}));
            break;
          case TablePart::kRule:
            out.skeleton.push_back(
                canonicalMessage('R', msg, {NFTA_RULE_HANDLE, NFTA_RULE_POSITION}, NFTA_RULE_EXPRESSIONS));
            break;
          case TablePart::kSet:
            out.skeleton.push_back(canonicalMessage('S', msg, {NFTA_SET_HANDLE, kSetElementCount},
                                                    NFTA_SET_EXPRESSIONS, NFTA_SET_EXPR));
            out.sets.emplace_back();
            out.sets.back().name = stringAttribute(msg, NFTA_SET_NAME);
            out.sets.back().keyLength = plainKeyLength(msg);
            break;
          case TablePart::kElements:
            collectElements(msg, [&](std::string_view element) { sum.add(element); });
            break;
          case TablePart::kSetEnd:
            if (next < out.sets.size()) sum.into(out.sets[next]);
            ++next;
            sum = ElementSum();
            break;
        }
      },
      elements);
}

// An element's key as the kernel takes it, from the renderer's text of it:
// one IPv4 address, or two joined by " . "; nothing for any other text.
std::optional<std::string> elementKey(std::string_view text, uint32_t keyLength) {
  std::string key;
  for (uint32_t field = 0; field < keyLength / 4; ++field) {
    const size_t dot = text.find(" . ");
    const std::string address(text.substr(0, dot));
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    key.append(reinterpret_cast<const char*>(&parsed), sizeof parsed);
    if (field + 1 == keyLength / 4) {
      if (dot != std::string_view::npos) return std::nullopt;
    } else {
      if (dot == std::string_view::npos) return std::nullopt;
      text.remove_prefix(dot + 3);
    }
  }
  return key;
}

// The request attributes asking for these keys of one set.
std::string elementRequest(std::string_view table, std::string_view set,
                           const std::vector<std::string>& keys) {
  std::string list;
  for (const std::string& key : keys) {
    std::string value, keyAttribute, element;
    putAttribute(value, NFTA_DATA_VALUE, key);
    putAttribute(keyAttribute, static_cast<uint16_t>(NFTA_SET_ELEM_KEY | NLA_F_NESTED), value);
    putAttribute(element, static_cast<uint16_t>(NFTA_LIST_ELEM | NLA_F_NESTED), keyAttribute);
    list += element;
  }
  std::string out =
      nameAttribute(NFTA_SET_ELEM_LIST_TABLE, table) + nameAttribute(NFTA_SET_ELEM_LIST_SET, set);
  putAttribute(out, static_cast<uint16_t>(NFTA_SET_ELEM_LIST_ELEMENTS | NLA_F_NESTED), list);
  return out;
}

// The kernel's listing of each of these elements, or nothing when any of
// them is not in the set.
std::optional<std::vector<std::string>> presentElements(NftablesSocket& nft, std::string_view table,
                                                        std::string_view set,
                                                        const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  if (keys.empty()) return out;
  try {
    nft.ask(nftMessage(NFT_MSG_GETSETELEM), 0, elementRequest(table, set, keys), [&](const nlmsghdr* msg) {
      collectElements(msg, [&](std::string_view element) { out.emplace_back(element); });
    });
  } catch (const NetlinkRefusal& refused) {
    if (refused.error == ENOENT) return std::nullopt;
    throw Error(kFirewallReadbackFailed);
  }
  if (out.size() != keys.size()) return std::nullopt;
  return out;
}

// Whether none of these elements is in the set: one question each, as the
// kernel's answer stops at the first it lacks.
bool absentElements(NftablesSocket& nft, std::string_view table, std::string_view set,
                    const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (presentElements(nft, table, set, {key})) return false;
  }
  return true;
}

// Each text once: a sum takes an element as often as it is named.
bool distinct(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return std::adjacent_find(texts.begin(), texts.end()) == texts.end();
}

}  // namespace

void dumpKernelTable(const common::Context& ctx, std::string_view table,
                     const std::function<void(TablePart, const nlmsghdr*)>& each) {
  NftablesSocket nft(ctx);
  dumpOver(nft, table, each, true);
}

std::string TableReading::fingerprint() const {
  common::Sha256Stream hash;
  for (const std::string& piece : skeleton) addPiece(hash, piece);
  for (const SetElements& set : sets) {
    addPiece(hash, "E" + std::to_string(set.count));
    addPiece(hash, std::string_view(reinterpret_cast<const char*>(set.sum.data()), sizeof set.sum));
  }
  return hash.hex();
}

TableReading readKernelTable(const common::Context& ctx, std::string_view table) {
  NftablesSocket nft(ctx);
  TableReading out;
  readTable(nft, table, out, true);
  return out;
}

std::string readKernelTableFingerprint(const common::Context& ctx, std::string_view table) {
  return readKernelTable(ctx, table).fingerprint();
}

std::optional<ElementChangeProof> ElementChangeProof::prepare(const common::Context& ctx,
                                                              std::string_view table,
                                                              const TableReading& standing,
                                                              std::vector<SetElementChange> changes) {
  ElementChangeProof proof;
  proof.table_ = std::string(table);
  proof.standing_ = standing;
  size_t elements = 0;
  for (const SetElementChange& change : changes) {
    const auto set = std::find_if(standing.sets.begin(), standing.sets.end(),
                                  [&](const TableReading::SetElements& s) { return s.name == change.set; });
    if (set == standing.sets.end() || set->keyLength == 0) return std::nullopt;
    elements += change.removed.size() + change.added.size();
    if (elements > kMaxElements || !distinct(change.removed) || !distinct(change.added)) return std::nullopt;
    Keyed keyed;
    keyed.set = static_cast<size_t>(set - standing.sets.begin());
    for (const auto& [texts, keys] :
         {std::pair{&change.removed, &keyed.removedKeys}, std::pair{&change.added, &keyed.addedKeys}}) {
      for (const std::string& text : *texts) {
        std::optional<std::string> key = elementKey(text, set->keyLength);
        if (!key) return std::nullopt;
        keys->push_back(std::move(*key));
      }
    }
    proof.changes_.push_back(std::move(keyed));
  }
  NftablesSocket nft(ctx);
  for (Keyed& keyed : proof.changes_) {
    const std::string& set = standing.sets[keyed.set].name;
    std::optional<std::vector<std::string>> removed = presentElements(nft, table, set, keyed.removedKeys);
    if (!removed || !absentElements(nft, table, set, keyed.addedKeys)) return std::nullopt;
    keyed.removedElements = std::move(*removed);
  }
  return proof;
}

std::optional<TableReading> ElementChangeProof::finish(const common::Context& ctx) const {
  NftablesSocket nft(ctx);
  TableReading now;
  readTable(nft, table_, now, false);
  // The sets' names and keys are in their part of the skeleton.
  if (now.skeleton != standing_.skeleton) return std::nullopt;
  now.sets = standing_.sets;
  for (const Keyed& keyed : changes_) {
    const std::string& set = now.sets[keyed.set].name;
    std::optional<std::vector<std::string>> added = presentElements(nft, table_, set, keyed.addedKeys);
    if (!added || !absentElements(nft, table_, set, keyed.removedKeys)) return std::nullopt;
    ElementSum sum = ElementSum::of(now.sets[keyed.set]);
    for (const std::string& element : keyed.removedElements) sum.remove(element);
    for (const std::string& element : *added) sum.add(element);
    sum.into(now.sets[keyed.set]);
  }
  return now;
}

bool kernelHoldsTable(const common::Context& ctx, std::string_view table) {
  NftablesSocket nft(ctx);
  try {
    nft.ask(nftMessage(NFT_MSG_GETTABLE), 0, nameAttribute(NFTA_TABLE_NAME, table), [](const nlmsghdr*) {});
  } catch (const NetlinkRefusal& refused) {
    if (refused.error == ENOENT) return false;
    throw Error(kFirewallReadbackFailed);
  }
  return true;
}

std::string nftAttributeText(const nlmsghdr* msg, uint16_t type) { return stringAttribute(msg, type); }

std::optional<uint32_t> readRulesetGeneration() {
  try {
    const common::Context ctx = common::Context::background().withTimeout(std::chrono::seconds(1));
    NftablesSocket nft(ctx);
    std::optional<uint32_t> generation;
    nft.ask(nftMessage(NFT_MSG_GETGEN), 0, {}, [&](const nlmsghdr* msg) {
      if (msg->nlmsg_type != nftMessage(NFT_MSG_NEWGEN)) return;
      forEachAttribute(attributesOf(msg), [&](uint16_t type, std::string_view payload) {
        if (type != NFTA_GEN_ID || payload.size() < sizeof(uint32_t)) return;
        uint32_t id;
        std::memcpy(&id, payload.data(), sizeof id);
        generation = ntohl(id);
      });
    });
    return generation;
  } catch (...) {
    // Unknown is taken as changed.
    return std::nullopt;
  }
}

}  // namespace vpngateway
