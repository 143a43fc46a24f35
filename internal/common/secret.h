// Wiping key material so it does not linger in memory after use.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe(void* data, size_t size);
void wipe(std::string& secret);

// Wipes a string on every way out of the scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

// A key buffer of N bytes, wiped when it goes.
template <size_t N> struct SecretBytes {
  std::array<unsigned char, N> b{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(b.data(), b.size()); }
  std::string_view view() const { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
};

}  // namespace common
