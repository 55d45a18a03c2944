// base64 and gzip, the two layers of an application field.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "platform/base64.h"
#include "platform/gzip.h"

namespace quarvel::platform {
namespace {

// Lengths 0 to 7 cover every remainder mod 3 more than once. Bytes from 0xF0 up have the high bit
// set, which checks that the char sign does not spoil the encoding.
TEST(Base64Test, RoundTripsEveryTailLength) {
  std::string data;
  for (int n = 0; n < 8; ++n) {
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<char>(0xF0 + n));
  }
  // Two bytes give three characters and one "=". "abc\xff" is one full group "YWJj" plus one byte,
  // which gives "/w==".
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc\xff"), "YWJj/w==");
}

TEST(Base64Test, DecodeCases) {
  struct Case {
    std::string text;
    std::string decoded;  // when ok
    std::string error;    // else
  } cases[] = {
      {"", "", ""},
      {"YWJj/w==", "abc\xff", ""},
      {"YW\r\nJj\n/w=\r\n=\r\n", "abc\xff", ""},  // CR and LF anywhere are skipped
      {"YWI=", "ab", ""},
      {"YWI", "", "illegal base64 data at input byte 3"},    // missing padding
      {"YQ=", "", "illegal base64 data at input byte 3"},    // half the padding
      {"YWJj/w", "", "illegal base64 data at input byte 6"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"====", "", "illegal base64 data at input byte 0"},
      {"YW=j", "", "illegal base64 data at input byte 3"},
      {"YWI=YWI=", "", "illegal base64 data at input byte 4"},  // text after the padding
      {"YW J", "", "illegal base64 data at input byte 2"},
      {"YW-J", "", "illegal base64 data at input byte 2"},      // URL alphabet is not ours
  };
  // The error offset is where decoding went wrong. When padding is missing it equals the input
  // length: "YWI" reports 3.
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.decoded) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

TEST(Base64Test, LongTextBrokenIntoLines) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  std::string text = Base64Encode(data), lines;
  // 1000 bytes encode to 1336 characters, which split into 17 full 76-character lines and a last
  // line of 44, each followed by CRLF.
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  auto back = Base64Decode(lines);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
}

// GzipCompressAppend adds to the end of the string it is given. Starting from an empty one gives
// exactly one member.
std::string Gzip(std::string_view data) {
  std::string out;
  GzipCompressAppend(out, data);
  return out;
}

// Inflates with zlib, independent of the libdeflate reader.
std::string ZlibGunzip(const std::string& member) {
  z_stream zs{};
  // 15 window bits plus 16 tells zlib to expect a gzip wrapper, not a zlib one.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  // A fixed 1 MiB output buffer with a single Z_FINISH call. Members that inflate to more than
  // that fail the Z_STREAM_END check.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out cuts the buffer down to the bytes actually produced.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(GzipTest, MemberLayout) {
  // An empty input, a small JSON text and 50000 repeated bytes. Every member must be accepted by
  // both zlib and Gunzip.
  for (std::string data : {std::string(), std::string("{\"k\":1}"), std::string(50000, 'x')}) {
    std::string m = Gzip(data);
    // Magic, deflate, no flags, mtime 0, XFL 0 (level 6), OS 255.
    ASSERT_GE(m.size(), 18u);
    EXPECT_EQ(m.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    // A sync-flush marker, then the empty final block, then CRC-32 and length.
    std::string beforeTrailer = m.substr(0, m.size() - 8);
    // The last 8 bytes are the CRC-32 and the length. Even the empty input has the flush marker
    // and the empty final block in front of them.
    EXPECT_TRUE(beforeTrailer.ends_with(std::string("\x00\x00\xff\xff\x03\x00", 6)))
        << data.size();
    EXPECT_EQ(ZlibGunzip(m), data);
    auto back = Gunzip(m, 1 << 20);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, data);
  }
}

TEST(GzipTest, ConcatenatedMembersAndSpareCapacity) {
  std::string two = Gzip("hello ") + Gzip("world");
  // The third argument asks for spare room: capacity must be at least size + 64. Two members in a
  // row decode into one string.
  auto back = Gunzip(two, 1 << 20, 64);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "hello world");
  EXPECT_GE(back->capacity(), back->size() + 64);
}

TEST(GzipTest, Failures) {
  std::string good = Gzip(std::string(5000, 'a') + "tail");
  std::string badCrc = good;
  // The index size − 6 falls inside the four CRC-32 bytes, which come just before the four length
  // bytes.
  badCrc[badCrc.size() - 6] ^= 1;
  std::string liarIsize = good;  // claims 4 GiB: must neither allocate it nor pass
  // The last four bytes are the length field. All 0xff gives a length of 4 GiB − 1.
  for (int i = 1; i <= 4; ++i) liarIsize[liarIsize.size() - i] = '\xff';
  std::string corrupt = good;
  // Offset 12 is past the 10-byte header, inside the compressed data.
  corrupt[12] ^= 0x55;
  struct Case {
    std::string name, data, error;
  } cases[] = {
      {"empty", "", "unexpected EOF"},
      {"not gzip", "{\"a\":1}", "gzip: invalid header"},
      {"short header", good.substr(0, 6), "unexpected EOF"},
      {"truncated", good.substr(0, good.size() - 3),
       "gzip: invalid compressed data, checksum or length"},
      {"cut in the data", good.substr(0, 20), "gzip: invalid compressed data, checksum or length"},
      {"bad crc", badCrc, "gzip: invalid compressed data, checksum or length"},
      {"lying length", liarIsize, "gzip: invalid compressed data, checksum or length"},
      {"corrupt", corrupt, "gzip: invalid compressed data, checksum or length"},
      {"trailing garbage", good + "xx", "gzip: invalid header"},
  };
  // "trailing garbage" shows that bytes after a member are read as the header of another member.
  for (const auto& c : cases) {
    auto got = Gunzip(c.data, 1 << 20);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

TEST(GzipTest, OutputIsCapped) {
  // 8 MiB of zero bytes.
  std::string bomb = Gzip(std::string(8 << 20, '\0'));  // ~8 KB inflating to 8 MiB
  auto got = Gunzip(bomb, 1 << 20);
  ASSERT_FALSE(got.has_value());
  // A cap of 1 MiB fails, and the message names the cap in bytes.
  EXPECT_EQ(got.error().message, "gzip: decompressed data exceeds 1048576 bytes");
  // A cap exactly equal to the inflated size succeeds, so the limit itself is allowed.
  auto ok = Gunzip(bomb, 8 << 20);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), size_t{8} << 20);
}

}  // namespace
}  // namespace quarvel::platform
