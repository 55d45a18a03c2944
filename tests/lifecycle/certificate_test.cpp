#include "lifecycle/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "support/subprocess.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ReadCert(const std::string& path) {
  std::string pem = ReadFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

std::string EntryText(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "<absent>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

struct Names {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw bytes
};

Names AltNames(X509* cert) {
  Names out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
    if (type == GEN_DNS)
      out.dns.push_back(text);
    else if (type == GEN_IPADD)
      out.ips.push_back(text);
    else
      ADD_FAILURE() << "unexpected alternative name type " << type;
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(Certificate, GeneratedFieldsReadBackFromTheFiles) {
  ScratchDir tmp;
  const std::string crt = tmp / "proxy.crt", key = tmp / "proxy.key";
  mode_t old = ::umask(022);
  time_t before = time(nullptr);
  auto st = GenerateCertificate(crt, key, "10.0.0.7");
  time_t after = time(nullptr);
  ASSERT_TRUE(st) << st.error().message;

  EXPECT_EQ(fs::status(crt).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  ::umask(old);

  std::string certPem = ReadFile(crt), keyPem = ReadFile(key);
  EXPECT_TRUE(certPem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(certPem.ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(keyPem.ends_with("-----END RSA PRIVATE KEY-----\n"));

  X509Ptr cert = ReadCert(crt);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 3);
  EXPECT_EQ(EntryText(subject, NID_countryName), "Deutschland");
  EXPECT_EQ(EntryText(subject, NID_organizationName), "Quarvel");
  EXPECT_EQ(EntryText(subject, NID_commonName), "10.0.0.7");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Validity: 1095 days from now.
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_EQ(days * 86400L + secs, 94608000L);
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), before), 0);
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), after), 0);

  // Serial: non-negative and below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Key usage 0x25 (critical), server authentication only, CA without limit.
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);

  Names names = AltNames(cert.get());
  EXPECT_EQ(names.dns, std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(names.ips, std::vector<std::string>{std::string("\x0a\x00\x00\x07", 4)});

  // Subject key identifier: first 20 bytes of SHA-256 over the key bits; no
  // authority key identifier; nothing else.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), digest);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                        static_cast<size_t>(ASN1_STRING_length(ski))),
            std::string(reinterpret_cast<const char*>(digest), 20));
  EXPECT_EQ(X509_get0_authority_key_id(cert.get()), nullptr);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 5);

  // SHA-256 with RSA, 2048-bit key, self-signed with the key in the key file.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pkey), 2048);
  EXPECT_EQ(X509_check_private_key(cert.get(), pkey), 1);
  EXPECT_EQ(X509_verify(cert.get(), pkey), 1);
  EVP_PKEY_free(pkey);

  auto expiry = GetCertificateExpirationTime(crt);
  ASSERT_TRUE(expiry) << expiry.error().message;
  int64_t expirySecs =
      std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count();
  EXPECT_GE(expirySecs, before + 94608000L);
  EXPECT_LE(expirySecs, after + 94608000L);
}

TEST(Certificate, HostNameGivesDnsNameOnlyAndFilesKeepTheirModes) {
  ScratchDir tmp;
  const std::string crt = tmp / "proxy.crt", key = tmp / "proxy.key";
  WriteFile(crt, "operator's certificate");
  WriteFile(key, "");
  fs::permissions(crt, static_cast<fs::perms>(0640));
  fs::permissions(key, static_cast<fs::perms>(0644));
  mode_t old = ::umask(0);
  ASSERT_TRUE(GenerateCertificate(crt, key, "proxy.internal"));
  ::umask(old);
  EXPECT_EQ(fs::status(crt).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  X509Ptr cert = ReadCert(crt);
  ASSERT_TRUE(cert);
  Names names = AltNames(cert.get());
  EXPECT_EQ(names.dns, std::vector<std::string>{"proxy.internal"});
  EXPECT_TRUE(names.ips.empty());
  EXPECT_EQ(EntryText(X509_get_subject_name(cert.get()), NID_commonName), "proxy.internal");
}

TEST(Certificate, NewFileModeIsTheFullModeLessTheUmask) {
  ScratchDir tmp;
  mode_t old = ::umask(0);
  ASSERT_TRUE(GenerateCertificate(tmp / "c", tmp / "k", "h"));
  ::umask(old);
  EXPECT_EQ(fs::status(tmp / "c").permissions() & fs::perms::all, static_cast<fs::perms>(0666));
}

TEST(Certificate, GenerationFailsOnAMissingDirectory) {
  ScratchDir tmp;
  auto st = GenerateCertificate(tmp / "missing/proxy.crt", tmp / "proxy.key", "h");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "open " + (tmp / "missing/proxy.crt") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "proxy.key"));  // nothing after the failed step

  st = GenerateCertificate(tmp / "proxy.crt", tmp / "missing/proxy.key", "h");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "open " + (tmp / "missing/proxy.key") + ": no such file or directory");
}

TEST(Certificate, ExistenceTable) {
  ScratchDir tmp;
  WriteFile(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  struct Case {
    std::string cert, key;
    bool exists;
  } cases[] = {
      {"file", "file", true},          {"dir", "link", true},  // anything that exists counts
      {"file", "absent", false},       {"absent", "file", false},
      {"dangling", "file", false},      // links are followed
      {"absent", "file/below", false},  // key path not looked at
  };
  for (const auto& c : cases) {
    auto r = CertificateExists(tmp / c.cert, tmp / c.key);
    ASSERT_TRUE(r) << c.cert << " " << c.key << ": " << r.error().message;
    EXPECT_EQ(*r, c.exists) << c.cert << " " << c.key;
  }
  // Only "no such file or directory" means absent.
  auto r = CertificateExists(tmp / "file/below", tmp / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stat " + (tmp / "file/below") + ": not a directory");
  r = CertificateExists(tmp / "file", tmp / "file/below");
  ASSERT_FALSE(r);
}

TEST(Certificate, ExpiryReadFailures) {
  ScratchDir tmp;
  ASSERT_TRUE(GenerateCertificate(tmp / "c.crt", tmp / "c.key", "h"));
  WriteFile(tmp / "prefixed.crt", "some text first\n" + ReadFile(tmp / "c.crt"));
  EXPECT_TRUE(GetCertificateExpirationTime(tmp / "prefixed.crt"));

  auto r = GetCertificateExpirationTime(tmp / "absent.crt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + (tmp / "absent.crt") + ": no such file or directory");

  WriteFile(tmp / "text.crt", "not a certificate\n");
  r = GetCertificateExpirationTime(tmp / "text.crt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to parse proxy certificate as PEM");

  // The first block is taken whatever its type: a key is not a certificate.
  WriteFile(tmp / "key-first.crt", ReadFile(tmp / "c.key") + ReadFile(tmp / "c.crt"));
  r = GetCertificateExpirationTime(tmp / "key-first.crt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("x509: ")) << r.error().message;
}

TEST(Certificate, IpListOnlyForAddresses) {
  struct Case {
    std::string host;
    std::vector<IpAddress> ips;
  } cases[] = {
      {"10.0.0.7", {{10, 0, 0, 7}}},
      {"::1", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"::ffff:10.0.0.7", {{10, 0, 0, 7}}},
      {"proxy.internal", {}},
      {"10.0.0", {}},
      {"", {}},
      {" 10.0.0.7", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipListIfHostnameIsIp(c.host), c.ips) << c.host;
}

}  // namespace
}  // namespace quarvel
