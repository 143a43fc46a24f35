/*
 * Works out which clients lost something between two firewall tables and deletes their tracked
 * connections through libnetfilter_conntrack. afterChange() reduces each bound policy to a
 * ClientGrants, compares it with the one kept from the call before, and passes the addresses to
 * drop_, by default dropConnectionsFrom(). The new grants and the pending addresses are stored
 * before the drop, so that a failed one can be repeated by the next afterChange() or by
 * retryOwed().
 */
#include "vpngateway/reconcile/conntrack.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/error.h"
#include "vpngateway/codes.h"

namespace vpngateway {

using common::Addr;
using common::Error;
using common::Prefix;

namespace {

struct Handle {
  nfct_handle* h = nfct_open(CONNTRACK, 0);
  ~Handle() {
    if (h) nfct_close(h);
  }
};

struct Dump {
  std::set<uint32_t> sources;  // network byte order
  std::vector<std::unique_ptr<nf_conntrack, void (*)(nf_conntrack*)>> matched;
};

// The library frees ct after a callback that returns NFCT_CB_CONTINUE, so a match is cloned to
// outlive the dump. The deletes wait until the dump is over.
int collect(enum nf_conntrack_msg_type, nf_conntrack* ct, void* data) {
  auto* dump = static_cast<Dump*>(data);
  if (dump->sources.count(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC))) {
    dump->matched.emplace_back(nfct_clone(ct), nfct_destroy);
  }
  return NFCT_CB_CONTINUE;
}

uint32_t networkOrder(const Addr& a) {
  uint32_t out = 0;
  inet_pton(AF_INET, a.toString().c_str(), &out);
  return out;
}

// True when `p` lies inside one of `set`.
bool covered(const Prefix& p, const policy::PrefixSet& set) {
  return std::any_of(set.begin(), set.end(), [&](const Prefix& q) {
    return q.addr().is4() == p.addr().is4() && q.bits() <= p.bits() && q.contains(p.addr());
  });
}

// True when every prefix of `inner` lies inside `outer`.
bool within(const policy::PrefixSet& inner, const policy::PrefixSet& outer) {
  if (inner == outer) return true;
  return std::all_of(inner.begin(), inner.end(), [&](const Prefix& p) { return covered(p, outer); });
}

ClientGrants grantsOf(const policy::BoundPolicy& policy) {
  ClientGrants g;
  // A given egress list is joined in its order with a comma after each name, so {"eth0"} gives
  // "eth0," and a mere reordering reads as a change.
  if (policy.egress) {
    for (const std::string& d : *policy.egress) g.devices += d + ",";
  } else {
    g.devices = policy.uplink;
  }
  g.uplink = policy.plan.uplink;
  g.deny = policy.plan.deny;
  g.peers = policy.plan.peer_networks;
  for (const policy::InputService& s : policy.plan.input_services) g.services.emplace(s.protocol, s.port);
  // An egress list that is present but empty means no way out: forward and nat stay empty, which
  // compares as a loss. An absent list falls back to the uplink.
  const bool noEgress = policy.egress && policy.egress->empty();
  if (!noEgress) {
    g.forward = policy.plan.forward;
    g.nat = policy.plan.nat;
  }
  return g;
}

// True when `now` refuses or rewrites something `before` let through.
bool lostSomething(const ClientGrants& before, const ClientGrants& now) {
  // Deny and peer networks may only shrink, services and forward networks may only grow; any
  // change of devices, uplink or NAT counts as a loss. std::includes needs sorted ranges, which
  // the sets provide.
  return before.devices != now.devices || before.uplink != now.uplink || before.nat != now.nat ||
         !within(now.deny, before.deny) || !within(now.peers, before.peers) ||
         !std::includes(now.services.begin(), now.services.end(), before.services.begin(),
                        before.services.end()) ||
         !within(before.forward, now.forward);
}

}  // namespace

size_t dropConnectionsFrom(const std::set<Addr>& sources) {
  Dump dump;
  for (const Addr& a : sources) {
    if (a.is4()) dump.sources.insert(networkOrder(a));
  }
  if (dump.sources.empty()) return 0;
  Handle handle;
  if (!handle.h) throw Error(kConntrackFlushFailed);
  nfct_callback_register(handle.h, NFCT_T_ALL, collect, &dump);
  uint32_t family = AF_INET;
  const int listed = nfct_query(handle.h, NFCT_Q_DUMP, &family);
  nfct_callback_unregister(handle.h);
  if (listed < 0) throw Error(kConntrackFlushFailed);
  size_t deleted = 0;
  bool failed = false;
  for (const auto& ct : dump.matched) {
    // ENOENT means that the connection ended between dump and delete; it is neither counted nor a
    // failure.
    if (nfct_query(handle.h, NFCT_Q_DESTROY, ct.get()) == 0) {
      ++deleted;
    } else if (errno != ENOENT) {
      failed = true;  // the others are still dropped
    }
  }
  if (failed) throw Error(kConntrackFlushFailed);
  return deleted;
}

void ClientConnectionFlush::afterChange(const std::vector<policy::BoundPolicy>& bound) {
  std::map<Key, ClientGrants> now;
  std::set<Addr> sources = pending_;
  for (const policy::BoundPolicy& policy : bound) {
    // Without a source there is no key; a client that had one before then counts as gone below.
    if (policy.plan.sources.empty()) continue;
    Key key{policy.server, policy.plan.sources[0]};
    ClientGrants grants = grantsOf(policy);
    auto before = granted_.find(key);
    // A key not seen before is flushed too, since its address may have connections from an earlier
    // holder.
    if (!flushedOnce_ || before == granted_.end() || lostSomething(before->second, grants)) {
      sources.insert(key.second);
    }
    now.emplace(std::move(key), std::move(grants));
  }
  for (const auto& [key, grants] : granted_) {
    if (!now.count(key)) sources.insert(key.second);
  }
  granted_ = std::move(now);
  flushedOnce_ = true;
  // Set before the drop: if drop_ throws, the addresses stay owed although the grants already
  // match the new table.
  pending_ = sources;
  drop_(sources);
  pending_.clear();
}

void ClientConnectionFlush::retryOwed() {
  if (pending_.empty()) return;
  drop_(pending_);
  pending_.clear();
}

}  // namespace vpngateway
