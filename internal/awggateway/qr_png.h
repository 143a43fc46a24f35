// A text as a QR code (error correction level M) drawn as a PNG image.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace awggateway {

inline constexpr int kQRModulePixels = 5;
// The quiet zone around the symbol, in modules (the standard's minimum).
inline constexpr int kQRQuietModules = 4;

// The PNG bytes, or nothing when the text does not fit a QR code.
std::optional<std::string> qrPNG(std::string_view text);

}  // namespace awggateway
