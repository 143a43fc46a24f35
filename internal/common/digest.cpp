/*
 * SHA-256 is computed either in one call or piece by piece through a stream that owns an OpenSSL
 * context from construction to destruction. A failing OpenSSL call, or a digest of unexpected
 * size, ends in the same thrown code, so no caller receives a partial digest.
 */
#include "common/digest.h"

#include <openssl/evp.h>

#include "common/encoding.h"
#include "common/error.h"

namespace common {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    throw Error(kSha256Failed);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256Digest d = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here. Freeing
    // null does nothing.
    EVP_MD_CTX_free(ctx_);
    throw Error(kSha256Failed);
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::add(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw Error(kSha256Failed);
}

std::string Sha256Stream::hex() {
  Sha256Digest d{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_, d.data(), &size) != 1 || size != d.size()) throw Error(kSha256Failed);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace common
