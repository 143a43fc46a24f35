// The OpenVPN import: a profile and its attached files. The input is the
// profile, then each attachment after a line "#@file NAME" (a comment to
// OpenVPN). An accepted profile must come out canonical (importing the
// result again with the same attachments gives the same text), putting the
// stored secrets back into the preview must give the stored text, and a
// refusal must be one of the import's codes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vpn/tunnel/config.h"
#include "vpn/tunnel/config_text.h"

namespace {

constexpr std::string_view kMarker = "\n#@file ";

vpn::Input inputOf(std::string_view data) {
  vpn::Input in;
  in.name = "fuzz";
  in.transport = "openvpn";
  in.method = "text";
  size_t at = data.find(kMarker);
  in.config_text = std::string(data.substr(0, at));
  while (at != std::string_view::npos) {
    size_t nameStart = at + kMarker.size();
    size_t nameEnd = data.find('\n', nameStart);
    if (nameEnd == std::string_view::npos) nameEnd = data.size();
    size_t next = data.find(kMarker, nameEnd);
    std::string_view content =
        nameEnd < data.size() ? data.substr(nameEnd + 1, next == data.npos ? data.npos : next - nameEnd - 1)
                              : std::string_view();
    in.attachments[std::string(data.substr(nameStart, nameEnd - nameStart))] = std::string(content);
    at = next;
  }
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vpn::Input in = inputOf(std::string_view(reinterpret_cast<const char*>(data), size));
  vpn::ImportResult first;
  if (!fuzz::refusedOnlyWith({vpn::kConfigInvalid, vpn::kConfigUnsafe},
                             [&] { first = vpn::ParseInput(in); })) {
    return 0;
  }
  vpn::Input again = in;
  again.config_text = first.config;
  vpn::ImportResult second;
  fuzz::check(fuzz::refusedOnlyWith({}, [&] { second = vpn::ParseInput(again); }),
              "a canonical profile is refused");
  fuzz::check(second.config == first.config, "the canonical profile changes when imported again");
  fuzz::check(second.preview.missing == first.preview.missing,
              "the missing files change when imported again");
  std::string restored;
  fuzz::check(
      fuzz::refusedOnlyWith(
          {},
          [&] { restored = vpn::restoreMaskedSecrets("openvpn", first.preview.maskedConfig, first.config); }),
      "the stored secrets do not go back into the preview");
  fuzz::check(restored == first.config, "the preview and the stored secrets differ from the stored text");
  return 0;
}
