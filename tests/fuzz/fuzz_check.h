// What every fuzz target shares: a broken promise stops the run with a
// message, so libFuzzer saves the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "common/error.h"

namespace fuzz {

[[noreturn]] inline void finding(std::string_view what) {
  std::fprintf(stderr, "FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) finding(what);
}

// Runs `f`; a refusal must be one of `codes` (an Error whose text is the
// code). Anything else thrown is a finding. Returns whether `f` succeeded.
template <class F> bool refusedOnlyWith(std::initializer_list<std::string_view> codes, F&& f) {
  try {
    f();
    return true;
  } catch (const common::Error& e) {
    for (std::string_view code : codes) {
      if (e.what() == code) return false;
    }
    std::fprintf(stderr, "FINDING: unexpected refusal %s\n", e.what());
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FINDING: stray exception %s\n", e.what());
    std::abort();
  }
}

}  // namespace fuzz
