// SHA-256 digests (OpenSSL), for fingerprints, checksums and table numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace common {

// The code every digest function throws when OpenSSL fails.
inline constexpr const char* kSha256Failed = "SHA256_FAILED";

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// The same digest over data given in pieces, for input too large to keep.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void add(std::string_view data);
  // sha256Hex of everything added; the stream is spent.
  std::string hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

}  // namespace common
