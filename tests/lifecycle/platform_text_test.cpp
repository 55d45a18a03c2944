/*
 * Tests for working out a Linux distribution name from an /etc-like folder.
 * linuxDistributionFromLSBFile is tried on built folders, where a complete lsb-release wins and
 * otherwise release files named after distributions are used. The two parsers under it are also
 * checked on their own open descriptors: parseRelFile for a single release line and
 * parseLSBRelFile for key=value lines. Each case makes its own ScratchDir, so no state passes
 * between cases.
 */
#include "lifecycle/platform_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/subprocess.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::WriteFile;

// Builds an /etc-like folder from file name -> content and answers for its
// lsb-release.
std::string Detect(const std::map<std::string, std::string>& files) {
  // A fresh folder per call, so files from one table row never leak into the next.
  ScratchDir etc;
  for (const auto& [name, content] : files) WriteFile(etc / name, content);
  // Only the lsb-release path is passed; the fallback release files are found in the same folder
  // as that path.
  return linuxDistributionFromLSBFile(etc / "lsb-release");
}

// Each row pins the exact output text, blanks and quotes included. For example, "later lines
// overwrite" gives "B 1": A is replaced by B, and once DISTRIB_RELEASE=1 has also been seen, the
// later C does not count. "centos first in name order" shows that among several release files,
// centos-release is the one read. "empty release file" shows that the name taken from the file
// name is always followed by a blank.
TEST(PlatformText, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {"lsb",
       {{"lsb-release",
         "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"
         "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n"}},
       "Ubuntu 22.04"},
      {"lsb reversed, no final line feed",
       {{"lsb-release", "DISTRIB_RELEASE=22.04\nDISTRIB_ID=Ubuntu"}},
       "Ubuntu 22.04"},
      {"quotes and blanks stay",
       {{"lsb-release", "distrib_id = \"Ubuntu\" \r\n# DISTRIB_RELEASE=22.04\r\n"}},
       "\"Ubuntu\"  22.04"},
      {"later lines overwrite",
       {{"lsb-release", "DISTRIB_ID=A\nDISTRIB_ID=B\nDISTRIB_RELEASE=1\nDISTRIB_ID=C\n"}},
       "B 1"},
      {"lsb incomplete falls back to release files",
       {{"lsb-release", "DISTRIB_ID=Ubuntu\n"}, {"debian_version", "11.6\n"}},
       "debian 11.6"},
      {"centos first in name order",
       {{"centos-release", "CentOS Linux release 7.9.2009 (Core)\n"},
        {"os-release", "NAME=\"CentOS Linux\"\n"},
        {"redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"},
        {"system-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
       "CentOS Linux 7.9.2009"},
      {"debian_version", {{"debian_version", "11.6\n"}}, "debian 11.6"},
      {"fedora", {{"fedora-release", "Fedora release 38 (Thirty Eight)\n"}}, "Fedora 38"},
      {"second form",
       {{"SuSE-release", "openSUSE 13.2 (x86_64)\nVERSION = 13.2\n"}},
       "openSUSE 13.2"},
      {"empty release file keeps a trailing blank", {{"arch-release", ""}}, "arch "},
      {"case matters in the list", {{"Debian_version", "11.6\n"}}, ""},
      {"only os-release", {{"os-release", "NAME=Alpine\n"}, {"lsb-release-x", ""}}, ""},
      {"nothing", {}, ""},
  };
  // The row name is streamed into the failure message, so a broken row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(Detect(c.files), c.want) << c.name;
}

TEST(PlatformText, UnopenableFiles) {
  ScratchDir etc;
  // An LSB file that exists but cannot be opened (a symbolic link loop, which
  // fails for root too): "linux".
  fs::create_symlink(etc / "lsb-release", etc / "lsb-release");
  // An lsb-release that exists but cannot be opened does not fall back to the release files. It
  // gives the fixed text "linux".
  EXPECT_EQ(linuxDistributionFromLSBFile(etc / "lsb-release"), "linux");

  // A release file that cannot be opened gives the captured name.
  ScratchDir etc2;
  // Only gentoo-release is present here, and it cannot be read.
  fs::create_symlink(etc2 / "gentoo-release", etc2 / "gentoo-release");
  // The name comes from the file name alone, with no trailing blank and no version. Compare "arch
  // " above, whose file could be read but was empty.
  EXPECT_EQ(linuxDistributionFromLSBFile(etc2 / "lsb-release"), "gentoo");

  // A folder that cannot be listed: the empty text.
  EXPECT_EQ(linuxDistributionFromLSBFile(etc / "missing/lsb-release"), "");
}

// Writes the content to "f" in the given folder and returns a read-only descriptor for it. The
// caller must close it, and gets -1 if open fails.
int OpenText(ScratchDir& dir, const std::string& content) {
  WriteFile(dir / "f", content);
  return ::open((dir / "f").c_str(), O_RDONLY);
}

// parseRelFile reads only the first line ("ignored" after the newline never shows up). Surrounding
// blanks are trimmed. "X release V (...)" splits into X and V. A lone leading token such as "11.6"
// or "bookworm/sid" becomes the version, with an empty distribution.
TEST(PlatformText, ParseRelFileForms) {
  struct Case {
    std::string line;
    std::string dist, version;
  } cases[] = {
      {"CentOS Linux release 7.9.2009 (Core)\nignored", "CentOS Linux", "7.9.2009"},
      {"Red Hat Enterprise Linux Server release 6.10 (Santiago)", "Red Hat Enterprise Linux Server",
       "6.10"},
      {"  Mageia 8  ", "Mageia", "8"},
      {"11.6", "", "11.6"},
      {"  bookworm/sid extra\n", "", "bookworm/sid"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    int fd = OpenText(dir, c.line);
    // Each row has its own folder and descriptor, and the descriptor is closed before the
    // assertions. A failed check therefore does not leave it open.
    auto [dist, version] = parseRelFile(fd);
    ::close(fd);
    EXPECT_EQ(dist, c.dist) << c.line;
    EXPECT_EQ(version, c.version) << c.line;
  }
}

TEST(PlatformText, LsbParserNeedsBothAndStopsAtOverlongLines) {
  // A bad descriptor gives an empty pair, not an error.
  EXPECT_EQ(parseLSBRelFile(-1), (std::pair<std::string, std::string>{}));
  ScratchDir dir;
  int fd = OpenText(dir, "DISTRIB_ID=Ubuntu\n");
  // DISTRIB_ID without DISTRIB_RELEASE still gives an empty pair: both keys are needed.
  EXPECT_EQ(parseLSBRelFile(fd), (std::pair<std::string, std::string>{}));
  ::close(fd);

  // A line that does not fit 64 KiB ends the input before the release line.
  fd = OpenText(dir, "DISTRIB_ID=Ubuntu\n" + std::string(70000, 'x') + "\nDISTRIB_RELEASE=1\n");
  // A 70000-byte line is longer than 64 KiB, so reading stops there and the release line after it
  // is never seen.
  EXPECT_EQ(parseLSBRelFile(fd), (std::pair<std::string, std::string>{}));
  ::close(fd);
  fd = OpenText(dir, "DISTRIB_ID=Ubuntu\n" + std::string(60000, 'x') + "\nDISTRIB_RELEASE=1\n");
  // A 60000-byte line fits within 64 KiB, so reading goes past it and both keys are found.
  EXPECT_EQ(parseLSBRelFile(fd), (std::pair<std::string, std::string>{"Ubuntu", "1"}));
  ::close(fd);
}

}  // namespace
}  // namespace quarvel
