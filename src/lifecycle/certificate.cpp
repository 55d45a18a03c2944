/*
 * Creates, checks and reads the proxy's TLS files with OpenSSL. GenerateCertificate draws a random
 * serial, fills subject, issuer and validity in BuildTemplate, generates the RSA key and sets it
 * as public key, adds extensions in AddExtensions, signs with SHA-256, then encodes certificate
 * and key as PEM and writes each file. Every OpenSSL object lives in an Owned pointer whose
 * deleter is the matching free function, so each early return releases what was built. Error text
 * comes from OpenSSL's error queue through SslError, which is why the queue is cleared before each
 * sequence.
 */
#include "lifecycle/certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "lifecycle/path_error.h"

namespace quarvel {
namespace {

using platform::Fail;

// The free function is a template argument, so an Owned pointer stores no deleter object.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

using X509Ptr = Owned<X509, X509_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using AsnIntPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using OctetStringPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BasicConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// The extended key usage value is a stack of ASN1_OBJECT; pop_free releases each element and then
// the stack.
void FreeEku(EXTENDED_KEY_USAGE* p) { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
using EkuPtr = Owned<EXTENDED_KEY_USAGE, FreeEku>;

// The most specific reason OpenSSL queued, after `what`.
std::string SslError(std::string_view what) {
  // ERR_get_error returns the oldest entry first, so the loop keeps the newest and empties the
  // queue; with entries A then B the text is what, ": " and B's string.
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (unsigned long next = ERR_get_error()) last = next;
  if (last == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Lookup following symbolic links: true (present), false (absent), or error.
platform::Result<bool> Exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling symbolic link reports ENOENT and counts as absent.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(PathError("stat", path, errno));
}

// ASN.1 PrintableString characters; other text goes out as UTF8String.
bool IsPrintable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr(" '()+,-./:=?", c) != nullptr;
    // strchr also matches the terminating NUL, so the c == 0 test keeps an embedded NUL out; an
    // empty string passes and is encoded as PrintableString.
    if (!ok || c == 0) return false;
  }
  return true;
}

// One attribute per RDN, added as given: the country "Deutschland" is longer
// than OpenSSL's name table allows for countryName, so the table is bypassed.
bool AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  int type = IsPrintable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
      nullptr, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
      static_cast<int>(value.size()));
  if (entry == nullptr) return false;
  // The name receives a copy at the end (-1) as a new RDN (0), so the local entry is freed
  // whatever the result.
  bool ok = X509_NAME_add_entry(name, entry, -1, 0) == 1;
  X509_NAME_ENTRY_free(entry);
  return ok;
}

platform::Status BuildTemplate(X509* cert, ASN1_INTEGER* serial, std::time_t notBefore,
                               std::time_t notAfter, const std::string& hostname) {
  NamePtr subject(X509_NAME_new());
  // The chain stops at the first failing call; the issuer is set to the subject, which makes the
  // certificate self-issued.
  bool ok = subject && X509_set_version(cert, X509_VERSION_3) == 1 &&
            X509_set_serialNumber(cert, serial) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert), notBefore) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert), notAfter) != nullptr &&
            AddNameEntry(subject.get(), NID_countryName, "Deutschland") &&
            AddNameEntry(subject.get(), NID_organizationName, "Quarvel") &&
            AddNameEntry(subject.get(), NID_commonName, hostname) &&
            X509_set_subject_name(cert, subject.get()) == 1 &&
            X509_set_issuer_name(cert, subject.get()) == 1;
  if (!ok) return Fail(SslError("x509: cannot build certificate template"));
  return {};
}

platform::Status AddExtensions(X509* cert, const std::string& hostname,
                               const std::vector<IpAddress>& ips) {
  auto failed = [] { return Fail(SslError("x509: cannot add certificate extension")); };

  // digitalSignature (bit 0), keyEncipherment (bit 2), keyCertSign (bit 5).
  BitStringPtr usage(ASN1_BIT_STRING_new());
  // The trailing 1 marks key usage critical; the extended key usage below is added with 0,
  // non-critical.
  if (!usage || !ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) ||
      !ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) || !ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) ||
      X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1)
    return failed();

  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || !sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) ||
      X509_add1_ext_i2d(cert, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return failed();

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return failed();
  // Any nonzero ca encodes CA:TRUE, and the 1 passed next marks basic constraints critical.
  constraints->ca = 0xFF;  // no pathlen: no path length limit
  if (X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1)
    return failed();

  // RFC 7093 method 1: the leftmost 160 bits of the SHA-256 of the
  // subjectPublicKey bits.
  const ASN1_BIT_STRING* keyBits = X509_get0_pubkey_bitstr(cert);
  // The public key must already be on cert; GenerateCertificate sets it before calling
  // AddExtensions, otherwise this fails.
  if (keyBits == nullptr) return failed();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(ASN1_STRING_get0_data(keyBits), static_cast<size_t>(ASN1_STRING_length(keyBits)), digest);
  OctetStringPtr ski(ASN1_OCTET_STRING_new());
  // 20 bytes of the 32-byte digest are the 160 bits the method keeps.
  if (!ski || !ASN1_OCTET_STRING_set(ski.get(), digest, 20) ||
      X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return failed();

  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return failed();
  // GENERAL_NAME_set0_value hands value to gn, so after it freeing gn frees both, while before it
  // each is freed on its own. DNS names become IA5String, addresses their 4 or 16 raw bytes as an
  // octet string.
  auto push = [&](int type, int len, const unsigned char* data) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* value =
        ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    if (gn == nullptr || value == nullptr || !ASN1_STRING_set(value, data, len)) {
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (!sk_GENERAL_NAME_push(names.get(), gn)) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  // The host name always goes in as a DNS entry, even when it is an IP literal that ips then
  // carries as an address too.
  if (!push(GEN_DNS, static_cast<int>(hostname.size()),
            reinterpret_cast<const unsigned char*>(hostname.data())))
    return failed();
  for (const IpAddress& ip : ips)
    if (!push(GEN_IPADD, static_cast<int>(ip.size()), ip.data())) return failed();
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return failed();
  return {};
}

std::string PemBlock(const char* type, const unsigned char* der, long len) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // An empty header string writes no header lines; any BIO failure yields an empty string.
  if (!bio || PEM_write_bio(bio.get(), type, "", der, len) <= 0) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data points into the BIO's buffer, so the text is copied before bio is freed.
  return std::string(data, static_cast<size_t>(n));
}

// Writes everything it can; write and close errors are not reported.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // Retries on EINTR, stops on an error or zero-byte write, and closes fd in every case, so
  // callers must not close it.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

platform::Result<bool> CertificateExists(const std::string& certPath, const std::string& keyPath) {
  auto cert = Exists(certPath);
  if (!cert || !*cert) return cert;
  return Exists(keyPath);
}

std::vector<IpAddress> ipListIfHostnameIsIp(const std::string& hostname) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, hostname.c_str(), buf) == 1) return {IpAddress(buf, buf + 4)};
  if (inet_pton(AF_INET6, hostname.c_str(), buf) == 1) {
    // An IPv4-mapped address is written in its 4-byte form.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) return {IpAddress(buf + 12, buf + 16)};
    return {IpAddress(buf, buf + 16)};
  }
  return {};
}

platform::Status GenerateCertificate(const std::string& certPath, const std::string& keyPath,
                                     const std::string& hostname) {
  // Empties the queue so SslError reports only failures from this call.
  ERR_clear_error();
  unsigned char serialBytes[16];  // uniform in [0, 2^128)
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
    return Fail(SslError("failed to generate serial number"));
  // BN_bin2bn reads the bytes big-endian as an unsigned value, so the serial is never negative.
  BignumPtr serialNumber(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  AsnIntPtr serial(serialNumber ? BN_to_ASN1_INTEGER(serialNumber.get(), nullptr) : nullptr);
  if (!serial) return Fail(SslError("failed to generate serial number"));

  std::time_t notBefore = std::time(nullptr);
  // 1095 days times 86,400 seconds is 94,608,000 seconds after now.
  std::time_t notAfter = std::time(nullptr) + 1095L * 24 * 3600;
  std::vector<IpAddress> ips = ipListIfHostnameIsIp(hostname);

  X509Ptr cert(X509_new());
  if (!cert) return Fail(SslError("x509: cannot allocate certificate"));
  if (auto st = BuildTemplate(cert.get(), serial.get(), notBefore, notAfter, hostname); !st)
    return st;

  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Fail(SslError("failed to generate RSA key"));

  // Must come before AddExtensions, whose subject key identifier hashes this key.
  if (X509_set_pubkey(cert.get(), key.get()) != 1)
    return Fail(SslError("x509: cannot set public key"));
  if (auto st = AddExtensions(cert.get(), hostname, ips); !st) return st;
  // Signing covers the extensions, so they must already be added; signing with the certificate's
  // own key makes it self-signed.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return Fail(SslError("failed to create certificate"));

  unsigned char* certDer = nullptr;
  // With certDer null, i2d_X509 allocates the buffer, which OPENSSL_free releases after the PEM
  // copy.
  int certLen = i2d_X509(cert.get(), &certDer);
  if (certLen <= 0) return Fail(SslError("failed to create certificate"));
  std::string certPem = PemBlock("CERTIFICATE", certDer, certLen);
  OPENSSL_free(certDer);

  // PKCS #1 RSAPrivateKey: the traditional encoding of an RSA key.
  unsigned char* keyDer = nullptr;
  int keyLen = i2d_PrivateKey(key.get(), &keyDer);
  if (keyLen <= 0) return Fail(SslError("failed to encode private key"));
  std::string keyPem = PemBlock("RSA PRIVATE KEY", keyDer, keyLen);
  // Clears the key bytes before releasing them.
  OPENSSL_clear_free(keyDer, static_cast<size_t>(keyLen));

  // The certificate is written before the key path is opened, so if that open fails the new
  // certificate file stays on disk.
  int certFd = ::open(certPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (certFd < 0) return Fail(PathError("open", certPath, errno));
  WriteAll(certFd, certPem);

  int keyFd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (keyFd < 0) return Fail(PathError("open", keyPath, errno));
  WriteAll(keyFd, keyPem);
  // Wipes the PEM text of the key once it is written.
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  return {};
}

platform::Result<std::chrono::system_clock::time_point> GetCertificateExpirationTime(
    const std::string& certPath) {
  int fd = ::open(certPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", certPath, errno));
  std::string content;
  char buf[8192];
  // Reads to end of file, retrying on EINTR; a read error closes fd and reports the saved errno.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", certPath, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // Reads the first block of any type, skipping text before it.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    // The fixed message replaces whatever OpenSSL queued, so the queue is cleared.
    ERR_clear_error();
    return Fail("failed to parse proxy certificate as PEM");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  // d2i_X509 advances p past the parsed DER; bytes left in the block after it are rejected,
  // checked before der is freed.
  bool trailing = cert && p != der + len;
  OPENSSL_free(der);
  if (!cert) return Fail(SslError("x509: malformed certificate"));
  if (trailing) return Fail("x509: trailing data");

  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1)
    return Fail(SslError("x509: malformed validity"));
  // timegm reads the broken-down time as UTC.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace quarvel
