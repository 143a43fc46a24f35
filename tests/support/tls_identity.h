// Self-signed TLS identities made in-process for tests of real TLS.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
};

// An ECDSA P-256 certificate, valid from an hour ago for a day, for the
// given DNS names and IP addresses (subject alternative names), usable as
// its own trust anchor.
TlsIdentity makeSelfSignedIdentity(const std::vector<std::string>& dnsNames = {"localhost"},
                                   const std::vector<std::string>& ips = {"127.0.0.1"});

}  // namespace testsupport
