#include "web/setup.h"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "common/interface_addresses.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/random.h"
#include "common/remove_on_exit.h"
#include "common/secret.h"
#include "statefile/statefile.h"
#include "web/credentials.h"
#include "web/state_lock.h"
#include "web/store.h"

namespace web {

namespace {

constexpr size_t kInitialPasswordLetters = 20;

template <class T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
void bioFree(BIO* b) { BIO_free_all(b); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, bioFree>>;

void check(int ok, const char* code) {
  if (ok != 1) throw common::Error(code);
}

// A serial of 0 is no valid serial number: draw from 1 to 2^128 - 1.
BNPtr randomSerial() {
  std::string bytes;
  do {
    bytes = common::randomBytes(16);
  } while (bytes.find_first_not_of('\0') == std::string::npos);
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                     nullptr));
  if (!bn) throw common::Error(kCertificateFailed);
  return bn;
}

// The same instant a calendar year later (29 February moves to 1 March).
time_t oneYearLater(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += 1;
  return timegm(&tm);
}

std::vector<std::string> listedAddresses() {
  std::vector<std::string> out;
  for (const auto& entry : common::listInterfaceAddresses()) {
    if (entry.prefix) out.push_back(entry.prefix->toString());
  }
  return out;
}

// "DNS:localhost,IP:127.0.0.1,..." from parsed addresses only.
std::string subjectAltNames(const std::vector<std::string>& listed) {
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& text : listed) {
    const auto prefix = common::Prefix::parse(text);
    if (!prefix) continue;
    const common::Addr addr = prefix->addr();
    if (addr.isLoopback() || addr.isLinkLocalUnicast()) continue;
    names += ",IP:" + addr.toString();
  }
  return names;
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) throw common::Error(kCertificateFailed);
}

X509Ptr selfSignedCertificate(EVP_PKEY* key, time_t now, const std::vector<std::string>& listed) {
  X509Ptr cert(X509_new());
  if (!cert) throw common::Error(kCertificateFailed);
  check(X509_set_version(cert.get(), X509_VERSION_3), kCertificateFailed);
  BNPtr serial = randomSerial();
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    throw common::Error(kCertificateFailed);
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kCertificateName), -1, -1, 0),
        kCertificateFailed);
  check(X509_set_issuer_name(cert.get(), name), kCertificateFailed);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), oneYearLater(now))) {
    throw common::Error(kCertificateFailed);
  }
  check(X509_set_pubkey(cert.get(), key), kCertificateFailed);
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_subject_alt_name, subjectAltNames(listed));
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw common::Error(kCertificateFailed);
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string privateKeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw common::Error(kKeyEncodingFailed);
  }
  return bioText(bio.get());
}

std::string certificatePEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw common::Error(kCertificateFailed);
  return bioText(bio.get());
}

void removeTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

std::string initialPassword() {
  std::string out;
  while (out.size() < kInitialPasswordLetters) {
    for (unsigned char b : common::randomBytes(kInitialPasswordLetters)) {
      // 234 = 9 * 26: the bytes above would favour the first letters.
      if (b < 234 && out.size() < kInitialPasswordLetters) out.push_back(static_cast<char>('a' + b % 26));
    }
  }
  return out;
}

std::string Initialize(const std::string& stateDir, const std::string& username,
                       const SetupOptions& options) {
  struct stat st {};
  if (::lstat(stateDir.c_str(), &st) == 0 || errno != ENOENT) throw common::Error(kStateExists);
  if (::mkdir(stateDir.c_str(), 0700) != 0) common::throwSystem("mkdir", stateDir);
  // Removes the new directory unless setup got to its end.
  common::RemoveOnExit cleanup(stateDir, removeTree);

  const std::string password = initialPassword();
  const Credential admin = deriveCredential(username, password, kMinInitialPasswordBytes, true);
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw common::Error(kKeyGenerationFailed);
  const auto now =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          (options.now ? options.now : common::systemNow)()));
  const std::vector<std::string> listed =
      options.interfaceAddresses ? options.interfaceAddresses() : listedAddresses();
  X509Ptr cert = selfSignedCertificate(key.get(), now, listed);
  std::string keyPEM = privateKeyPEM(key.get());
  const std::string certPEM = certificatePEM(cert.get());

  try {
    statefile::Bytes(common::joinPath({stateDir, "server.key"}), keyPEM, 0600);
  } catch (...) {
    common::wipe(keyPEM);
    throw;
  }
  common::wipe(keyPEM);
  statefile::Bytes(common::joinPath({stateDir, "server.crt"}), certPEM, 0644);
  statefile::Write(common::joinPath({stateDir, "admin.json"}), admin);
  cleanup.keep();
  return password;
}

std::string ResetInitialPassword(const std::string& stateDir) {
  const StateDirLock lock = StateDirLock::tryTake(stateDir);
  const std::string path = common::joinPath({stateDir, "admin.json"});
  Credential current;
  statefile::Read(path, current);
  if (current.schema != 1 || current.username != "admin") throw common::Error(kInvalidState);
  const std::string password = initialPassword();
  statefile::Write(path, deriveCredential("admin", password, kMinInitialPasswordBytes, true));
  return password;
}

}  // namespace web
