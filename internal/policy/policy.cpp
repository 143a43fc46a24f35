/*
 * Turns a catalog of network groups and profiles, plus one client's selection, into a plan of
 * networks, source addresses and warnings, or throws the code of the first fault met. Network text
 * becomes sorted, disjoint prefix sets, a form the intersections depend on. Constructing a
 * compiler checks the catalog or takes over the check of an equal one; networks() then checks one
 * server's texts, and compile() combines both, reusing a remembered plan where what it was made
 * from still matches. Faults found early are stored and thrown at their own step, so sharing work
 * does not change which error comes first.
 */
#include "policy/policy.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "common/listtext.h"
#include "common/names.h"
#include "common/unicode.h"

namespace policy {

using common::Addr;
using common::Error;
using common::Prefix;

namespace {

constexpr size_t kMaxNameCodePoints = 80;
constexpr size_t kMaxOwnPools = 2;
constexpr size_t kMaxClientAddresses = 2;

bool sameFamily(const Prefix& a, const Prefix& b) { return a.addr().bitLen() == b.addr().bitLen(); }

// Walks a group id list; an id listed twice fails with INVALID_POLICY.
template <class Visit> void forEachGroupId(const std::vector<std::string>& ids, Visit&& visit) {
  // Views are enough here because the id list outlives the walk.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) throw Error(kInvalidPolicy);
    visit(id);
  }
}

// The union of the named groups' networks; `networksOf` gives one group's
// parsed networks or throws.
template <class NetworksOf>
PrefixSet unionOfGroups(const std::vector<std::string>& ids, NetworksOf&& networksOf) {
  std::vector<Prefix> all;
  forEachGroupId(ids, [&](std::string_view id) {
    // The callback may return a reference to stored networks or a fresh set; the const reference
    // binds to either and keeps a temporary alive through the insert.
    const auto& nets = networksOf(id);
    all.insert(all.end(), nets.begin(), nets.end());
  });
  return canonicalPrefixes(std::move(all));
}

// Decides which modes a stored profile may have and whether it may name groups. Input mode
// "networks" is missing from the list, so it is available through the built-in profile alone.
// Forward mode "networks" may name groups or not, while "selected" needs at least one. An unknown
// kind or mode is refused.
bool groupCountAllowed(const PolicyProfile& p) {
  bool none = p.group_ids.empty();
  if (p.kind == "input") return (p.mode == "deny" || p.mode == "dns" || p.mode == "admin") && none;
  if (p.kind == "forward") return p.mode == "networks" || (p.mode == "isolated" && none);
  if (p.kind == "nat") {
    return ((p.mode == "none" || p.mode == "masquerade") && none) || (p.mode == "selected" && !none);
  }
  return false;
}

// Checks the catalog in the validator's order; with `parsed`, every group's
// parsed networks are kept there.
void checkCatalog(const PolicyCatalog& catalog, std::map<std::string, PrefixSet, std::less<>>* parsed) {
  // The first failing check decides the code thrown, so reordering these checks changes what
  // callers see for a catalog with several faults.
  if (catalog.schema != 1 || !catalog.groups || !catalog.profiles) throw Error(kInvalidPolicy);
  for (const auto& [key, group] : *catalog.groups) {
    if (key != group.id || !common::matchesIdPattern(key) || !validPolicyName(group.name)) {
      throw Error(kInvalidGroup);
    }
    if (!group.uplink_id.empty()) throw Error(kInvalidGroup);
    // Parsed even when the caller keeps nothing, because a bad line in a group must fail the whole
    // catalog.
    PrefixSet nets = ParseNetworks(group.entries);
    if (parsed) parsed->emplace(key, std::move(nets));
  }
  for (const auto& [key, profile] : *catalog.profiles) {
    // Lookups try the built-in profiles first, so a stored profile under a built-in id could not
    // be reached.
    if (isBuiltinProfile(key)) throw Error(kBuiltinProfile);
    if (key != profile.id || !common::matchesIdPattern(key) || !validPolicyName(profile.name) ||
        profile.builtin) {
      throw Error(kInvalidProfile);
    }
    if (!groupCountAllowed(profile)) throw Error(kInvalidProfile);
    // Every group parsed above, so only a repeated or missing id can fail
    // the profile's groupNetworks now.
    forEachGroupId(profile.group_ids, [&](std::string_view id) {
      if (!catalog.groups->contains(std::string(id))) throw Error(kGroupNotFound);
    });
  }
}

using GroupNetworks = std::map<std::string, PrefixSet, std::less<>>;

// A catalog and what its check gave. A change checks the same catalog
// several times over (its own compile, the check before it, its pass), and
// at thousands of groups parsing their networks is most of that.
struct CheckedCatalog {
  PolicyCatalog catalog;
  // Empty, not partly filled, when fault is set.
  std::shared_ptr<const GroupNetworks> groups;
  std::optional<Error> fault;
};

// The check of this catalog: made again unless the last one checked was
// equal to it in every member, which is compared each time.
std::shared_ptr<const CheckedCatalog> checkedCatalog(const PolicyCatalog& catalog) {
  // The lock covers the comparison and the swap but not the check itself, so two threads may check
  // the same catalog at once; the later one to finish is kept. Holders of a replaced result keep
  // it alive through their shared pointer.
  static std::mutex mu;
  static std::shared_ptr<const CheckedCatalog> last;
  {
    std::lock_guard<std::mutex> hold(mu);
    if (last && last->catalog == catalog) return last;
  }
  auto made = std::make_shared<CheckedCatalog>();
  // A copy, so that a later edit of the caller's catalog shows up as a difference and forces a new
  // check.
  made->catalog = catalog;
  auto groups = std::make_shared<GroupNetworks>();
  try {
    checkCatalog(catalog, groups.get());
  } catch (const std::exception& e) {
    // A failed check is remembered like a good one, so asking again about the same bad catalog
    // gives the same error without parsing it again.
    made->fault = Error::from(e);
    groups->clear();
  }
  made->groups = std::move(groups);
  std::lock_guard<std::mutex> hold(mu);
  last = made;
  return made;
}

// The empty name would fail validPolicyName, but built-in profiles live outside the stored map and
// do not go through the catalog check.
PolicyProfile builtin(std::string id, std::string kind, std::string mode) {
  return PolicyProfile{.id = std::move(id),
                       .name = "",
                       .kind = std::move(kind),
                       .mode = std::move(mode),
                       .group_ids = {},
                       .builtin = true};
}

// Port 0 marks an entry that has no port. "deny" falls through to the empty list, as does a mode
// not named here.
std::vector<InputService> inputServices(std::string_view mode) {
  if (mode == "admin") return {{"tcp", 22}, {"tcp", 10000}, {"icmp", 0}, {"icmpv6", 0}};
  if (mode == "dns") return {{"udp", 53}, {"tcp", 53}, {"icmp", 0}, {"icmpv6", 0}};
  if (mode == "networks") return {{"networks", 0}};
  return {};
}

// A pool of the compiler: a prefix (not a bare address), not IPv4-mapped.
Prefix parsePool(const std::string& text) {
  std::optional<Prefix> p = Prefix::parse(text);
  if (!p || p->addr().is4In6()) throw Error(kInvalidPool);
  return p->masked();
}

const PolicyProfile& requireProfile(const PolicyCatalog& catalog, const std::string& id,
                                    std::string_view kind) {
  const PolicyProfile* p = catalog.findProfile(id);
  // A profile of the wrong kind is reported as missing, so a forward profile cannot stand in the
  // input slot.
  if (p == nullptr || p->kind != kind) throw Error(kProfileNotFound);
  return *p;
}

// The server's defaults with the client's override applied, groups sorted.
PolicySelection effectiveSelection(const PolicyInput& in) {
  PolicySelection sel = in.serverDefaults;
  // Fallbacks fill only what the server left empty, and the client's ids are applied after them,
  // so the order of precedence is client, server, fallback.
  if (sel.input_id.empty()) sel.input_id = "input-deny";
  if (sel.forward_id.empty()) sel.forward_id = "forward-networks";
  if (sel.nat_id.empty()) sel.nat_id = "nat-masquerade";
  const ClientPolicyOverride& o = in.clientOverride;
  if (o.groups_mode.empty() || o.groups_mode == "inherit") {
    // Inheriting while also listing groups is contradictory and is refused rather than ignored.
    // "replace" with an empty list is accepted and leaves the client with no groups.
    if (!o.group_ids.empty()) throw Error(kInvalidPolicy);
  } else if (o.groups_mode == "replace") {
    sel.group_ids = o.group_ids;
  } else {
    throw Error(kInvalidPolicy);
  }
  if (!o.input_id.empty()) sel.input_id = o.input_id;
  if (!o.forward_id.empty()) sel.forward_id = o.forward_id;
  if (!o.nat_id.empty()) sel.nat_id = o.nat_id;
  // Sorting makes the same groups in another order share one cached union and one memo key. A
  // repeated id survives the sort and is refused when the union is built.
  std::sort(sel.group_ids.begin(), sel.group_ids.end());
  return sel;
}

}  // namespace

std::map<std::string, PolicyProfile> builtins() {
  std::map<std::string, PolicyProfile> m;
  for (PolicyProfile p :
       {builtin("input-networks", "input", "networks"), builtin("input-deny", "input", "deny"),
        builtin("input-dns", "input", "dns"), builtin("input-admin", "input", "admin"),
        builtin("forward-networks", "forward", "networks"),
        builtin("forward-isolated", "forward", "isolated"), builtin("nat-none", "nat", "none"),
        builtin("nat-masquerade", "nat", "masquerade")}) {
    std::string id = p.id;
    m.emplace(std::move(id), std::move(p));
  }
  return m;
}

bool isBuiltinProfile(std::string_view id) {
  static const std::map<std::string, PolicyProfile> kBuiltins = builtins();
  return kBuiltins.find(std::string(id)) != kBuiltins.end();
}

std::optional<PolicyProfile> PolicyCatalog::profile(std::string_view id) const {
  const PolicyProfile* found = findProfile(id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

const PolicyProfile* PolicyCatalog::findProfile(std::string_view id) const {
  static const std::map<std::string, PolicyProfile> kBuiltins = builtins();
  std::string key(id);
  // The pointer leads into the static table or into this catalog's own map, so erasing the stored
  // profile ends its validity.
  if (auto it = kBuiltins.find(key); it != kBuiltins.end()) return &it->second;
  if (profiles) {
    if (auto it = profiles->find(key); it != profiles->end()) return &it->second;
  }
  return nullptr;
}

PrefixSet PolicyCatalog::groupNetworks(const std::vector<std::string>& ids) const {
  return unionOfGroups(ids, [&](std::string_view id) {
    if (!groups) throw Error(kGroupNotFound);
    auto it = groups->find(std::string(id));
    if (it == groups->end()) throw Error(kGroupNotFound);
    // Parses the text again on each call; PolicyCompiler::groupNetworks avoids that when the
    // catalog check succeeded.
    return ParseNetworks(it->second.entries);
  });
}

PrefixSet ParseNetworks(std::string_view text) {
  // Measured in bytes, comments and blank lines included: 8192 pass and 8193 do not.
  if (text.size() > kMaxNetworkListBytes) throw Error(kPolicyTooLarge);
  std::vector<Prefix> prefixes;
  common::forEachListLine(text, [&](size_t number, std::string_view line) {
    std::optional<Prefix> p = common::parseListNetwork(line);
    // Skipped lines are counted too, so the number matches the line in the text as written.
    if (!p) throw Error(kNetworkLinePrefix + std::to_string(number));
    prefixes.push_back(*p);
  });
  return canonicalPrefixes(std::move(prefixes));
}

PrefixSet canonicalPrefixes(std::vector<Prefix> prefixes) {
  // Sorted by address with the shorter prefix first, a prefix inside another
  // always comes after the one kept that covers it; CIDR blocks nest or are
  // disjoint, so the last kept prefix is the only one that can.
  std::sort(prefixes.begin(), prefixes.end());  // by address, IPv4 first, then length
  PrefixSet kept;
  kept.reserve(prefixes.size());
  for (const Prefix& p : prefixes) {
    if (!kept.empty() && sameFamily(kept.back(), p) && kept.back().bits() <= p.bits() &&
        kept.back().contains(p.addr())) {
      continue;
    }
    kept.push_back(p);
  }
  return kept;
}

PrefixSet prefixIntersection(const PrefixSet& a, const PrefixSet& b) {
  // Both sets are sorted and their members disjoint, so a merge finds every
  // overlapping pair: of two overlapping prefixes one holds the other.
  std::vector<Prefix> taken;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Prefix& x = a[i];
    const Prefix& y = b[j];
    // The longer prefix is the inner one, so it is exactly the shared part of the pair.
    if (x.overlaps(y)) taken.push_back(y.bits() > x.bits() ? y : x);
    auto lastOrder = x.lastAddr() <=> y.lastAddr();
    if (lastOrder <= 0) ++i;
    if (lastOrder >= 0) ++j;
  }
  return canonicalPrefixes(std::move(taken));
}

bool validPolicyName(std::string_view name) {
  // The trimmed text serves only the test for a blank name; the length limit below counts outer
  // spaces too.
  if (common::trimUnicodeSpace(name).empty()) return false;
  // The limit is in code points, so 80 two-byte letters pass although they take 160 bytes.
  if (common::codePointCount(name) > kMaxNameCodePoints) return false;
  for (std::string_view rest = name; !rest.empty();) {
    common::Rune r = common::decodeRune(rest);
    // An invalid byte decodes to -1, which is not a character to classify, so the control test
    // passes over it.
    if (r.cp >= 0 && u_charType(r.cp) == U_CONTROL_CHAR) return false;
    rest.remove_prefix(r.len);
  }
  return true;
}

void validateCatalog(const PolicyCatalog& catalog) {
  // The shared result is held for the whole statement, so the fault is still alive when it is
  // copied into the exception.
  if (const auto checked = checkedCatalog(catalog); checked->fault) throw *checked->fault;
}

const std::vector<std::string>& policyStageOrder() {
  static const std::vector<std::string> kOrder = {"source_binding", "mandatory_deny",       "input_profile",
                                                  "peer_isolation", "forward_destinations", "nat_on_uplink",
                                                  "default_drop"};
  return kOrder;
}

PolicyPlan CompilePolicy(const PolicyCatalog& catalog, const PolicyInput& input) {
  return PolicyCompiler(catalog).compile(input);
}

PolicyCompiler::PolicyCompiler(const PolicyCatalog& catalog) : catalog_(&catalog) {
  // A bad catalog does not make construction fail: its fault is kept for compile() to throw. The
  // compiler holds a pointer to the caller's catalog but shares the parsed groups with the cached
  // check.
  const std::shared_ptr<const CheckedCatalog> checked = checkedCatalog(catalog);
  fault_ = checked->fault;
  parsedGroups_ = checked->groups;
}

const PrefixSet& PolicyCompiler::groupNetworks(const std::vector<std::string>& ids) {
  // The key is the list in the order given, so the same ids in another order build a second, equal
  // union.
  if (auto it = unions_.find(ids); it != unions_.end()) return it->second;
  PrefixSet nets;
  // After a failed check the parsed groups are empty, and looking there would report a present
  // group as missing. Going back to the catalog gives the answer or error that belongs to these
  // ids.
  if (fault_) {
    nets = catalog_->groupNetworks(ids);
  } else {
    nets = unionOfGroups(ids, [&](std::string_view id) -> const PrefixSet& {
      auto it = parsedGroups_->find(id);
      if (it == parsedGroups_->end()) throw Error(kGroupNotFound);
      return it->second;
    });
  }
  // Map nodes stay in place when others are added, so a returned reference survives later calls;
  // compileAnew relies on that. A union that throws leaves nothing behind.
  return unions_.emplace(ids, std::move(nets)).first->second;
}

PolicyCompiler::Networks PolicyCompiler::networks(std::string_view denyText,
                                                  const std::vector<std::string>& ownPools,
                                                  const std::vector<std::string>& peerPools) const {
  Networks n;
  // Serves as the memo key, which is how clients of servers with equal texts find each other's
  // plans.
  n.source_ = std::string(denyText);
  for (const auto* pools : {&ownPools, &peerPools}) {
    n.source_ += '\n';
    for (const std::string& pool : *pools) n.source_ += pool + ',';
  }
  try {
    n.deny_ = ParseNetworks(denyText);
  } catch (const std::exception& e) {
    // Stored instead of thrown because compile() must report selection and profile errors before
    // this one.
    n.denyFault_ = Error::from(e);
  }
  n.ownPoolCount_ = ownPools.size();
  // The count alone is enough for compile() to fail before it looks at the pools, so they are left
  // unparsed.
  if (n.ownPoolCount_ > kMaxOwnPools) return n;
  try {
    for (const std::string& text : ownPools) {
      Prefix pool = parsePool(text);
      for (const Prefix& earlier : n.ownPools_) {
        if (earlier.overlaps(pool)) throw Error(kPoolConflict);
      }
      n.ownPools_.push_back(pool);
    }
    // The result covers the own pools as well as the peers' pools. Peer pools are compared with
    // the own pools but not with each other, so overlapping ones are simply merged in the
    // canonical set.
    std::vector<Prefix> peers = n.ownPools_;
    for (const std::string& text : peerPools) {
      Prefix pool = parsePool(text);
      for (const Prefix& own : n.ownPools_) {
        if (own.overlaps(pool)) throw Error(kPoolConflict);
      }
      peers.push_back(pool);
    }
    n.peerNetworks_ = canonicalPrefixes(std::move(peers));
  } catch (const std::exception& e) {
    n.poolFault_ = Error::from(e);
  }
  return n;
}

PolicyPlan PolicyCompiler::compile(const PolicyInput& input) {
  return compile(input, networks(input.denyText, input.ownPools, input.peerPools));
}

namespace {

// The name is compared although a plan does not depend on it, so a rename costs one new compile
// and nothing more.
bool sameProfile(const PolicyProfile& a, const PolicyProfile& b) {
  return a.id == b.id && a.name == b.name && a.kind == b.kind && a.mode == b.mode &&
         a.group_ids == b.group_ids && a.builtin == b.builtin;
}

// The selection, uplink and number of addresses a plan was compiled for,
// as one key; the parts are names and counts, which hold no separator.
std::string selectionKey(const PolicySelection& sel, const PolicyInput& input) {
  std::string key;
  // Groups a and b with the fallback profiles, uplink "system" and one address give "a,b,",
  // "input-deny", "forward-networks", "nat-masquerade", "system" and "1", joined by newlines. The
  // address count belongs here because the size limit and the source warning depend on it.
  for (const std::string& id : sel.group_ids) key += id + ',';
  key += '\n' + sel.input_id + '\n' + sel.forward_id + '\n' + sel.nat_id + '\n' + input.uplinkName + '\n' +
         std::to_string(input.clientAddresses.size());
  return key;
}

}  // namespace

void CompileMemo::keepUsed() {
  for (auto server = entries_.begin(); server != entries_.end();) {
    // A new entry starts as used, so it survives the next call and goes at the one after that
    // unless a compile takes it in between.
    std::erase_if(server->second, [](const auto& entry) { return !entry.second.used; });
    for (auto& [key, entry] : server->second) entry.used = false;
    // This also drops the empty map that compile() leaves for a server when its lookup finds
    // nothing and the compile then throws.
    server = server->second.empty() ? entries_.erase(server) : std::next(server);
  }
}

CompileMemo::Entry PolicyCompiler::reads(const PolicySelection& selection) const {
  CompileMemo::Entry entry;
  const auto readGroup = [&](const std::string& id) {
    // Stays empty when the group is missing, so the absence is recorded too and a group added
    // later under that id counts as a change.
    std::optional<std::string> entries;
    if (catalog_->groups) {
      if (auto it = catalog_->groups->find(id); it != catalog_->groups->end()) entries = it->second.entries;
    }
    entry.groups.emplace_back(id, std::move(entries));
  };
  for (const std::string& id : selection.group_ids) readGroup(id);
  for (const std::string* id : {&selection.input_id, &selection.forward_id, &selection.nat_id}) {
    const PolicyProfile* profile = catalog_->findProfile(*id);
    entry.profiles.emplace_back(*id, profile ? std::optional<PolicyProfile>(*profile) : std::nullopt);
    if (profile) {
      // Groups named by a profile narrow the plan as well, so an edit to one of them must also
      // make the entry stale.
      for (const std::string& group : profile->group_ids) readGroup(group);
    }
  }
  return entry;
}

// Both presence and content must match what was recorded. The recorded group list follows the
// profiles as they were then; if a profile names other groups now, the profile comparison catches
// it.
bool PolicyCompiler::readsAsBefore(const CompileMemo::Entry& entry) const {
  for (const auto& [id, entries] : entry.groups) {
    const NetworkGroup* now = nullptr;
    if (catalog_->groups) {
      if (auto it = catalog_->groups->find(id); it != catalog_->groups->end()) now = &it->second;
    }
    if (entries.has_value() != (now != nullptr) || (now && now->entries != *entries)) return false;
  }
  for (const auto& [id, profile] : entry.profiles) {
    const PolicyProfile* now = catalog_->findProfile(id);
    if (profile.has_value() != (now != nullptr) || (now && !sameProfile(*now, *profile))) return false;
  }
  return true;
}

PolicyPlan PolicyCompiler::compile(const PolicyInput& input, const Networks& nets) {
  // A faulty catalog or stale revision goes straight to the full compile, which throws the proper
  // code before anything in the memo could answer.
  if (memo_ == nullptr || fault_ || catalog_->revision != input.expectedRevision) {
    return compileAnew(input, nets);
  }
  const PolicySelection selection = effectiveSelection(input);
  std::map<std::string, CompileMemo::Entry>& known = memo_->entries_[nets.source_];
  const std::string key = selectionKey(selection, input);
  if (auto it = known.find(key); it != known.end() && readsAsBefore(it->second)) {
    // Marked before the addresses are checked, so a client with a bad address still keeps the
    // entry for the others.
    it->second.used = true;
    PolicyPlan plan = compileLike(it->second.plan, input.clientAddresses, nets);
    // The remembered plan carries the revision it was compiled at, and the catalog may have moved
    // on through a change this plan does not read.
    plan.revision = catalog_->revision;
    return plan;
  }
  // A throw here stores no entry, so remembered plans come from successful compiles alone.
  PolicyPlan plan = compileAnew(input, nets);
  CompileMemo::Entry entry = reads(selection);
  entry.plan = plan;
  // Addresses belong to one client; a later hit fills in its own.
  entry.plan.sources.clear();
  known.insert_or_assign(key, std::move(entry));
  return plan;
}

// The steps run in the order that decides which code is thrown when several things are wrong, so
// moving a check changes visible behaviour even where the plan stays the same.
PolicyPlan PolicyCompiler::compileAnew(const PolicyInput& input, const Networks& nets) {
  const PolicyCatalog& catalog = *catalog_;
  PolicyPlan plan;
  plan.revision = catalog.revision;
  plan.order = policyStageOrder();

  if (fault_) throw *fault_;
  if (catalog.revision != input.expectedRevision) throw Error(kStaleRevision);

  plan.effective = effectiveSelection(input);
  // Resolved before the forward mode is known, so a missing or repeated group fails even for an
  // isolated client.
  const PrefixSet& groupNets = groupNetworks(plan.effective.group_ids);

  const PolicyProfile& inputProfile = requireProfile(catalog, plan.effective.input_id, "input");
  const PolicyProfile& forwardProfile = requireProfile(catalog, plan.effective.forward_id, "forward");
  const PolicyProfile& natProfile = requireProfile(catalog, plan.effective.nat_id, "nat");

  plan.input_mode = inputProfile.mode;
  plan.input_services = inputServices(plan.input_mode);
  if (plan.input_mode == "dns") plan.warnings.push_back(kDnsRuntimeRequired);

  if (forwardProfile.mode == "networks") {
    plan.forward = groupNets;
    if (!forwardProfile.group_ids.empty()) {
      plan.forward = prefixIntersection(groupNets, groupNetworks(forwardProfile.group_ids));
    }
  }
  // Reached by isolated profiles too, so they carry this warning as well.
  if (plan.forward.empty()) plan.warnings.push_back(kEmptyForward);

  if (nets.denyFault_) throw *nets.denyFault_;
  plan.deny = nets.deny_;
  // The pool count is tested before the pool fault because networks() leaves the pools unparsed
  // when there are too many.
  if (nets.ownPoolCount_ > kMaxOwnPools || input.clientAddresses.size() > kMaxClientAddresses) {
    throw Error(kPolicyTooLarge);
  }
  if (nets.poolFault_) throw *nets.poolFault_;
  plan.peer_networks = nets.peerNetworks_;

  plan.sources = clientSources(input.clientAddresses, nets);
  if (plan.sources.empty()) plan.warnings.push_back(kSourceBindingRequired);

  // Without address translation the uplink is neither needed nor checked, and the plan's uplink
  // and nat stay empty.
  if (natProfile.mode == "none") return plan;
  if (input.uplinkName.empty()) {
    // A missing uplink is a warning, not an error: the nat networks are still filled in below.
    plan.warnings.push_back(kUplinkRequired);
  } else if (!common::matchesIdPattern(input.uplinkName)) {
    throw Error(kInvalidUplink);
  }
  plan.uplink = input.uplinkName;
  // Starting from the forwarded networks keeps the translated ones within them, whatever the nat
  // profile selects.
  plan.nat = plan.forward;
  if (natProfile.mode == "selected") {
    plan.nat = prefixIntersection(plan.nat, groupNetworks(natProfile.group_ids));
  }
  return plan;
}

PolicyPlan PolicyCompiler::compileLike(const PolicyPlan& like,
                                       const std::vector<std::string>& clientAddresses,
                                       const Networks& nets) const {
  // Checked before the plan is copied, so a bad address costs no copy. The copied warnings stay
  // right because the number of addresses is the same.
  std::vector<Addr> sources = clientSources(clientAddresses, nets);
  PolicyPlan plan = like;
  plan.sources = std::move(sources);
  return plan;
}

std::vector<Addr> PolicyCompiler::clientSources(const std::vector<std::string>& clientAddresses,
                                                const Networks& nets) {
  std::vector<Addr> sources;
  for (const std::string& text : clientAddresses) {
    std::optional<Addr> addr = Addr::parse(text);
    if (!addr || addr->is4In6() || !addr->isGlobalUnicast()) throw Error(kInvalidClientAddress);
    // With no own pools there is nothing to compare against, and an address that passed the test
    // above is accepted.
    if (!nets.ownPools_.empty() && std::none_of(nets.ownPools_.begin(), nets.ownPools_.end(),
                                                [&](const Prefix& pool) { return pool.contains(*addr); })) {
      throw Error(kClientOutsidePool);
    }
    for (const Addr& earlier : sources) {
      // One address per family: a second IPv4 address fails even when it differs from the first,
      // and a repeat fails the same way.
      if (earlier.bitLen() == addr->bitLen()) throw Error(kInvalidClientAddress);
    }
    sources.push_back(*addr);
  }
  std::sort(sources.begin(), sources.end());  // IPv4 first, then by value
  return sources;
}

PolicyCatalog applyPolicyChange(const PolicyCatalog& current, const PolicyChange& change) {
  // Edits go to a copy, so a change that throws leaves the caller's catalog as it was.
  PolicyCatalog next = current;
  // Both maps must be present, since they are dereferenced without a test.
  auto& groups = *next.groups;
  auto& profiles = *next.profiles;
  const std::string& action = change.action;
  if (action == "group-create") {
    if (groups.contains(change.group.id)) throw Error(kObjectExists);
    // Filed under the object's own id, which keeps the rule of checkCatalog that key and id are
    // equal.
    groups[change.group.id] = change.group;
  } else if (action == "group-update") {
    if (!groups.contains(change.group.id)) throw Error(kGroupNotFound);
    groups[change.group.id] = change.group;
  } else if (action == "group-delete") {
    if (!groups.contains(change.id)) throw Error(kGroupNotFound);
    // A profile left naming a deleted group would make the whole catalog fail its next check, so
    // the delete is refused while any stored profile lists it.
    for (const auto& [id, profile] : profiles) {
      if (std::find(profile.group_ids.begin(), profile.group_ids.end(), change.id) !=
          profile.group_ids.end()) {
        throw Error(kGroupInUse);
      }
    }
    groups.erase(change.id);
  } else if (action == "profile-create") {
    // This lookup covers built-in ids too, so creating one reports that it exists, while updating
    // or deleting one reports a built-in profile.
    if (current.findProfile(change.profile.id) != nullptr) throw Error(kObjectExists);
    profiles[change.profile.id] = change.profile;
  } else if (action == "profile-update") {
    if (isBuiltinProfile(change.profile.id)) throw Error(kBuiltinProfile);
    if (!profiles.contains(change.profile.id)) throw Error(kProfileNotFound);
    profiles[change.profile.id] = change.profile;
  } else if (action == "profile-delete") {
    if (isBuiltinProfile(change.id)) throw Error(kBuiltinProfile);
    if (!profiles.contains(change.id)) throw Error(kProfileNotFound);
    profiles.erase(change.id);
  } else {
    throw Error(kInvalidRequest);
  }
  return next;
}

}  // namespace policy
