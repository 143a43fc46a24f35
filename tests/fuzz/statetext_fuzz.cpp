// State files are decoded straight from their text where it allows: the
// result, or the error, must be what decoding the parsed value gives, for
// the daemon's runtime state, a server record and a server's client list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz_check.h"
#include "vpn/server/server.h"
#include "vpngateway/service/state.h"

namespace {

// The decoder's outcome: the record as encoded and what follows the value,
// or the error.
template <class T> std::string outcome(std::string_view text, bool fromText) {
  T out{};
  std::string_view rest;
  try {
    if (fromText) {
      common::json::decodeStateText(text, out, &rest);
    } else {
      common::json::decodeState(common::json::parseFirst(text, &rest), out);
    }
  } catch (const common::Error& e) {
    return std::string("error: ") + e.what();
  } catch (const std::exception& e) {
    fuzz::finding(std::string("stray exception from the decoder: ") + e.what());
  }
  return common::json::encode(out) + "\n" + std::string(rest);
}

template <class T> void compare(std::string_view text, const char* what) {
  fuzz::check(outcome<T>(text, true) == outcome<T>(text, false),
              std::string("decoding from text differs for ") + what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare<vpngateway::RuntimeState>(text, "the runtime state");
  compare<vpn::ServerRecord>(text, "a server record");
  compare<std::vector<vpn::ServerClientRecord>>(text, "a client list");
  return 0;
}
