// Calendar conversions, checked against the C library's timegm / gmtime_r.
#include "TOOL/timeconv.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

namespace {

// timegm reads the fields as UTC, so the machine's time zone has no effect. struct tm counts years
// from 1900 and months from 0, so June 2009 goes in as 109 and 5. timegm also carries a surplus
// day into the next month, which lets 2000-02-31 be compared too: it becomes March 2.
int64_t referenceTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

TEST(DateToTime, KnownDates) {
  struct Case {
    int y, mo, d, h, mi, s;
    int64_t t;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951868800},
      {2000, 2, 29, 0, 0, 0, 951782400},
      {2000, 2, 31, 0, 0, 0, 951955200},  // day not checked against the month
      {2000, 3, 2, 0, 0, 0, 951955200},
      {2009, 6, 15, 12, 34, 56, 1245069296},
      {2038, 1, 19, 3, 14, 7, 2147483647},
      {2100, 3, 1, 0, 0, 0, 4107542400},  // 2100 is not a leap year
  };
  for (const Case& c : cases) {
    EXPECT_EQ(date_to_time(c.y, c.mo, c.d, c.h, c.mi, c.s), c.t) << c.y << "-" << c.mo << "-" << c.d;
    // The literal and the C library are separate checks: a row added with a mistyped number fails
    // only the first.
    EXPECT_EQ(date_to_time(c.y, c.mo, c.d, c.h, c.mi, c.s), referenceTime(c.y, c.mo, c.d, c.h, c.mi, c.s));
  }
}

// Each row breaks one field and keeps the others valid, so a lost range check shows up by itself.
// Second 60 is refused, which leaves no way to express a leap second.
TEST(DateToTime, OutOfRangeFieldsGiveMinusOne) {
  struct Case {
    int y, mo, d, h, mi, s;
  } cases[] = {
      {2000, 0, 1, 0, 0, 0},  {2000, 13, 1, 0, 0, 0}, {2000, 1, 0, 0, 0, 0},  {2000, 1, 32, 0, 0, 0},
      {2000, 1, 1, -1, 0, 0}, {2000, 1, 1, 24, 0, 0}, {2000, 1, 1, 0, -1, 0}, {2000, 1, 1, 0, 60, 0},
      {2000, 1, 1, 0, 0, -1}, {2000, 1, 1, 0, 0, 60}, {-1, 1, 1, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(date_to_time(c.y, c.mo, c.d, c.h, c.mi, c.s), -1) << c.y << "-" << c.mo << "-" << c.d << " " << c.h
                                                                << ":" << c.mi << ":" << c.s;
  // Upper edges of the ranges are accepted.
  EXPECT_EQ(date_to_time(1999, 12, 31, 23, 59, 59), 946684799);
}

// 68255999 is one second short of 790 days of 86400 seconds. 365 + 365 + 31 + 29 days end with
// February 1972, so the answer must still be the 29th.
TEST(TimeToDate, KnownTimes) {
  struct Case {
    int64_t t;
    int y, mo, d, h, mi, s;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},
      {951868800, 2000, 3, 1, 0, 0, 0},
      {68255999, 1972, 2, 29, 23, 59, 59},
      {94694399, 1972, 12, 31, 23, 59, 59},
      {2147483647, 2038, 1, 19, 3, 14, 7},
      {4107456000, 2100, 2, 28, 0, 0, 0},
      {4107542400, 2100, 3, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    ASSERT_EQ(time_to_date(&y, &mo, &d, &h, &mi, &s, c.t), 1) << c.t;
    EXPECT_EQ(y, c.y) << c.t;
    EXPECT_EQ(mo, c.mo) << c.t;
    EXPECT_EQ(d, c.d) << c.t;
    EXPECT_EQ(h, c.h) << c.t;
    EXPECT_EQ(mi, c.mi) << c.t;
    EXPECT_EQ(s, c.s) << c.t;
  }
}

TEST(TimeToDate, MinusOneIsRefusedAndOutputsStay) {
  int y = 7, mo = 7, d = 7, h = 7, mi = 7, s = 7;
  EXPECT_EQ(time_to_date(&y, &mo, &d, &h, &mi, &s, -1), 0);
  // Six outputs of 7 add up to 42, so a single overwritten one changes the sum.
  EXPECT_EQ(y + mo + d + h + mi + s, 42);
}

// Both directions agree with the C library over the whole 32-bit range and
// beyond 2100, and round-trip.
TEST(TimeToDate, AgreesWithGmtimeAndRoundTrips) {
  std::mt19937_64 rng(20091215);
  std::uniform_int_distribution<int64_t> dist(0, int64_t(1) << 36);
  for (int i = 0; i < 200000; ++i) {
    // The first half is masked to 31 bits and ends in January 2038; the second half reaches 2^36
    // seconds, past the year 4000. No value is negative, so the refused -1 cannot come up.
    int64_t t = i < 100000 ? int64_t(rng() & 0x7FFFFFFF) : dist(rng);
    time_t tt = static_cast<time_t>(t);
    struct tm ref {};
    ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
    int y, mo, d, h, mi, s;
    ASSERT_EQ(time_to_date(&y, &mo, &d, &h, &mi, &s, t), 1);
    ASSERT_EQ(y, ref.tm_year + 1900) << t;
    ASSERT_EQ(mo, ref.tm_mon + 1) << t;
    ASSERT_EQ(d, ref.tm_mday) << t;
    ASSERT_EQ(h, ref.tm_hour) << t;
    ASSERT_EQ(mi, ref.tm_min) << t;
    ASSERT_EQ(s, ref.tm_sec) << t;
    ASSERT_EQ(date_to_time(y, mo, d, h, mi, s), t);
  }
}

TEST(StdTime, FollowsTheSystemClock) {
  int64_t before = static_cast<int64_t>(time(nullptr));
  int64_t now = std_time();
  EXPECT_GE(now, before);
  // The five seconds leave room for a slow machine between the two clock readings.
  EXPECT_LE(now, before + 5);
}

}  // namespace
