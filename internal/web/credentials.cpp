/*
 * Derives salted PBKDF2 keys from passwords, stores them as hex and checks a password by deriving
 * again from the stored salt. A new credential passes the password rules in credential and is
 * built in deriveCredential, which can also be called directly when those rules should not apply.
 * Checking runs through verifyWith, which first decodes the stored hex. Raw keys are wiped once
 * they are no longer needed. Session tokens are separate: random bytes, filed under a plain
 * SHA-256.
 */
#include "web/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <optional>

#include "common/digest.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/names.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/unicode.h"

namespace web {

using common::wipe;

namespace {

// The raw salt and key of a stored credential, or nothing when either is
// not hex of the right length.
struct RawCredential {
  std::string salt;
  std::string key;
  // A declared destructor leaves the type without a move constructor, so returning one may copy
  // it; each copy wipes its own key.
  ~RawCredential() { wipe(key); }
};

std::optional<RawCredential> decodeRaw(const Credential& c) {
  auto salt = common::hexDecode(c.salt);
  auto key = common::hexDecode(c.hash);
  if (!salt || !key || salt->size() != kSaltBytes || key->size() != kKeyBytes) {
    // The key may have decoded properly even though the salt did not.
    if (key) wipe(*key);
    return std::nullopt;
  }
  RawCredential raw;
  raw.salt = std::move(*salt);
  raw.key = std::move(*key);
  return raw;
}

bool hasUpperCaseLetter(std::string_view s) {
  while (!s.empty()) {
    common::Rune r = common::decodeRune(s);
    if (r.cp >= 0 && u_isupper(r.cp)) return true;
    s.remove_prefix(r.len);
  }
  return false;
}

}  // namespace

std::string pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations,
                             size_t keyBytes) {
  std::string key(keyBytes, '\0');
  // The lengths are narrowed to int; verifyWith and deriveCredential hold passwords to
  // kMaxPasswordBytes before they get here.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    wipe(key);
    throw common::Error(kKeyDerivationFailed);
  }
  return key;
}

std::string pbkdf2Key(std::string_view password, std::string_view salt) {
  return pbkdf2HmacSha256(password, salt, kPBKDF2Iterations, kKeyBytes);
}

bool verifyWith(const Credential& credential, std::string_view password, const DeriveKey& derive) {
  auto raw = decodeRaw(credential);
  // Refused before the costly derivation, so an overlong password costs no iterations.
  if (!raw || password.size() > kMaxPasswordBytes) return false;
  std::string key = derive ? derive(password, raw->salt) : pbkdf2Key(password, raw->salt);
  // A replaced derivation may return another length, so the size is tested before CRYPTO_memcmp
  // reads kKeyBytes from both sides. Its running time does not depend on where the keys differ.
  const bool equal = key.size() == kKeyBytes && CRYPTO_memcmp(key.data(), raw->key.data(), kKeyBytes) == 0;
  wipe(key);
  return equal;
}

bool Credential::verify(std::string_view password) const { return verifyWith(*this, password, nullptr); }

bool validPassword(std::string_view password) {
  return common::validUTF8(password) && common::codePointCount(password) >= kMinPasswordChars &&
         password.size() <= kMaxPasswordBytes && hasUpperCaseLetter(password);
}

Credential credential(std::string_view name, std::string_view password, const DeriveKey& derive) {
  if (!validPassword(password)) throw common::Error(kInvalidCredential);
  // The minimum is in bytes here, but eight code points take at least eight bytes, so a password
  // that passed the rules always meets it.
  return deriveCredential(name, password, kMinPasswordChars, false, derive);
}

Credential deriveCredential(std::string_view name, std::string_view password, size_t minBytes,
                            bool mustChange, const DeriveKey& derive) {
  if (!common::matchesIdPattern(name) || password.size() < minBytes || password.size() > kMaxPasswordBytes) {
    throw common::Error(kInvalidCredential);
  }
  const std::string salt = common::randomBytes(kSaltBytes);
  std::string key = derive ? derive(password, salt) : pbkdf2Key(password, salt);
  Credential c;
  c.must_change = mustChange;
  c.username = std::string(name);
  c.salt = common::hexEncode(salt);
  c.hash = common::hexEncode(key);
  wipe(key);
  return c;
}

bool validStoredCredential(const Credential& c) {
  return c.schema == 1 && common::matchesIdPattern(c.username) && decodeRaw(c).has_value();
}

std::string randomToken() { return common::hexEncode(common::randomBytes(32)); }

// No salt or iterations are needed: a token from randomToken holds 32 random bytes and cannot be
// guessed like a password.
std::string digest(std::string_view token) { return common::sha256Hex(token); }

}  // namespace web
