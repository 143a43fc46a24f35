#include "awggateway/ip_listing.h"

#include <cstdint>
#include <exception>

#include "common/json.h"
#include "common/strings.h"

namespace awggateway {

using common::json::Value;

namespace {

struct BadListing {};

// The member of that name, an exact match first, else one that differs in
// letter case only; nullptr when absent or null.
const Value* member(const Value& object, std::string_view name) {
  auto exact = object.find(std::string(name));
  const Value* found = exact != object.end() ? &*exact : nullptr;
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
  if (v == nullptr) return;
  if (!v->is_string()) throw BadListing{};
  out = v->get<std::string>();
}

void readInteger(const Value& object, std::string_view name, int64_t& out) {
  const Value* v = member(object, name);
  if (v == nullptr) return;
  // A fraction, a text or a number beyond int64 does not fit.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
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
    out = common::json::encodeValue(*v);
  }
}

template <class Record, class Fill>
std::optional<std::vector<Record>> parseListing(std::string_view output, Fill fill) {
  std::vector<Record> records;
  try {
    Value list = common::json::parseOne(output);
    if (!list.is_array()) return std::nullopt;
    records.reserve(list.size());
    for (const Value& element : list) {
      Record record;
      if (!element.is_null()) {
        if (!element.is_object()) return std::nullopt;
        fill(element, record);
      }
      records.push_back(std::move(record));
    }
  } catch (const BadListing&) {
    return std::nullopt;
  } catch (const std::exception&) {  // not JSON
    return std::nullopt;
  }
  return records;
}

}  // namespace

std::optional<std::vector<listedRoute>> parseRouteListing(std::string_view output) {
  return parseListing<listedRoute>(output, [](const Value& v, listedRoute& r) {
    readText(v, "type", r.type);
    readText(v, "dst", r.dst);
    readText(v, "dev", r.dev);
    readText(v, "gateway", r.gateway);
    readRaw(v, "protocol", r.protocol);
    readInteger(v, "metric", r.metric);
  });
}

std::optional<std::vector<listedRule>> parseRuleListing(std::string_view output) {
  return parseListing<listedRule>(output, [](const Value& v, listedRule& r) {
    readInteger(v, "priority", r.priority);
    readText(v, "src", r.src);
    readInteger(v, "srclen", r.srclen);
    readText(v, "iif", r.iif);
    readRaw(v, "table", r.table);
  });
}

std::string ruleSource(const listedRule& rule) {
  if (rule.src.find('/') != std::string::npos) return rule.src;
  return rule.src + "/" + std::to_string(rule.srclen);
}

}  // namespace awggateway
