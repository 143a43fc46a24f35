// Readers of `ip -j` route and rule listings, as iproute2 6.1 prints them:
// "protocol" and "table" may be strings or numbers, "protocol" is absent for
// routes without one, a rule's source is split into "src" and "srclen".
// Member names match without regard to case; unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace awggateway {

struct listedRoute {
  std::string type;  // empty when the listing has none (unicast)
  std::string dst;
  std::string dev;
  std::string gateway;
  std::string protocol;  // "243", "kernel", ...; empty when absent
  int64_t metric = 0;
};

struct listedRule {
  int64_t priority = 0;
  std::string src;  // "all", "10.8.0.0", or a whole prefix
  int64_t srclen = 0;
  std::string iif;
  std::string table;  // "main", "20123", ...
};

// The listing's routes or rules; nothing when the text is not a JSON array
// of objects with members of the expected types.
std::optional<std::vector<listedRoute>> parseRouteListing(std::string_view output);
std::optional<std::vector<listedRule>> parseRuleListing(std::string_view output);

// A rule's source as one prefix text: "src", with "/" and "srclen" appended
// when "src" holds no "/".
std::string ruleSource(const listedRule& rule);

}  // namespace awggateway
