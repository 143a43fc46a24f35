// The daemon's strict decoding of a POST /operation body. A body is either
// refused with the decoder's own error or decodes to an envelope whose
// encoding decodes again to the same envelope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "vpngateway/service/api.h"

namespace {

using common::json::decodeStrict;
using common::json::encode;
using vpngateway::RuntimeEnvelope;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  RuntimeEnvelope envelope;
  try {
    decodeStrict(body, envelope);
  } catch (const common::Error&) {
    return 0;
  } catch (const std::exception& e) {
    fuzz::finding(std::string("stray exception from the decoder: ") + e.what());
  }
  std::string once;
  try {
    once = encode(envelope);
  } catch (const std::exception& e) {
    fuzz::finding(std::string("a decoded envelope does not encode: ") + e.what());
  }
  RuntimeEnvelope again;
  try {
    decodeStrict(once, again);
  } catch (const std::exception& e) {
    fuzz::finding(std::string("an encoded envelope is refused: ") + e.what());
  }
  fuzz::check(encode(again) == once, "the encoding changes on the second round");
  return 0;
}
