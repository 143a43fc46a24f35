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
    throw Error("SHA256_FAILED");
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256Digest d = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace common
