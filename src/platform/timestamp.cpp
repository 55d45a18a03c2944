/*
 * Converts between Timestamp values (UTC seconds, nanoseconds and a zone offset in seconds) and
 * RFC 3339 text: parsing checks each field's range, turns the local date and time into seconds
 * through a day count and subtracts the offset, and formatting adds the offset back before
 * splitting the result into a civil date and time.
 */
#include "platform/timestamp.h"

#include <time.h>

#include <chrono>

namespace quarvel::platform {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year; 1970-01-01
  // gives era 4, yoe 369, doy 306 and a result of 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Eras are 400-year blocks of 146097 days; a negative count is rounded down so doe stays within
  // 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Bounds are checked first, so a short string fails instead of reading past its end.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

unsigned DaysIn(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 and 2000 have a 29th of February, but 1900 does not.
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

void Put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  struct tm tm {};
  // tm_gmtoff supplies the local zone's offset at this instant, so the stamp formats as local
  // time.
  localtime_r(&secs, &tm);
  return Timestamp{secs, static_cast<int32_t>(ns % 1000000000), static_cast<int32_t>(tm.tm_gmtoff)};
}

Result<Timestamp> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Fail("invalid RFC 3339 time \"" + std::string(s) + "\"", ErrorKind::kParse); };
  int year, mon, day, hh, mm, ss;
  // At least 20 characters are required, so reading s[19] below is always in range.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, mon) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hh) ||
      s[13] != ':' || !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(year, mon) ||
      hh > 23 || mm > 59 || ss > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits fill from tenths down: ".5" gives 500000000 nanoseconds, and ".000001" gives 1000.
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly a sign, two digits, a colon and two digits; "+05:30" gives 19800
    // seconds.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local = DaysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss;
  // Seconds are stored in UTC: a time ending "T12:00:00+02:00" becomes its local seconds minus
  // 7200, with the offset kept for formatting.
  return Timestamp{local - offset, static_cast<int32_t>(nanos), offset};
}

void AppendRfc3339(std::string& out, const Timestamp& t) {
  int64_t local = t.seconds + t.offsetSeconds;
  // Floor division: a local value of -1 gives days -1 and rem 86399, which is 23:59:59 on
  // 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  int yy = static_cast<int>(y);
  if (yy < 0) {  // cannot come from text; keep the output well-formed anyway
    out.push_back('-');
    yy = -yy;
  }
  Put2(out, yy / 100 % 100);
  Put2(out, yy % 100);
  out.push_back('-');
  Put2(out, static_cast<int>(m));
  out.push_back('-');
  Put2(out, static_cast<int>(d));
  out.push_back('T');
  Put2(out, static_cast<int>(rem / 3600));
  out.push_back(':');
  Put2(out, static_cast<int>(rem / 60 % 60));
  out.push_back(':');
  Put2(out, static_cast<int>(rem % 60));
  if (t.nanos > 0) {
    char frac[10];
    int32_t n = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // Trailing zeros are trimmed: 500000000 nanoseconds print as ".5", and zero nanoseconds print
    // no fraction at all.
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  // A zero offset is written as "Z"; an offset of -19800 prints "-05:30".
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int off = t.offsetSeconds;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    Put2(out, off / 3600);
    out.push_back(':');
    Put2(out, off / 60 % 60);
  }
}

std::string FormatRfc3339(const Timestamp& t) {
  std::string out;
  AppendRfc3339(out, t);
  return out;
}

}  // namespace quarvel::platform
