// The client firewall: table inet brenix_corporate, rendered from the bound
// client policies, loaded as one nftables transaction and proved by reading
// it back. Its chains accept by default and hook at priority -40, so a drop
// here is final for every later table while an accept only ends this table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "policy/policy_plan.h"
#include "vpngateway/reconcile/table_readback.h"

namespace vpngateway {

inline constexpr const char* kClientFirewallTable = "brenix_corporate";
// The input chain's header; the network reconcile adds its lines after it.
inline constexpr std::string_view kInputChainHeader = "type filter hook input priority -40; policy accept;\n";

// The whole table text for these servers (interface names) and policies.
// Set elements a table may hold: at 100,000 client . network pairs nft loads
// the table in about 1.5 s on a busy machine and the kernel's dump reads it
// back in well under one, so a pass stays inside its 8 s with room left.
inline constexpr size_t kMaxClientFirewallElements = 120000;

// Each server's clients share its rules: a rule matches a set of client
// addresses, and what each client may reach is a named set of client .
// prefix pairs (equal sets written once), or, for a list of prefixes that
// several clients share, a set of those clients by a named set of the
// prefixes, whichever costs fewer elements; so the rule count follows the
// servers and their shared lists, not the clients. Throws INVALID_SERVER,
// INVALID_POLICY or INVALID_UPLINK, and FIREWALL_TOO_LARGE past
// kMaxClientFirewallElements (a change that would make it so is refused, as
// its pass fails before anything is applied). With no policies it is the
// deny-all guard: every server's clients dropped.
std::string RenderClientFirewall(const std::vector<std::string>& serverNames,
                                 const std::vector<policy::BoundPolicy>& policies,
                                 size_t limit = kMaxClientFirewallElements);

// The table's text and what it costs, in set elements (each list of
// clients and prefixes at its smaller form, so that a client fewer never
// costs more); the text is given even past the limit.
struct ClientFirewallRender {
  std::string text;
  size_t elements = 0;
};
// RenderClientFirewall's work but for the limit. Throws its other codes.
ClientFirewallRender renderClientFirewallCounted(const std::vector<std::string>& serverNames,
                                                 const std::vector<policy::BoundPolicy>& policies);

// One server's WireGuard listener, for the drops the network reconcile puts
// at the head of the input chain.
struct ListenPort {
  int port = 0;
  std::string address;  // empty or "0.0.0.0" for every address
  bool operator==(const ListenPort&) const = default;
};

// The text with, right after the input chain's header, for each listener in
// the given order (the servers ascending): a drop of IPv6 to its port and,
// for a specific IPv4 listen address, a drop of the port on other addresses.
// Throws INVALID_SERVER for a listen address that is not IPv4.
std::string withListenPortDrops(const std::string& text, const std::vector<ListenPort>& listeners);

// The applied table and what proves it is still in force. One owner (the
// runtime service, under its mutex); nothing is kept across restarts.
class ClientFirewall {
 public:
  using Log = std::function<void(std::string_view)>;
  // The kernel's ruleset generation (readRulesetGeneration), empty when unknown.
  using Generation = std::function<std::optional<uint32_t>()>;
  // The fingerprint of the table the kernel holds; throws when it cannot be
  // read. readKernelTableFingerprint unless replaced.
  using ReadBack = std::function<std::string(const common::Context&)>;

  // runDir holds policy.nft; it is created (0700) when missing.
  ClientFirewall(common::CommandRunner& runner, std::string runDir, Log log = {});

  // With a generation source, the same text as last time costs no listing
  // while the kernel's ruleset generation is the one its last read-back saw:
  // no table of the namespace has changed since. Without one, every call lists.
  void watchGeneration(Generation generation) { generation_ = std::move(generation); }
  // A replaced read-back gives fingerprints alone: every load is then read
  // back whole.
  void readBackWith(ReadBack readBack) { readBack_ = std::move(readBack); }

  // Makes the kernel hold exactly this table, which covers these servers
  // (the keep after a refused render needs to know). The same text as last
  // time costs one read-back while the kernel still holds what was applied;
  // a changed or missing table is restored. While the table in force is
  // proved to stand, a text that differs from it only in set elements loads
  // as those elements added and deleted, so a change costs what it is; a
  // whole table loads in one nft run under the time its size needs, apart
  // from what is left of ctx. Throws FIREWALL_CHECK_FAILED when nft refuses
  // the text (the old table stays in force), FIREWALL_APPLY_FAILED when the
  // run fails otherwise and the table read back afterwards shows it did not
  // commit (a run killed after its commit is read back and stands),
  // FIREWALL_READBACK_FAILED (the next call applies again), or the error
  // of the directory or file.
  void firewall(const common::Context& ctx, const std::string& text, std::vector<std::string> servers = {});

  // After a table refused as too large: the table in force stays while the
  // kernel is proved to hold it and it covers every one of these servers;
  // otherwise the guard goes in.
  void keepOrGuard(const common::Context& ctx, const std::vector<std::string>& serverIds);

  // The deny-all guard for these servers (all of the runtime state). It is
  // spared only while the kernel is proved to hold it still; an apply that
  // failed short of a refusal leaves nothing to prove that with.
  void Guard(const common::Context& ctx, const std::vector<std::string>& serverIds);
  // Guard under its own 3 s, whatever is left of ctx; a failure is only logged.
  void guardAfterFailure(const common::Context& ctx, const std::vector<std::string>& serverIds);

  const std::string& lastFirewall() const { return lastFirewall_; }
  const std::string& fingerprint() const { return firewallFingerprint_; }
  // Successful applies since start; the network reconcile drops the clients'
  // tracked connections only when it moved.
  uint64_t firewallGeneration() const { return firewallGeneration_; }
  std::string policyFile() const;
  // The element changes of the last delta load.
  std::string changeFile() const;
  // Delta loads proved by reading the changed elements and the table's
  // skeleton instead of the whole table.
  uint64_t provedChanges() const { return provedChanges_; }

 private:
  void log(std::string_view message) const;
  std::optional<uint32_t> generation() const;
  // True when the kernel still holds the table last applied.
  bool stillInForce(const common::Context& ctx);
  // The whole table, under the time its size needs.
  void apply(const common::Context& ctx, const std::string& text, std::vector<std::string> servers);
  // Only the elements that differ from the table in force; false when nft
  // did not take them (the caller loads the whole table then).
  bool applyChange(const common::Context& ctx, const std::string& text, const std::string& change,
                   std::vector<SetElementChange> changes, std::vector<std::string>& servers);
  // The proof of a delta by its elements, prepared while the reading kept
  // is of the table in force and no commit happened since it was made.
  std::optional<ElementChangeProof> proofBeforeLoad(const common::Context& ctx,
                                                    std::vector<SetElementChange> changes);
  // True when the load starting at generation `before` was the one commit
  // since and the proof adds up: the change is then applied and recorded.
  bool provedByElements(const common::Context& ctx, const ElementChangeProof& proof,
                        std::optional<uint32_t> before, const std::string& text,
                        std::vector<std::string>& servers);
  // After a load that ended without nft's word (killed, crashed): the table
  // read back decides whether it committed.
  void settleUnknownOutcome(const std::string& text, std::optional<uint32_t> before,
                            std::vector<std::string>& servers);
  void writePolicyFile(const std::string& text);
  void applied(std::string fingerprint, const std::string& text, std::vector<std::string>& servers);
  // The fingerprint of the kernel's table, and the generation it was read
  // at when no change happened during the listing.
  std::string readBack(const common::Context& ctx);

  common::CommandRunner& runner_;
  std::string runDir_;
  Log log_;
  std::string lastFirewall_;
  std::string firewallFingerprint_;
  uint64_t firewallGeneration_ = 0;
  Generation generation_;
  ReadBack readBack_;  // empty: the kernel is read, and its reading kept
  std::optional<uint32_t> readBackGeneration_;
  std::optional<TableReading> reading_;  // the last read, while readBackGeneration_ holds
  uint64_t provedChanges_ = 0;
  std::vector<std::string> lastServers_;  // the servers lastFirewall_ covers
};

// The element changes (deletes, then adds) that turn the table of `from`
// into that of `to` when the two differ in nothing but their sets'
// elements, as nft commands; nothing otherwise.
std::optional<std::string> elementChanges(std::string_view from, std::string_view to);
// The same changes set by set.
std::optional<std::vector<SetElementChange>> elementChangeSets(std::string_view from, std::string_view to);

}  // namespace vpngateway
