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

// The canonical texts of a set's elements, in no particular order: one
// buffer for all of them, as a set may hold a hundred thousand.
class ElementTexts {
 public:
  void add(std::string_view element) {
    at_.emplace_back(bytes_.size(), element.size());
    bytes_.append(element);
  }
  size_t size() const { return at_.size(); }
  // Each element's text, sorted.
  std::vector<std::string_view> sorted() const {
    std::vector<std::string_view> out;
    out.reserve(at_.size());
    for (const auto& [offset, length] : at_) out.emplace_back(bytes_.data() + offset, length);
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    bytes_.clear();
    at_.clear();
  }

 private:
  std::string bytes_;
  std::vector<std::pair<size_t, size_t>> at_;  // offset, length
};

void collectElements(const nlmsghdr* msg, ElementTexts& out) {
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
        out.add(element);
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
      out.add(canonical.take());
    });
  });
}

void addPiece(common::Sha256Stream& hash, std::string_view piece) {
  const uint64_t length = piece.size();
  hash.add(std::string_view(reinterpret_cast<const char*>(&length), sizeof length));
  hash.add(piece);
}

}  // namespace

void dumpKernelTable(const common::Context& ctx, std::string_view table,
                     const std::function<void(TablePart, const nlmsghdr*)>& each) {
  NftablesSocket nft(ctx);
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

std::string readKernelTableFingerprint(const common::Context& ctx, std::string_view table) {
  common::Sha256Stream hash;
  std::string set;
  ElementTexts elements;
  dumpKernelTable(ctx, table, [&](TablePart part, const nlmsghdr* msg) {
    switch (part) {
      case TablePart::kTable:
        addPiece(hash, canonicalMessage('T', msg, {NFTA_TABLE_HANDLE}));
        break;
      case TablePart::kChain:
        addPiece(hash, canonicalMessage('C', msg, {NFTA_CHAIN_HANDLE, NFTA_CHAIN_COUNTERS}));
        break;
      case TablePart::kRule:
        addPiece(hash,
                 canonicalMessage('R', msg, {NFTA_RULE_HANDLE, NFTA_RULE_POSITION}, NFTA_RULE_EXPRESSIONS));
        break;
      case TablePart::kSet:
        addPiece(hash, canonicalMessage('S', msg, {NFTA_SET_HANDLE}, NFTA_SET_EXPRESSIONS, NFTA_SET_EXPR));
        break;
      case TablePart::kElements:
        collectElements(msg, elements);
        break;
      case TablePart::kSetEnd:
        // A hash set lists its elements in bucket order, which a resize changes.
        addPiece(hash, "E" + std::to_string(elements.size()));
        for (std::string_view element : elements.sorted()) addPiece(hash, element);
        elements.clear();
        break;
    }
  });
  return hash.hex();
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
