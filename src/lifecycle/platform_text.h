// The Linux distribution text ("Ubuntu 22.04", "CentOS Linux 7.9.2009") from
// the LSB release file or the first distribution release file beside it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel {

// Distribution names a release file may be named after (only membership counts).
inline constexpr std::array<std::string_view, 15> supportedDists = {
    "SuSE",     "debian",      "fedora",     "redhat",    "centos",
    "mandrake", "mandriva",    "rocks",      "slackware", "yellowdog",
    "gentoo",   "UnitedLinux", "turbolinux", "arch",      "mageia"};

// The distribution text for the LSB file `lsbRelFilePath` (empty: /etc/lsb-release):
// "<distribution> <release>", possibly empty, or "linux" when the LSB file
// exists but cannot be opened.
std::string linuxDistributionFromLSBFile(std::string lsbRelFilePath);

// Distribution and release from an open LSB file (fd -1: no file), both empty
// unless both were found.
std::pair<std::string, std::string> parseLSBRelFile(int fd);

// Distribution and version from the first line of an open release file.
std::pair<std::string, std::string> parseRelFile(int fd);

}  // namespace quarvel
