// Management credentials: PBKDF2-HMAC-SHA256 keys of passwords, the password
// rules, and session tokens with the digests under which sessions are filed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "runtimeapi/codes.h"

namespace web {

using namespace runtimeapi::codes;

inline constexpr const char* kKeyDerivationFailed = "KEY_DERIVATION_FAILED";

inline constexpr int kPBKDF2Iterations = 600000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kMaxPasswordBytes = 1024;
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr size_t kMinInitialPasswordBytes = 6;

// The whole of admin.json, and the credential of every other account.
struct Credential {
  int64_t schema = 1;
  bool must_change = false;
  std::string username;
  std::string salt;  // hex of 16 bytes
  std::string hash;  // hex of the 32-byte key

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("must_change", must_change, common::json::kOmitEmpty);
    v("username", username);
    v("salt", salt);
    v("hash", hash);
  }
  bool operator==(const Credential&) const = default;

  // Whether the password derives to the stored key (constant-time compare).
  bool verify(std::string_view password) const;
};

// PBKDF2-HMAC-SHA256 through OpenSSL; throws "KEY_DERIVATION_FAILED".
std::string pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations,
                             size_t keyBytes);
// The 32-byte key of a password and a raw salt with 600000 iterations.
std::string pbkdf2Key(std::string_view password, std::string_view salt);

// Where a derivation may be replaced (tests count or slow them): given the
// password and the raw salt, the raw key. Empty means pbkdf2Key.
using DeriveKey = std::function<std::string(std::string_view password, std::string_view salt)>;

// verify with a given derivation.
bool verifyWith(const Credential& credential, std::string_view password, const DeriveKey& derive);

// Valid UTF-8, 8 to 1024 bytes' worth of at least 8 code points, at most 1024
// bytes, and one upper-case letter (Unicode category Lu).
bool validPassword(std::string_view password);
// The password rules, then a fresh credential with must_change false.
Credential credential(std::string_view name, std::string_view password, const DeriveKey& derive = {});
// A fresh credential without the password rules: the name must match the ID
// pattern and the password hold minBytes to 1024 bytes.
Credential deriveCredential(std::string_view name, std::string_view password, size_t minBytes,
                            bool mustChange, const DeriveKey& derive = {});
// schema 1, a name of the ID pattern, 16 bytes of salt and 32 of key.
bool validStoredCredential(const Credential& credential);

// 32 random bytes as 64 lower-case hex digits.
std::string randomToken();
// The session key of a token: its SHA-256 as 64 lower-case hex digits.
std::string digest(std::string_view token);

}  // namespace web
