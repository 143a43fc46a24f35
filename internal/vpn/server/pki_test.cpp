#include "vpn/server/pki.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "common/error.h"
#include "common/strings.h"
#include "support/tempdir.h"

using testing::HasSubstr;
using testing::Not;

namespace vpn {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

common::SysTime at(const char* rfc3339) {
  auto t = common::parseRFC3339(rfc3339);
  if (!t) throw std::runtime_error(std::string("bad time ") + rfc3339);
  return *t;
}

std::string expectCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.text();
  }
  return "(no error)";
}

std::string timeText(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return common::formatRFC3339(common::SysTime(seconds(::timegm(&tm))));
}

std::string subjectCN(const X509* cert, bool issuer = false) {
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
  char buf[256] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buf, sizeof buf);
  EXPECT_EQ(X509_NAME_entry_count(name), 1) << "only the common name";
  return buf;
}

// A fixed key set made on a leap day, shared by the tests that only read it.
const OpenVpnPki& leapDayPKI() {
  static const OpenVpnPki pki = generateOpenVPNPKI(at("2024-02-29T12:00:00.75Z"), "office");
  return pki;
}

TEST(OpenVPNPKI, ProfilesLifetimesAndLeapDay) {
  const auto& pki = leapDayPKI();
  auto ca = parsePEMCertificate(pki.caCert);
  auto server = parsePEMCertificate(pki.serverCert);

  EXPECT_EQ(subjectCN(ca.get()), "Brenix VPN office CA");
  EXPECT_EQ(subjectCN(ca.get(), true), "Brenix VPN office CA");
  EXPECT_EQ(subjectCN(server.get()), "office");
  EXPECT_EQ(subjectCN(server.get(), true), "Brenix VPN office CA");
  EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_version(server.get()), X509_VERSION_3);

  // One hour before the creation second; whole calendar years after it.
  EXPECT_EQ(timeText(X509_get0_notBefore(ca.get())), "2024-02-29T11:00:00Z");
  EXPECT_EQ(timeText(X509_get0_notBefore(server.get())), "2024-02-29T11:00:00Z");
  EXPECT_EQ(common::formatRFC3339(certificateNotAfter(ca.get())), "2124-02-29T12:00:00Z");
  EXPECT_EQ(common::formatRFC3339(certificateNotAfter(server.get())), "2074-03-01T12:00:00Z");

  auto client = issueOpenVPNClient(at("2024-02-29T12:30:00Z"), "laptop", pki);
  EXPECT_EQ(common::formatRFC3339(client.notAfter), "2034-03-01T12:30:00Z");
  auto clientCert = parsePEMCertificate(client.cert);
  EXPECT_EQ(subjectCN(clientCert.get()), "laptop");
  EXPECT_EQ(subjectCN(clientCert.get(), true), "Brenix VPN office CA");
  EXPECT_EQ(timeText(X509_get0_notBefore(clientCert.get())), "2024-02-29T11:30:00Z");
  EXPECT_EQ(certificateNotAfter(clientCert.get()), client.notAfter);
  EXPECT_TRUE(publicKeysEqual(parsePKCS8ECKey(client.key).get(), X509_get0_pubkey(clientCert.get())));

  // Keys are bare PKCS#8 blocks; serials are positive, distinct, lower-case.
  for (const std::string* key : {&pki.caKey, &pki.serverKey, static_cast<const std::string*>(&client.key)}) {
    EXPECT_TRUE(key->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *key;
    EXPECT_THAT(*key, Not(HasSubstr("Proc-Type")));
  }
  std::vector<std::string> serials = {certificateSerialHex(ca.get()), certificateSerialHex(server.get()),
                                      certificateSerialHex(clientCert.get())};
  for (const auto& s : serials) {
    EXPECT_NE(s, "0");
    EXPECT_NE(s.front(), '0') << s;
    EXPECT_LE(s.size(), 32u) << s;
    EXPECT_EQ(s, common::toLowerASCII(s));
  }
  EXPECT_NE(serials[0], serials[1]);
  EXPECT_NE(serials[1], serials[2]);

  EXPECT_NO_THROW(validateOpenVPNPKI(at("2024-02-29T12:00:00Z"), pki));
}

TEST(OpenVPNPKI, ValidationRefusesBrokenKeySets) {
  const auto& pki = leapDayPKI();
  const auto other = generateOpenVPNPKI(at("2024-02-29T12:00:00Z"), "other");
  const auto client = issueOpenVPNClient(at("2024-02-29T12:00:00Z"), "laptop", pki);
  auto edKey = EVPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(edKey);
  const auto now = at("2024-03-01T00:00:00Z");

  struct Case {
    const char* what;
    OpenVpnPki set;
    common::SysTime when;
  };
  auto with = [&](auto change) {
    OpenVpnPki p = pki;
    change(p);
    return p;
  };
  std::vector<Case> cases = {
      {"server key of another certificate", with([&](auto& p) { p.serverKey = client.key; }), now},
      {"authority key of another authority", with([&](auto& p) { p.caKey = other.caKey; }), now},
      {"server certificate of another authority",
       with([&](auto& p) { p.serverCert = other.serverCert, p.serverKey = other.serverKey; }), now},
      {"authority that is no CA", with([&](auto& p) { p.caCert = pki.serverCert, p.caKey = pki.serverKey; }),
       now},
      {"client certificate as the server's",
       with([&](auto& p) { p.serverCert = client.cert, p.serverKey = client.key; }), now},
      {"key of another type", with([&](auto& p) { p.serverKey = encodeECKey(edKey.get()); }), now},
      {"no PEM block", with([&](auto& p) { p.caCert = "not a certificate\n"; }), now},
      {"damaged certificate", with([&](auto& p) {
         p.serverCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       }),
       now},
      {"before not-before", pki, at("2024-02-29T10:59:59Z")},
      {"after the server certificate's end", pki, at("2074-03-01T12:00:01Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(expectCode([&] { validateOpenVPNPKI(c.when, c.set); }), "VPN_SERVER_PKI_INVALID");
  }
  EXPECT_NO_THROW(validateOpenVPNPKI(at("2024-02-29T11:00:00Z"), pki));
  EXPECT_NO_THROW(validateOpenVPNPKI(at("2074-03-01T11:59:59Z"), pki));
}

TEST(OpenVPNPKI, ParsersReportTheirFailures) {
  EXPECT_EQ(expectCode([] { parsePEMCertificate(""); }), "VPN_SERVER_PKI_INVALID");
  EXPECT_EQ(expectCode([] { parsePKCS8ECKey("junk"); }), "VPN_SERVER_PKI_INVALID");
  // A block that is there but does not parse is the parser's own error.
  auto bad = expectCode([] { parsePEMCertificate("-----BEGIN X-----\nAAAA\n-----END X-----\n"); });
  EXPECT_THAT(bad, HasSubstr("malformed certificate"));
  bad = expectCode([] { parsePKCS8ECKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); });
  EXPECT_THAT(bad, HasSubstr("malformed PKCS#8"));
  // Text before the first block is skipped; any label is accepted.
  const auto& pki = leapDayPKI();
  EXPECT_NO_THROW(parsePEMCertificate("leading text\n" + pki.caCert));
  EXPECT_FALSE(publicKeysEqual(nullptr, parsePKCS8ECKey(pki.caKey).get()));
}

TEST(OpenVPNPKI, ClientIssueNeedsAnAuthorityValidForTheWholeLife) {
  // Made 91 years ago: 9 years left, too few for a 10-year client.
  const auto old = generateOpenVPNPKI(at("1935-06-01T00:00:00Z"), "old");
  EXPECT_EQ(expectCode([&] { issueOpenVPNClient(at("2026-06-01T00:00:00Z"), "c", old); }),
            "VPN_SERVER_PKI_INVALID");
  // Exactly 10 years left is not strictly later either.
  const auto edge = generateOpenVPNPKI(at("1990-06-01T00:00:00Z"), "edge");
  EXPECT_EQ(expectCode([&] { issueOpenVPNClient(at("2080-06-01T00:00:00Z"), "c", edge); }),
            "VPN_SERVER_PKI_INVALID");
  EXPECT_NO_THROW(issueOpenVPNClient(at("2080-05-31T23:59:59Z"), "c", edge));
  // Not valid yet.
  const auto& pki = leapDayPKI();
  EXPECT_EQ(expectCode([&] { issueOpenVPNClient(at("2024-02-29T10:00:00Z"), "c", pki); }),
            "VPN_SERVER_PKI_INVALID");
  // A key that is not the authority's signs nothing.
  OpenVpnPki mixed = pki;
  mixed.caKey = generateOpenVPNPKI(at("2024-02-29T12:00:00Z"), "x").caKey;
  EXPECT_EQ(expectCode([&] { issueOpenVPNClient(at("2024-03-01T00:00:00Z"), "c", mixed); }),
            "VPN_SERVER_PKI_INVALID");
  OpenVpnPki broken = pki;
  broken.caKey = "nothing";
  EXPECT_EQ(expectCode([&] { issueOpenVPNClient(at("2024-03-01T00:00:00Z"), "c", broken); }),
            "VPN_SERVER_PKI_INVALID");
}

TEST(OpenVPNPKI, RevocationListMatching) {
  const auto& pki = leapDayPKI();
  const auto other = generateOpenVPNPKI(at("2024-02-29T12:00:00Z"), "other");
  const auto made = at("2025-01-10T08:00:00Z");
  const std::string list = createOpenVPNCRL(made, {"1f", "a0b1", "3"}, pki);
  EXPECT_TRUE(list.starts_with("-----BEGIN X509 CRL-----\n")) << list;

  const auto soon = at("2025-06-01T00:00:00Z");
  struct Case {
    const char* what;
    std::string stored;
    std::string caCert;
    std::vector<std::string> serials;
    common::SysTime now;
    bool match;
  };
  std::vector<Case> cases = {
      {"same serials", list, pki.caCert, {"1f", "a0b1", "3"}, soon, true},
      {"another order", list, pki.caCert, {"3", "1f", "a0b1"}, soon, true},
      {"upper case and leading zeros", list, pki.caCert, {"001F", "A0B1", "03"}, soon, true},
      {"one serial more", list, pki.caCert, {"1f", "a0b1", "3", "4"}, soon, false},
      {"one serial less", list, pki.caCert, {"1f", "a0b1"}, soon, false},
      {"a different serial", list, pki.caCert, {"1f", "a0b1", "5"}, soon, false},
      {"a bad wanted serial", list, pki.caCert, {"1f", "a0b1", "0"}, soon, false},
      {"another authority", list, other.caCert, {"1f", "a0b1", "3"}, soon, false},
      {"damaged", list.substr(0, 60) + list.substr(80), pki.caCert, {"1f", "a0b1", "3"}, soon, false},
      {"missing", "", pki.caCert, {}, soon, false},
      {"a certificate instead", pki.caCert, pki.caCert, {}, soon, false},
      {"more than a day left", list, pki.caCert, {"1f", "a0b1", "3"}, at("2026-01-09T07:59:59Z"), true},
      {"exactly a day left", list, pki.caCert, {"1f", "a0b1", "3"}, at("2026-01-09T08:00:00Z"), false},
      {"less than a day left", list, pki.caCert, {"1f", "a0b1", "3"}, at("2026-01-09T08:00:00.5Z"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(openVPNCRLMatches(c.stored, c.caCert, c.serials, c.now), c.match);
  }

  const std::string empty = createOpenVPNCRL(made, {}, pki);
  EXPECT_TRUE(openVPNCRLMatches(empty, pki.caCert, {}, soon));
  EXPECT_FALSE(openVPNCRLMatches(empty, pki.caCert, {"1"}, soon));
}

TEST(OpenVPNPKI, RevocationListRefusesBadSerialsAndAuthorities) {
  const auto& pki = leapDayPKI();
  const auto now = at("2025-01-10T08:00:00Z");
  for (const char* serial : {"0", "000", "xyz", "", "-5", "0x10", "1 2", "+"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(expectCode([&] { createOpenVPNCRL(now, {"1", serial}, pki); }), "VPN_STATE_INVALID");
  }
  EXPECT_NO_THROW(createOpenVPNCRL(now, {"00AB", "+7"}, pki));

  OpenVpnPki mixed = pki;
  mixed.caKey = generateOpenVPNPKI(now, "x").caKey;
  EXPECT_EQ(expectCode([&] { createOpenVPNCRL(now, {"1"}, mixed); }), "VPN_SERVER_PKI_INVALID");
  OpenVpnPki broken = pki;
  broken.caCert = "";
  EXPECT_EQ(expectCode([&] { createOpenVPNCRL(now, {"1"}, broken); }), "VPN_SERVER_PKI_INVALID");
}

// ---- the real openssl program reads what we make ----

class OpenSSLTool : public testing::Test {
 protected:
  common::CommandResult openssl(const std::vector<std::string>& args) {
    common::ExecRunner runner;
    auto ctx = common::Context::background().withTimeout(std::chrono::seconds(30));
    return runner.Run(ctx, "openssl", args);
  }
  std::string file(const std::string& name, const std::string& text) {
    return dir.write(name, text, 0600).string();
  }
  testsupport::TempDir dir;
};

TEST_F(OpenSSLTool, ExtensionsAsProfiled) {
  const auto pki = generateOpenVPNPKI(common::systemNow(), "office");
  const auto client = issueOpenVPNClient(common::systemNow(), "laptop", pki);
  struct Case {
    const char* what;
    std::string cert;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"authority",
       pki.caCert,
       {"X509v3 Basic Constraints: critical", "CA:TRUE", "X509v3 Key Usage: critical",
        "Digital Signature, Certificate Sign, CRL Sign", "X509v3 Subject Key Identifier:"}},
      {"server",
       pki.serverCert,
       {"X509v3 Basic Constraints: critical", "CA:FALSE", "X509v3 Key Usage: critical", "Digital Signature",
        "X509v3 Extended Key Usage:", "TLS Web Server Authentication", "X509v3 Authority Key Identifier:"}},
      {"client",
       client.cert,
       {"X509v3 Basic Constraints: critical", "CA:FALSE", "X509v3 Key Usage: critical", "Digital Signature",
        "X509v3 Extended Key Usage:", "TLS Web Client Authentication"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = openssl({"x509", "-noout", "-text", "-in", file(std::string(c.what) + ".crt", c.cert)});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_THAT(r.output, HasSubstr("Version: 3 (0x2)"));
    EXPECT_THAT(r.output, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
    EXPECT_THAT(r.output, HasSubstr("ASN1 OID: prime256v1"));
    std::vector<std::string> lines;
    for (auto line : common::splitString(r.output, "\n")) lines.emplace_back(common::trimSpace(line));
    for (const auto& want : c.lines) EXPECT_THAT(lines, testing::Contains(want));
    bool hasEKU = r.output.find("Extended Key Usage") != std::string::npos;
    EXPECT_EQ(hasEKU, std::string(c.what) != "authority");
  }
  auto key = openssl({"pkey", "-noout", "-text", "-in", file("ca.key", pki.caKey)});
  ASSERT_TRUE(key.ok()) << "key unreadable";
  EXPECT_THAT(key.output, HasSubstr("ASN1 OID: prime256v1"));
}

TEST_F(OpenSSLTool, VerifyWithRevocationList) {
  const auto now = common::systemNow();
  const auto pki = generateOpenVPNPKI(now, "office");
  const auto kept = issueOpenVPNClient(now, "kept", pki);
  const auto gone = issueOpenVPNClient(now, "gone", pki);
  const auto goneSerial = certificateSerialHex(parsePEMCertificate(gone.cert).get());
  const auto list = createOpenVPNCRL(now, {"7", goneSerial, "5"}, pki);

  const auto ca = file("ca.crt", pki.caCert);
  const auto crl = file("crl.pem", list);
  auto verify = [&](const std::string& purpose, const std::string& name, const std::string& cert) {
    return openssl(
        {"verify", "-CAfile", ca, "-CRLfile", crl, "-crl_check", "-purpose", purpose, file(name, cert)});
  };
  auto ok = verify("sslclient", "kept.crt", kept.cert);
  EXPECT_TRUE(ok.ok()) << ok.output;
  auto revoked = verify("sslclient", "gone.crt", gone.cert);
  EXPECT_FALSE(revoked.ok());
  EXPECT_THAT(revoked.output, HasSubstr("certificate revoked"));
  auto server = verify("sslserver", "server.crt", pki.serverCert);
  EXPECT_TRUE(server.ok()) << server.output;
  // The extended key usages keep the roles apart.
  EXPECT_FALSE(verify("sslserver", "kept-as-server.crt", kept.cert).ok());
  EXPECT_FALSE(verify("sslclient", "server-as-client.crt", pki.serverCert).ok());

  auto text = openssl({"crl", "-noout", "-text", "-in", crl});
  ASSERT_TRUE(text.ok()) << text.output;
  EXPECT_THAT(text.output, HasSubstr("Version 2 (0x1)"));
  EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 CRL Number:"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Authority Key Identifier:"));
  // Serials in the order given; openssl prints them in upper case.
  std::vector<std::string> listed;
  for (auto line : common::splitString(text.output, "\n")) {
    auto t = common::trimSpace(line);
    if (t.starts_with("Serial Number: ")) {
      std::string hex = common::toLowerASCII(t.substr(15));
      hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
      listed.push_back(hex);
    }
  }
  EXPECT_THAT(listed, testing::ElementsAre("7", goneSerial, "5"));
  // Times: this update now, next update a year later, revocations now.
  auto nowText = [&](common::SysTime t) {
    std::time_t s = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    char buf[64];
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
    return std::string(buf);
  };
  EXPECT_THAT(text.output, HasSubstr("Last Update: " + nowText(now)));
  std::tm tm{};
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  ::gmtime_r(&s, &tm);
  tm.tm_year += 1;
  EXPECT_THAT(text.output, HasSubstr("Next Update: " + nowText(common::SysTime(seconds(::timegm(&tm))))));
  EXPECT_THAT(text.output, HasSubstr("Revocation Date: " + nowText(now)));
}

}  // namespace
}  // namespace vpn
