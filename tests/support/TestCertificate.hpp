#pragma once

#include <string>
#include <vector>

namespace kestro::testing {

// A throwaway self-signed certificate and its private key, both PEM.
struct TestCertificate {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

// Makes a P-256 certificate valid for a day whose subject alternative names are the given DNS
// names (the first is also the common name). Trusting it makes it its own root.
TestCertificate makeSelfSignedCertificate(const std::vector<std::string> &dnsNames);

} // namespace kestro::testing
