/*
 * Builds a self-signed TLS server certificate in memory with OpenSSL and returns it with its key
 * as PEM. Fields and extensions are filled in first, the signature comes after them, and both
 * objects are then written out through memory BIOs. The key, certificate, extensions and BIOs sit
 * in owning pointers, so a failed check, which throws, still frees them.
 */
#include "support/TestCertificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kestro::testing {

namespace {

template <auto Free> struct Deleter {
  template <typename T> void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char *step) {
  if (!ok) {
    throw std::runtime_error(std::string("making a test certificate failed at ") + step);
  }
}

// Copies the bytes out, since the pointer refers to the BIO's own buffer and dies with it.
std::string drain(BIO *bio) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509 *certificate, int nid, const std::string &value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate here, as it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

} // namespace

TestCertificate makeSelfSignedCertificate(const std::vector<std::string> &dnsNames) {
  check(!dnsNames.empty(), "names");
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // X.509 versions count from zero, so 2 means v3, the version that permits extensions.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit so the serial stays within 63 bits: a first byte of 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  check(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
  X509_NAME *name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(dnsNames.front().c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  std::string alternativeNames;
  for (const auto &dnsName : dnsNames) {
    // Names a.test and b.test give "DNS:a.test,DNS:b.test".
    alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + dnsName;
  }
  addExtension(certificate.get(), NID_subject_alt_name, alternativeNames);
  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  // Signs last because the signature covers the fields set above; X509_sign returns the
  // signature's size, hence the test for more than zero.
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCertificate result;
  Bio certificateBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "certificate PEM");
  result.certificatePEM = drain(certificateBio.get());
  Bio keyBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "key PEM");
  result.privateKeyPEM = drain(keyBio.get());
  return result;
}

} // namespace kestro::testing
