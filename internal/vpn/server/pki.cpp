#include "vpn/server/pki.h"

#include "vpn/codes.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>

#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/strings.h"

namespace vpn {

void OpensslFree::operator()(X509* p) const { X509_free(p); }
void OpensslFree::operator()(X509_CRL* p) const { X509_CRL_free(p); }
void OpensslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpensslFree::operator()(BIGNUM* p) const { BN_free(p); }

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

template <class T, void (*F)(T*)> struct FreeWith {
  void operator()(T* p) const { F(p); }
};
using ASN1IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeWith<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ASN1TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME, ASN1_TIME_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, FreeWith<X509_NAME, X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION, X509_EXTENSION_free>>;
using X509RevokedPtr = std::unique_ptr<X509_REVOKED, FreeWith<X509_REVOKED, X509_REVOKED_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX, X509_STORE_CTX_free>>;
using PKCS8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

[[noreturn]] void fail(const char* code) {
  ERR_clear_error();
  throw common::Error(code);
}

// The library's own reason for the last failure, as "<what>: <reason>". It
// never carries key material.
[[noreturn]] void opensslFail(const std::string& what) {
  unsigned long e = ERR_peek_last_error();
  std::string text = what;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text += ": ";
    text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  ERR_clear_error();
  throw common::Error(text);
}

// ---- times, in whole seconds since 1970 (UTC) ----

std::int64_t toSeconds(common::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

common::SysTime fromSeconds(std::int64_t s) {
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000;
  if (s > kLimit || s < -kLimit) fail(kServerPKIInvalid);
  return common::SysTime(std::chrono::seconds(s));
}

// The same date and time `years` calendar years later; 29 February becomes
// 1 March when the target year has none.
std::int64_t addYears(std::int64_t s, int years) {
  std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) fail(kServerPKIInvalid);
  tm.tm_year += years;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::optional<std::int64_t> asn1Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(::timegm(&tm));
}

ASN1TimePtr asn1Time(std::int64_t s) {
  ASN1TimePtr t(ASN1_TIME_set(nullptr, static_cast<std::time_t>(s)));
  if (!t) opensslFail("certificate time");
  return t;
}

// ---- PEM and DER ----

struct PemBlock {
  std::string label;
  std::string der;
};

// The first PEM block of the text, whatever its label.
std::optional<PemBlock> firstPEMBlock(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) opensslFail("pem buffer");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::optional<PemBlock> out;
  if (ok == 1) {
    out = PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  ERR_clear_error();
  return out;
}

// Parses DER with a d2i function and requires it to use every byte.
template <class T, class D2I> T* parseWholeDER(const std::string& der, D2I d2i) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  T* out = d2i(nullptr, &p, static_cast<long>(der.size()));
  if (out != nullptr && p != end) {
    // Trailing bytes after the structure.
    return nullptr;
  }
  return out;
}

template <class T> std::string pemOf(int (*write)(BIO*, const T*), const T* x, const char* what) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), x) != 1) opensslFail(what);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string certificatePEM(const X509* x) { return pemOf(PEM_write_bio_X509, x, "encode certificate"); }
std::string crlPEM(const X509_CRL* crl) {
  return pemOf(PEM_write_bio_X509_CRL, crl, "encode revocation list");
}

X509CRLPtr parsePEMCRL(std::string_view text) {
  auto block = firstPEMBlock(text);
  if (!block) return nullptr;
  X509CRLPtr crl(parseWholeDER<X509_CRL>(block->der, d2i_X509_CRL));
  ERR_clear_error();
  return crl;
}

// ---- keys and serials ----

EVPKeyPtr newECKey() {
  EVPKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) opensslFail("generate key");
  return key;
}

// The signature hash that goes with the key's curve.
const EVP_MD* digestFor(const EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  if (bits <= 256) return EVP_sha256();
  if (bits <= 384) return EVP_sha384();
  return EVP_sha512();
}

// Base-16 text of a number greater than zero ("+" allowed, as in the
// stored serials of other writers); nothing otherwise.
BignumPtr parsePositiveHex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 1024) return nullptr;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return nullptr;
  }
  std::string digits(text);
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, digits.c_str()) != static_cast<int>(digits.size())) {
    BN_free(raw);
    ERR_clear_error();
    return nullptr;
  }
  BignumPtr bn(raw);
  if (BN_is_zero(bn.get()) || BN_is_negative(bn.get())) return nullptr;
  return bn;
}

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string bignumHex(const BIGNUM* bn) {
  char* raw = BN_bn2hex(bn);
  if (raw == nullptr) opensslFail("serial text");
  std::string text(raw);
  OPENSSL_free(raw);
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  std::size_t nonZero = text.find_first_not_of('0');
  text = nonZero == std::string::npos ? "0" : text.substr(nonZero);
  return sign + common::toLowerASCII(text);
}

std::optional<std::string> serialHex(const ASN1_INTEGER* serial) {
  if (serial == nullptr) return std::nullopt;
  BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) {
    ERR_clear_error();
    return std::nullopt;
  }
  return bignumHex(bn.get());
}

// ---- certificates ----

struct CertProfile {
  std::string commonName;
  bool ca;
  const char* keyUsage;
  const char* extendedKeyUsage;  // nullptr: none
  int years;
};

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) opensslFail("certificate extension");
}

// A version 3 certificate for `subjectKey` by the profile, valid from an
// hour before now. Without an issuer it is self-signed.
X509Ptr makeCertificate(const CertProfile& profile, EVP_PKEY* subjectKey, const BIGNUM* serial,
                        std::int64_t now, const X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) opensslFail("create certificate");

  ASN1IntegerPtr sn(BN_to_ASN1_INTEGER(serial, nullptr));
  if (!sn || X509_set_serialNumber(cert.get(), sn.get()) != 1) opensslFail("certificate serial");

  X509NamePtr subject(X509_NAME_new());
  if (!subject ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(profile.commonName.c_str()),
                                 static_cast<int>(profile.commonName.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject.get()) !=
          1) {
    opensslFail("certificate name");
  }

  auto notBefore = asn1Time(now - 3600);
  auto notAfter = asn1Time(addYears(now, profile.years));
  if (X509_set1_notBefore(cert.get(), notBefore.get()) != 1 ||
      X509_set1_notAfter(cert.get(), notAfter.get()) != 1 || X509_set_pubkey(cert.get(), subjectKey) != 1) {
    opensslFail("create certificate");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? const_cast<X509*>(issuer) : cert.get(), cert.get(), nullptr,
                 nullptr, 0);
  addExtension(cert.get(), &ctx, NID_basic_constraints,
               profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert.get(), &ctx, NID_key_usage, profile.keyUsage);
  if (profile.extendedKeyUsage != nullptr) {
    addExtension(cert.get(), &ctx, NID_ext_key_usage, profile.extendedKeyUsage);
  }
  // Key identifiers let verifiers pick the issuer without guessing.
  if (issuer == nullptr) {
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
  }

  if (X509_sign(cert.get(), issuerKey, digestFor(issuerKey)) <= 0) opensslFail("sign certificate");
  return cert;
}

std::optional<std::int64_t> notBeforeOf(const X509* cert) { return asn1Seconds(X509_get0_notBefore(cert)); }
std::optional<std::int64_t> notAfterOf(const X509* cert) { return asn1Seconds(X509_get0_notAfter(cert)); }

bool isCA(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0;
}

// The authority certificate and its key, or VPN_SERVER_PKI_INVALID.
struct Authority {
  X509Ptr cert;
  EVPKeyPtr key;
};

Authority loadAuthority(const OpenVpnPki& pki) {
  Authority a;
  try {
    a.cert = parsePEMCertificate(pki.caCert);
    a.key = parsePKCS8ECKey(pki.caKey);
  } catch (const common::Error&) {
    fail(kServerPKIInvalid);
  }
  // A key of another authority would sign what nobody can verify.
  if (!publicKeysEqual(a.key.get(), X509_get0_pubkey(a.cert.get()))) fail(kServerPKIInvalid);
  return a;
}

// Path validation of a server certificate under the one trusted authority.
bool verifiesAsServer(X509* ca, X509* server, std::int64_t now) {
  X509StorePtr store(X509_STORE_new());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  bool ok = store && ctx && X509_STORE_add_cert(store.get(), ca) == 1 &&
            X509_STORE_CTX_init(ctx.get(), store.get(), server, nullptr) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, static_cast<std::time_t>(now));
    ok = X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) == 1 &&
         X509_verify_cert(ctx.get()) == 1;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace

// ---- exported helpers ----

X509Ptr parsePEMCertificate(std::string_view text) {
  auto block = firstPEMBlock(text);
  if (!block) fail(kServerPKIInvalid);
  X509Ptr cert(parseWholeDER<X509>(block->der, d2i_X509));
  if (!cert) opensslFail("x509: malformed certificate");
  return cert;
}

EVPKeyPtr parsePKCS8ECKey(std::string_view text) {
  auto block = firstPEMBlock(text);
  if (!block) fail(kServerPKIInvalid);
  PKCS8Ptr info(parseWholeDER<PKCS8_PRIV_KEY_INFO>(block->der, d2i_PKCS8_PRIV_KEY_INFO));
  common::wipe(block->der);
  if (!info) opensslFail("x509: malformed PKCS#8 private key");
  EVPKeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) opensslFail("x509: malformed PKCS#8 private key");
  if (!EVP_PKEY_is_a(key.get(), "EC")) fail(kServerPKIInvalid);
  // Named NIST curves only, as ECDSA verifiers expect.
  char group[64] = {};
  size_t groupLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) !=
      1) {
    fail(kServerPKIInvalid);
  }
  std::string_view name(group, groupLen);
  if (name != "prime256v1" && name != "secp224r1" && name != "secp384r1" && name != "secp521r1") {
    fail(kServerPKIInvalid);
  }
  return key;
}

bool publicKeysEqual(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a == nullptr || b == nullptr) return false;
  auto der = [](const EVP_PKEY* k) -> std::optional<std::string> {
    unsigned char* out = nullptr;
    int len = i2d_PUBKEY(k, &out);
    if (len <= 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return bytes;
  };
  auto da = der(a);
  auto db = der(b);
  return da && db && *da == *db;
}

BignumPtr certificateSerial() {
  unsigned char bytes[16];
  while (true) {
    common::randomFill(bytes);
    BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!bn) opensslFail("serial");
    if (!BN_is_zero(bn.get())) return bn;
  }
}

std::string encodeECKey(const EVP_PKEY* key) {
  // Secure memory is cleared when it is freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    opensslFail("encode key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

common::SysTime certificateNotAfter(const X509* cert) {
  auto s = notAfterOf(cert);
  if (!s) fail(kServerPKIInvalid);
  return fromSeconds(*s);
}

std::string certificateSerialHex(const X509* cert) {
  auto hex = serialHex(X509_get0_serialNumber(cert));
  if (!hex) fail(kServerPKIInvalid);
  return *hex;
}

// ---- the authority's operations ----

OpenVpnPki generateOpenVPNPKI(common::SysTime nowTime, std::string_view serverName) {
  const std::int64_t now = toSeconds(nowTime);
  const std::string name(serverName);

  auto caKey = newECKey();
  auto caSerial = certificateSerial();
  CertProfile caProfile{"Brenix VPN " + name + " CA", true, "critical,digitalSignature,keyCertSign,cRLSign",
                        nullptr, kCAYears};
  auto ca = makeCertificate(caProfile, caKey.get(), caSerial.get(), now, nullptr, caKey.get());

  auto serverKey = newECKey();
  auto serverSerial = certificateSerial();
  CertProfile serverProfile{name, false, "critical,digitalSignature", "serverAuth", kServerCertYears};
  auto server =
      makeCertificate(serverProfile, serverKey.get(), serverSerial.get(), now, ca.get(), caKey.get());

  OpenVpnPki out;
  out.caKey = encodeECKey(caKey.get());
  out.serverKey = encodeECKey(serverKey.get());
  out.caCert = certificatePEM(ca.get());
  out.serverCert = certificatePEM(server.get());
  return out;
}

OpenVpnClientCert issueOpenVPNClient(common::SysTime nowTime, std::string_view clientName,
                                     const OpenVpnPki& pki) {
  const std::int64_t now = toSeconds(nowTime);
  Authority ca = loadAuthority(pki);

  auto key = newECKey();
  auto serial = certificateSerial();

  const std::int64_t end = addYears(now, kClientCertYears);
  auto caNotBefore = notBeforeOf(ca.cert.get());
  auto caNotAfter = notAfterOf(ca.cert.get());
  if (!caNotBefore || !caNotAfter || !(*caNotAfter > end) || now < *caNotBefore || !(now < *caNotAfter)) {
    fail(kServerPKIInvalid);
  }

  CertProfile profile{std::string(clientName), false, "critical,digitalSignature", "clientAuth",
                      kClientCertYears};
  auto cert = makeCertificate(profile, key.get(), serial.get(), now, ca.cert.get(), ca.key.get());

  OpenVpnClientCert out;
  out.key = encodeECKey(key.get());
  out.cert = certificatePEM(cert.get());
  out.notAfter = fromSeconds(end);
  return out;
}

std::string createOpenVPNCRL(common::SysTime nowTime, const std::vector<std::string>& serials,
                             const OpenVpnPki& pki) {
  const std::int64_t now = toSeconds(nowTime);
  Authority ca = loadAuthority(pki);

  std::vector<BignumPtr> numbers;
  numbers.reserve(serials.size());
  for (const auto& text : serials) {
    auto bn = parsePositiveHex(text);
    if (!bn) fail(kStateInvalid);
    numbers.push_back(std::move(bn));
  }

  X509CRLPtr crl(X509_CRL_new());
  auto thisUpdate = asn1Time(now);
  auto nextUpdate = asn1Time(addYears(now, 1));
  if (!crl || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()) != 1) {
    opensslFail("create revocation list");
  }
  for (const auto& bn : numbers) {
    X509RevokedPtr entry(X509_REVOKED_new());
    ASN1IntegerPtr sn(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!entry || !sn || X509_REVOKED_set_serialNumber(entry.get(), sn.get()) != 1 ||
        X509_REVOKED_set_revocationDate(entry.get(), thisUpdate.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry.get()) != 1) {
      opensslFail("revocation entry");
    }
    entry.release();  // owned by the list now
  }

  ASN1IntegerPtr number(ASN1_INTEGER_new());
  if (!number || ASN1_INTEGER_set_int64(number.get(), now) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) != 1) {
    opensslFail("revocation list number");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert.get(), nullptr, nullptr, crl.get(), 0);
  X509ExtPtr akid(X509V3_EXT_nconf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid"));
  if (!akid || X509_CRL_add_ext(crl.get(), akid.get(), -1) != 1) {
    opensslFail("revocation list extension");
  }

  if (X509_CRL_sign(crl.get(), ca.key.get(), digestFor(ca.key.get())) <= 0) fail(kServerPKIInvalid);
  return crlPEM(crl.get());
}

bool openVPNCRLMatches(std::string_view stored, std::string_view caCertPEM,
                       const std::vector<std::string>& serials, common::SysTime nowTime) {
  const std::int64_t now = toSeconds(nowTime);
  X509CRLPtr crl = parsePEMCRL(stored);
  if (!crl) return false;

  // Renewed a day before it runs out. The next update is a whole second,
  // so comparing against whole seconds of now gives the exact answer.
  auto next = asn1Seconds(X509_CRL_get0_nextUpdate(crl.get()));
  if (!next || *next <= now + 24 * 3600) return false;

  X509Ptr ca;
  try {
    ca = parsePEMCertificate(caCertPEM);
  } catch (const common::Error&) {
    return false;
  }
  EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
  bool signedByCA = caKey != nullptr && isCA(ca.get()) && (X509_get_key_usage(ca.get()) & KU_CRL_SIGN) != 0 &&
                    X509_CRL_verify(crl.get(), caKey) == 1;
  ERR_clear_error();
  if (!signedByCA) return false;

  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  int entries = revoked == nullptr ? 0 : sk_X509_REVOKED_num(revoked);
  if (static_cast<std::size_t>(entries) != serials.size()) return false;

  std::set<std::string> wanted;
  for (const auto& text : serials) {
    auto bn = parsePositiveHex(text);
    if (!bn) return false;
    wanted.insert(bignumHex(bn.get()));
  }
  for (int i = 0; i < entries; ++i) {
    auto hex = serialHex(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)));
    if (!hex || wanted.count(*hex) == 0) return false;
  }
  return true;
}

void validateOpenVPNPKI(common::SysTime nowTime, const OpenVpnPki& pki) {
  const std::int64_t now = toSeconds(nowTime);
  X509Ptr ca;
  X509Ptr server;
  EVPKeyPtr caKey;
  EVPKeyPtr serverKey;
  try {
    ca = parsePEMCertificate(pki.caCert);
    EVP_PKEY* caPublic = X509_get0_pubkey(ca.get());
    bool selfSigned = caPublic != nullptr && X509_verify(ca.get(), caPublic) == 1;
    ERR_clear_error();
    if (!isCA(ca.get()) || !selfSigned) fail(kServerPKIInvalid);

    server = parsePEMCertificate(pki.serverCert);
    caKey = parsePKCS8ECKey(pki.caKey);
    if (!publicKeysEqual(caKey.get(), caPublic)) fail(kServerPKIInvalid);
    serverKey = parsePKCS8ECKey(pki.serverKey);
    if (!publicKeysEqual(serverKey.get(), X509_get0_pubkey(server.get()))) fail(kServerPKIInvalid);
  } catch (const common::Error&) {
    fail(kServerPKIInvalid);
  }
  if (!verifiesAsServer(ca.get(), server.get(), now)) fail(kServerPKIInvalid);
}

}  // namespace vpn
