/*
 * Checks text against RE2 patterns, always as a full match. The three fixed patterns are each
 * compiled on first use into a function-local static, while fullMatch goes through a mutex-guarded
 * cache keyed by pattern text. Both paths compile through the same helper, which throws on a bad
 * pattern.
 */
#include "common/names.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace common {

namespace {

std::unique_ptr<RE2> compile(std::string_view pattern) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re->ok()) throw Error(std::string(kInvalidPattern) + ": " + re->error());
  return re;
}

const RE2& cached(std::string_view pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> patterns;
  std::lock_guard lock(mu);
  auto it = patterns.find(pattern);
  // The pattern is compiled before emplace runs, so one that throws leaves no entry behind and
  // fails again next time.
  if (it == patterns.end()) it = patterns.emplace(std::string(pattern), compile(pattern)).first;
  return *it->second;  // entries are never removed, so the reference stays valid
}

bool matches(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

bool matchesIdPattern(std::string_view s) {
  static const auto re = compile(kIdPattern);
  return matches(*re, s);
}

bool matchesNamePattern(std::string_view s) {
  static const auto re = compile(kNamePattern);
  return matches(*re, s);
}

bool matchesTokenPattern(std::string_view s) {
  static const auto re = compile(kTokenPattern);
  return matches(*re, s);
}

bool fullMatch(std::string_view pattern, std::string_view s) { return matches(cached(pattern), s); }

}  // namespace common
