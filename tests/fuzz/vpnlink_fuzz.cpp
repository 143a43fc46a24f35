// The vpn:// link import. The first byte picks the transport and how the
// rest is used: as the link itself, or as the payload a link is made of
// (length-prefixed zlib stream in URL-safe base64), so mutations reach the
// JSON and configuration readers behind the compression. An accepted link
// must give a canonical configuration (importing it as text gives the same
// text), and a refusal must be one of the import's codes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "fuzz_check.h"
#include "vpn/tunnel/config.h"
#include "vpn/tunnel/config_text.h"

namespace {

std::string linkOf(std::string_view payload) {
  uLongf size = compressBound(payload.size());
  std::string packed(4 + size, '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  packed[0] = static_cast<char>(n >> 24);
  packed[1] = static_cast<char>(n >> 16);
  packed[2] = static_cast<char>(n >> 8);
  packed[3] = static_cast<char>(n);
  if (compress(reinterpret_cast<Bytef*>(packed.data() + 4), &size,
               reinterpret_cast<const Bytef*>(payload.data()), payload.size()) != Z_OK) {
    fuzz::finding("zlib refused to compress");
  }
  packed.resize(4 + size);
  return "vpn://" + common::base64RawURLEncode(packed);
}

vpn::ImportResult importAs(std::string_view transport, std::string_view method, std::string_view source) {
  vpn::Input in;
  in.name = "fuzz";
  in.transport = std::string(transport);
  in.method = std::string(method);
  (method == "text" ? in.config_text : in.vpn_uri) = std::string(source);
  return vpn::ParseInput(std::move(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view transport = (data[0] & 2) ? "amneziawgv3" : "amneziawg";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string link = (data[0] & 1) ? std::string(rest) : linkOf(rest);
  vpn::ImportResult first;
  if (!fuzz::refusedOnlyWith({vpn::kURIInvalid, vpn::kConfigInvalid, vpn::kConfigUnsafe},
                             [&] { first = importAs(transport, "vpn_url", link); })) {
    return 0;
  }
  vpn::ImportResult second;
  fuzz::check(fuzz::refusedOnlyWith({}, [&] { second = importAs(transport, "text", first.config); }),
              "the configuration of an accepted link is refused as text");
  fuzz::check(second.config == first.config, "the configuration changes when imported as text");
  return 0;
}
