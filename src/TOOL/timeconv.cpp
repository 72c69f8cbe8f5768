// Calendar conversions on seconds since 1970-01-01 00:00 UTC.
#include "TOOL/timeconv.h"

#include <climits>
#include <ctime>

int64_t std_time() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t date_to_time(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || year < 0)
    return -1;
  // Counting years from March puts the leap day at the end of the year, so the
  // month offset is (367 * m) / 12 for every month.
  int64_t m = month - 2;
  int64_t y = year;
  if (m < 1) {
    m += 12;
    y -= 1;
  }
  int64_t days = y / 4 - y / 100 + y / 400 + (367 * m) / 12 + day + 365 * y - 719499;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Cumulative days before each month (entry m is the last day of month m,
// counted from 0), common and leap years.
const int kCumulative[2][13] = {
    {-1, 30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333, 364},
    {-1, 30, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
};

}  // namespace

int time_to_date(int* year, int* month, int* day, int* hour, int* minute, int* second, int64_t t) {
  if (t == -1) return 0;
  int64_t days = floorDiv(t, 86400);
  int64_t secs = t - days * 86400;
  // Whole 400-year Gregorian cycles (146097 days) from 2000-03-01, then the
  // year of the cycle; the year again starts in March here.
  int64_t z = days + 719468;  // days since 0000-03-01
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;                                    // 0 .. 146096
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 .. 399
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // from March 1st, 0 .. 365
  // Back to a January year.
  int64_t mp = (5 * doy + 2) / 153;  // 0 = March
  if (mp >= 10) y += 1;
  if (y < INT_MIN || y > INT_MAX) return 0;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int64_t janDoy = mp >= 10 ? doy - 306 : doy + 59 + (leap ? 1 : 0);  // day of the year from 0
  int m = 1;
  while (janDoy > kCumulative[leap][m]) ++m;
  *year = static_cast<int>(y);
  *month = m;
  *day = static_cast<int>(janDoy - kCumulative[leap][m - 1]);
  *hour = static_cast<int>(secs / 3600);
  *minute = static_cast<int>((secs % 3600) / 60);
  *second = static_cast<int>(secs % 60);
  return 1;
}
