// Readers of `ip -j` route and rule listings, as iproute2 6.1 prints them:
// "protocol" and "table" may be strings or numbers, "protocol" is absent for
// routes without one, a rule's source is split into "src" and "srclen".
// Member names match without regard to case; unknown members are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/json.h"

namespace awggateway {

struct ListedRoute {
  std::string type;  // empty when the listing has none (unicast)
  std::string dst;
  std::string dev;
  std::string gateway;
  std::string protocol;  // "243", "kernel", ...; empty when absent
  int64_t metric = 0;
};

struct ListedRule {
  int64_t priority = 0;
  std::string src;  // "all", "10.8.0.0", or a whole prefix
  int64_t srclen = 0;
  std::string iif;
  std::string table;  // "main", "20123", ...
};

// A listing's JSON; null when the text is none.
common::json::Value parsedListing(std::string_view output);

// The listing's routes or rules; nothing when it is not a JSON array of
// objects with members of the expected types.
std::optional<std::vector<ListedRoute>> parseRouteListing(const common::json::Value& listing);
std::optional<std::vector<ListedRule>> parseRuleListing(const common::json::Value& listing);

// A rule's source as one prefix text: "src", with "/" and "srclen" appended
// when "src" holds no "/".
std::string ruleSource(const ListedRule& rule);

// What a check of one server's routing reads: its table's routes and every
// rule, as `ip -j -4` printed them; null where a listing failed or printed
// no JSON, which no check accepts.
struct RoutingListings {
  common::json::Value routes;  // `ip -j -4 route show table T`
  common::json::Value rules;   // `ip -j -4 rule show`
};

// Table T's routes and the rules, listed now: what a check right after a
// change to the kernel reads.
RoutingListings readRoutingListings(const common::Context& ctx, common::CommandRunner& runner,
                                    uint32_t table);

// One reading of every table's routes (`ip -j -4 route show table all`) and
// of the rules, shared by the checks of all servers in a pass: two programs
// whatever the number of servers. Any change to routes or rules makes it
// stale; nothing keeps it beyond the pass.
class RoutingSnapshot {
 public:
  static RoutingSnapshot read(const common::Context& ctx, common::CommandRunner& runner);

  // Table T as readRoutingListings would have read it then. A table without
  // routes lists as [] (its own listing would fail or print []: no check
  // passes either way).
  RoutingListings table(uint32_t table) const;

 private:
  bool routesListed_ = false;
  // The routes by their "table" member; the main table's have none.
  std::map<std::string, common::json::Value> tables_;
  common::json::Value rules_;
};

}  // namespace awggateway
