// The WireGuard-family import (plain, AmneziaWG v2 and v3). The first byte
// picks the transport, the rest is the pasted configuration. An accepted
// text must come out canonical (importing the result again gives the same
// text), its preview must hold every secret only masked (putting the stored
// secrets back into the preview gives the stored text), and a refusal must
// be one of the import's codes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vpn/tunnel/config.h"
#include "vpn/tunnel/config_text.h"

namespace {

constexpr std::string_view kTransports[] = {"wireguard", "amneziawg", "amneziawgv3"};

vpn::ImportResult importText(std::string_view transport, std::string_view text) {
  vpn::Input in;
  in.name = "fuzz";
  in.transport = std::string(transport);
  in.method = "text";
  in.config_text = std::string(text);
  return vpn::ParseInput(std::move(in));
}

// Every secret line of the masked text shows the mask, and as many as the
// stored text has.
bool secretsMasked(std::string_view stored, std::string_view masked) {
  auto secretLines = [](std::string_view text, bool onlyMasked) {
    size_t count = 0;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      size_t eq = line.find(" = ");
      if (eq == std::string_view::npos) continue;
      std::string_view key = line.substr(0, eq);
      if (key != "PrivateKey" && key != "PresharedKey" && key != "HeaderProtectionKey") continue;
      if (onlyMasked && line.substr(eq + 3) != vpn::kSecretMask) return std::string_view::npos;
      ++count;
    }
    return count;
  };
  return secretLines(masked, true) == secretLines(stored, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view transport = kTransports[data[0] % std::size(kTransports)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  vpn::ImportResult first;
  if (!fuzz::refusedOnlyWith({vpn::kConfigInvalid, vpn::kConfigUnsafe},
                             [&] { first = importText(transport, text); })) {
    return 0;
  }
  fuzz::check(secretsMasked(first.config, first.preview.maskedConfig), "a secret shows in the preview");
  vpn::ImportResult second;
  fuzz::check(fuzz::refusedOnlyWith({}, [&] { second = importText(transport, first.config); }),
              "a canonical configuration is refused");
  fuzz::check(second.config == first.config, "the canonical text changes when imported again");
  fuzz::check(second.preview.maskedConfig == first.preview.maskedConfig,
              "the masked text changes when imported again");
  std::string restored;
  fuzz::check(
      fuzz::refusedOnlyWith(
          {},
          [&] { restored = vpn::restoreMaskedSecrets(transport, first.preview.maskedConfig, first.config); }),
      "the stored secrets do not go back into the preview");
  fuzz::check(restored == first.config, "the preview and the stored secrets differ from the stored text");
  return 0;
}
