// Bytes from the cryptographic random source (OpenSSL's).
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace common {

inline constexpr const char* kRandomSourceFailed = "random source failed";

// Fills `out`; throws Error(failCode) when the source fails.
void randomFill(std::span<unsigned char> out, const char* failCode = kRandomSourceFailed);

// n random bytes; throws Error("random source failed") when the source fails.
std::string randomBytes(size_t n);

}  // namespace common
