// Calendar conversions on seconds since 1970-01-01 00:00 UTC.
//
// Times are 64-bit in memory; the stored formats that hold 32-bit times
// convert at their boundary. Both directions follow the Gregorian calendar.
#pragma once

#include <cstdint>

// The current time (the system clock, as time()).
int64_t std_time();

// The time of the given UTC date (year in full, month 1 to 12, day 1 to 31,
// hour 0 to 23, minute 0 to 59, second 0 to 59), or -1 when a field is out of
// range or the year is below 0. The day is not compared with the month's
// length: 2000-02-31 is the same time as 2000-03-02.
int64_t date_to_time(int year, int month, int day, int hour, int minute, int second);

// Splits t into its UTC date (year in full, month 1 to 12, day 1 to 31) and
// returns 1. The time -1 (the failure value of date_to_time) and times whose
// year does not fit an int are refused with 0, leaving the outputs untouched.
int time_to_date(int* year, int* month, int* day, int* hour, int* minute, int* second, int64_t t);
