// The proxy's own TLS certificate: the existence test, generation of a
// self-signed certificate and key for its host name, and the expiry read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quarvel {

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
using IpAddress = std::vector<uint8_t>;

// True when both paths exist (symbolic links followed). Only "no such file or
// directory" counts as absent; any other lookup failure is an error. The key
// path is not looked at when the certificate path is absent.
platform::Result<bool> CertificateExists(const std::string& certPath, const std::string& keyPath);

// Writes a new 2048-bit RSA key (PEM "RSA PRIVATE KEY", mode 0600 for a new
// file) and a self-signed CA certificate for `hostname`, valid 1095 days (PEM
// "CERTIFICATE", mode 0666 less the umask for a new file).
platform::Status GenerateCertificate(const std::string& certPath, const std::string& keyPath,
                                     const std::string& hostname);

// Not-after time of the certificate in the first PEM block of the file.
platform::Result<std::chrono::system_clock::time_point> GetCertificateExpirationTime(
    const std::string& certPath);

// The one address that `hostname` spells, or nothing when it is a name.
std::vector<IpAddress> ipListIfHostnameIsIp(const std::string& hostname);

}  // namespace quarvel
