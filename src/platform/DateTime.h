#pragma once
// The host's date-time type: days since 30 December 1899 as a double, the fraction being the
// local time of day.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

#include "platform/SysBase.h"

using TDateTime = double;

// Raised by the Encode functions for a date or time that does not exist.
QUILL_DECLARE_EXCEPTION(EConvertError, Exception);

// Smallest value of the type, used for "no date".
constexpr TDateTime MinDateTime = -693593.99999999;

// The current local date and time. Tests may replace the clock (SetClockForTesting).
TDateTime Now();
// Today's date without the time.
TDateTime Date();
// Replaces the clock behind Now(); an empty function restores the system clock.
void SetClockForTesting(std::function<TDateTime()> Clock);

// Encoding raises EConvertError for values out of range (month 13, 30 February, hour 24, ...).
// Decoding rounds to the nearest millisecond; a value before 1899-12-30 counts its fraction as
// the time of day too (-1.25 is 29 December 1899, 06:00).
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Minute, int Second, int MSec);
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MSec);
void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime Value, int& Hour, int& Minute, int& Second, int& MSec);
// Day of week 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime Value);

// Conversions between the system clock and local date-time values, to the millisecond
// (sub-millisecond parts are cut off).
TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point Point);
std::chrono::system_clock::time_point DateTimeToSystemTime(TDateTime Value);
TDateTime UnixTimeToDateTime(time_t Seconds, int64_t Nanoseconds = 0);
