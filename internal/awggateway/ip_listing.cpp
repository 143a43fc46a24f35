/*
 * Runs `ip -j -4` listings and turns their JSON into route and rule records. The work has two
 * stages: a command's output becomes a raw JSON value, with null standing for a failed command or
 * text that is no JSON, and the parse functions later turn that value into records or into
 * nothing. The raw value for one table comes either from a fresh listing or from a snapshot that
 * splits a single listing of all tables by table number. Since null is no array, the parsers
 * reject it, so a failed listing is not taken for an empty table.
 */
#include "awggateway/ip_listing.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "common/json.h"
#include "common/strings.h"

namespace awggateway {

using common::json::Value;

namespace {

// Thrown by the member readers on a value of the wrong type and caught in parseListing. It does
// not derive from std::exception, hence the separate catch there.
struct BadListing {};

// The member of that name, an exact match first, else one that differs in
// letter case only; nullptr when absent or null.
const Value* member(const Value& object, std::string_view name) {
  auto exact = object.find(std::string(name));
  const Value* found = exact != object.end() ? &*exact : nullptr;
  // An exact match that is null still ends the search: with "dev":null and "DEV":"eth0" the result
  // is nullptr.
  if (found == nullptr) {
    std::string lower = common::toLowerASCII(name);
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (common::toLowerASCII(it.key()) == lower) {
        found = &it.value();
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

void readText(const Value& object, std::string_view name, std::string& out) {
  const Value* v = member(object, name);
  // An absent or null member leaves `out` alone, so the record's default value stands.
  if (v == nullptr) return;
  if (!v->is_string()) throw BadListing{};
  out = v->get<std::string>();
}

void readInteger(const Value& object, std::string_view name, int64_t& out) {
  const Value* v = member(object, name);
  if (v == nullptr) return;
  // A fraction, a text or a number beyond int64 does not fit.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    throw BadListing{};
  }
  out = v->get<int64_t>();
}

// A member kept as its raw JSON with the surrounding quotes removed: a
// string's text or a number's digits.
void readRaw(const Value& object, std::string_view name, std::string& out) {
  const Value* v = member(object, name);
  if (v == nullptr) return;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    // The number 243 becomes the text "243", so both spellings compare equal later.
    out = common::json::encodeValue(*v);
  }
}

// Calls `fill` on a default record for each object of the array. One bad element discards the
// whole listing, so callers see complete data or none.
template <class Record, class Fill>
std::optional<std::vector<Record>> parseListing(const Value& list, Fill fill) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Record> records;
  records.reserve(list.size());
  try {
    for (const Value& element : list) {
      Record record;
      // A null element still yields a record, with its defaults, so the result has as many records
      // as the array has elements.
      if (!element.is_null()) {
        if (!element.is_object()) return std::nullopt;
        fill(element, record);
      }
      records.push_back(std::move(record));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (const BadListing&) {
    return std::nullopt;
  }
  return records;
}

Value listed(const common::Context& ctx, common::CommandRunner& runner,
             const std::vector<std::string>& args) {
  common::CommandResult r = runner.RunStdout(ctx, "ip", args);
  // Output of a failed command is dropped unparsed, even if part of a listing was printed.
  if (!r.ok()) return Value();
  return parsedListing(r.output);
}

const std::vector<std::string> kRuleListing = {"-j", "-4", "rule", "show"};

}  // namespace

Value parsedListing(std::string_view output) {
  try {
    return common::json::parseOne(output);
  } catch (const std::exception&) {  // not JSON
    return Value();
  }
}

std::optional<std::vector<ListedRoute>> parseRouteListing(const Value& listing) {
  return parseListing<ListedRoute>(listing, [](const Value& v, ListedRoute& r) {
    readText(v, "type", r.type);
    readText(v, "dst", r.dst);
    readText(v, "dev", r.dev);
    readText(v, "gateway", r.gateway);
    readRaw(v, "protocol", r.protocol);
    readInteger(v, "metric", r.metric);
  });
}

std::optional<std::vector<ListedRule>> parseRuleListing(const Value& listing) {
  return parseListing<ListedRule>(listing, [](const Value& v, ListedRule& r) {
    readInteger(v, "priority", r.priority);
    readText(v, "src", r.src);
    readInteger(v, "srclen", r.srclen);
    readText(v, "iif", r.iif);
    readRaw(v, "table", r.table);
  });
}

std::string ruleSource(const ListedRule& rule) {
  if (rule.src.find('/') != std::string::npos) return rule.src;
  return rule.src + "/" + std::to_string(rule.srclen);
}

RoutingListings readRoutingListings(const common::Context& ctx, common::CommandRunner& runner,
                                    uint32_t table) {
  RoutingListings now;
  now.routes = listed(ctx, runner, {"-j", "-4", "route", "show", "table", std::to_string(table)});
  now.rules = listed(ctx, runner, kRuleListing);
  return now;
}

RoutingSnapshot RoutingSnapshot::read(const common::Context& ctx, common::CommandRunner& runner) {
  RoutingSnapshot snapshot;
  Value all = listed(ctx, runner, {"-j", "-4", "route", "show", "table", "all"});
  // Grouped as they come, each route whole: a bad member of one route only
  // spoils the check of its own table.
  snapshot.routesListed_ = all.is_array() && std::all_of(all.begin(), all.end(), [](const Value& r) {
                             return r.is_object() || r.is_null();
                           });
  // An element that is neither object nor null leaves routesListed_ false, and table() then
  // returns null routes for whatever table is asked, as after a failed command.
  if (snapshot.routesListed_) {
    for (Value& route : all) {
      std::string table;
      // The key must be read before the route is moved away below. Table 20123 lands in one group
      // whether printed as text or number; routes naming no table share a group that no number
      // reaches.
      if (route.is_object()) readRaw(route, "table", table);
      Value& group = snapshot.tables_.try_emplace(table, Value::array()).first->second;
      group.push_back(std::move(route));
    }
  }
  snapshot.rules_ = listed(ctx, runner, kRuleListing);
  return snapshot;
}

RoutingListings RoutingSnapshot::table(uint32_t table) const {
  RoutingListings then;
  if (routesListed_) {
    auto found = tables_.find(std::to_string(table));
    // Null routes mean the listing failed; an empty array means it worked and showed nothing for
    // this table.
    then.routes = found != tables_.end() ? found->second : Value::array();
  }
  then.rules = rules_;
  return then;
}

}  // namespace awggateway
