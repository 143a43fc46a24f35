// The certificate authority of one OpenVPN server: ECDSA P-256 keys, the
// authority, server and client certificates, the revocation list and the
// checks of a stored key set. Everything works on PEM texts in memory with
// the current time passed in; nothing here reads or writes files.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.h"

namespace vpn {

struct OpensslFree {
  void operator()(X509* p) const;
  void operator()(X509_CRL* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(BIGNUM* p) const;
};
using X509Ptr = std::unique_ptr<X509, OpensslFree>;
using X509CRLPtr = std::unique_ptr<X509_CRL, OpensslFree>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslFree>;

// The key set of one server, as stored in ca.crt, ca.key, server.crt and
// server.key of its secrets directory.
struct OpenVpnPki {
  std::string caCert;
  std::string caKey;
  std::string serverCert;
  std::string serverKey;
};

// A newly issued client certificate and key (PEM) and its end of validity.
struct OpenVpnClientCert {
  std::string cert;
  std::string key;
  common::SysTime notAfter{};
};

inline constexpr int kCAYears = 100;
inline constexpr int kServerCertYears = 50;
inline constexpr int kClientCertYears = 10;

// A new authority (CN "Brenix VPN <server> CA") and server certificate (CN
// <server>) with their keys. Errors of the random source, key encoding and
// certificate creation come back unchanged.
OpenVpnPki generateOpenVPNPKI(common::SysTime now, std::string_view serverName);

// A client certificate (CN <client>) signed by the authority of the key set;
// only caCert and caKey are used. VPN_SERVER_PKI_INVALID when they do not
// parse or belong together, or when the authority is not valid from now to
// the end of the new certificate.
OpenVpnClientCert issueOpenVPNClient(common::SysTime now, std::string_view clientName, const OpenVpnPki& pki);

// A revocation list of the serials (hexadecimal texts, in order) signed by
// the authority. VPN_STATE_INVALID for a serial that is not a positive
// hexadecimal number; VPN_SERVER_PKI_INVALID for an unusable authority.
std::string createOpenVPNCRL(common::SysTime now, const std::vector<std::string>& serials,
                             const OpenVpnPki& pki);

// True when the stored list can stay: it parses, its next update is more
// than a day away, the authority signed it, and it revokes exactly the
// serials given (in any order and spelling).
bool openVPNCRLMatches(std::string_view stored, std::string_view caCertPEM,
                       const std::vector<std::string>& serials, common::SysTime now);

// VPN_SERVER_PKI_INVALID unless the four texts form a working key set at
// the given time.
void validateOpenVPNPKI(common::SysTime now, const OpenVpnPki& pki);

// The first PEM block of the text (any label) as an X.509 certificate.
// VPN_SERVER_PKI_INVALID without a block; the parser's error otherwise.
X509Ptr parsePEMCertificate(std::string_view text);
// The ECDSA private key in the first PEM block (PKCS#8 DER).
// VPN_SERVER_PKI_INVALID without a block or for another key type; the
// parser's error otherwise.
EVPKeyPtr parsePKCS8ECKey(std::string_view text);
// Both public keys encode to the same SubjectPublicKeyInfo DER.
bool publicKeysEqual(const EVP_PKEY* a, const EVP_PKEY* b);
// A random serial in 1 .. 2^128-1 (zero is no valid serial).
BignumPtr certificateSerial();
// The key as a PKCS#8 "PRIVATE KEY" PEM block without headers.
std::string encodeECKey(const EVP_PKEY* key);

// A certificate's end of validity (VPN_SERVER_PKI_INVALID when it lies
// outside the years the clock can hold).
common::SysTime certificateNotAfter(const X509* cert);
// A certificate's serial as lower-case hexadecimal without leading zeros.
std::string certificateSerialHex(const X509* cert);

}  // namespace vpn
