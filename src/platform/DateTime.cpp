/*
 * Converts between TDateTime values and calendar fields, the system clock and Unix times. Encoding
 * validates the fields and maps dates through DaysFromCivil. Decoding goes through SplitValue,
 * which rounds once to milliseconds so DecodeDate and DecodeTime agree, then through
 * CivilFromDays. Clock readings become local time through localtime_r and are encoded again. Now
 * can be redirected to a test clock held behind ClockMutex.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <mutex>

namespace {

constexpr int64_t MSecsPerDay = 86400000;
// Days between 1899-12-30 (day 0 of TDateTime) and 1970-01-01.
constexpr int64_t UnixDateDelta = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
    // Counting from March puts 29 February at the end of the year, so leap days need no special
    // case; January and February belong to the previous year.
    Y -= M <= 2;
    // Floor division for negative years, so every 400-year era starts at a multiple of 400.
    const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
    const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
    const unsigned Doy = (153 * (M > 2 ? M - 3 : M + 9) + 2) / 5 + D - 1;
    const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
    // Worked example: 1970-01-01 gives 0 and 1899-12-30 gives -25569, which is why UnixDateDelta
    // is 25569.
    return Era * 146097 + static_cast<int64_t>(Doe) - 719468;
}

// Inverse of DaysFromCivil: -25569 gives 1899-12-30.
void CivilFromDays(int64_t Z, int& Year, int& Month, int& Day) {
    Z += 719468;
    const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
    const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
    const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
    const int64_t Y = static_cast<int64_t>(Yoe) + Era * 400;
    const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
    const unsigned Mp = (5 * Doy + 2) / 153;
    const unsigned D = Doy - (153 * Mp + 2) / 5 + 1;
    const unsigned M = Mp < 10 ? Mp + 3 : Mp - 9;
    Year = static_cast<int>(Y + (M <= 2));
    Month = static_cast<int>(M);
    Day = static_cast<int>(D);
}

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int DaysInMonth(int Year, int Month) {
    static const int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

// Splits a value into whole days and milliseconds of the day, rounding to the nearest
// millisecond once, so that date and time always agree (23:59:59.9996 is the next day 00:00).
void SplitValue(TDateTime Value, int64_t& Days, int64_t& MSecs) {
    // Non-finite or huge values decode as day 0 instead of overflowing llround.
    if (!std::isfinite(Value) || std::fabs(Value) > 1e8) Value = 0;
    const int64_t Total = std::llround(Value * static_cast<double>(MSecsPerDay));
    Days = Total / MSecsPerDay;  // truncates toward zero, as the type counts negative days
    // The time of day is the absolute remainder: -1.25 gives -108000000 ms, so day -1 with
    // 21600000 ms (06:00).
    MSecs = (Total < 0 ? -Total : Total) % MSecsPerDay;
}

std::mutex ClockMutex;
// When set, replaces the system clock in Now.
std::function<TDateTime()> TestClock;

TDateTime LocalTimeToDateTime(time_t Seconds, int MSec) {
    struct tm Tm {};
    // A failed conversion yields 0, the value of day 0.
    if (localtime_r(&Seconds, &Tm) == nullptr) return 0;
    // EncodeTime rejects second 60, so a leap second is clamped.
    const int Sec = Tm.tm_sec > 59 ? 59 : Tm.tm_sec;  // leap second
    return EncodeDateTime(Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Sec,
                          MSec);
}

}  // namespace

TDateTime Now() {
    {
        std::lock_guard<std::mutex> Lock(ClockMutex);
        if (TestClock) {
            auto Clock = TestClock;
            return Clock();
        }
    }
    return SystemTimeToDateTime(std::chrono::system_clock::now());
}

// trunc drops the fraction toward zero, which is the time of day for non-negative values.
TDateTime Date() { return std::trunc(Now()); }

void SetClockForTesting(std::function<TDateTime()> Clock) {
    std::lock_guard<std::mutex> Lock(ClockMutex);
    TestClock = std::move(Clock);
}

TDateTime EncodeDate(int Year, int Month, int Day) {
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
        Day > DaysInMonth(Year, Month))
        throw EConvertError("Invalid argument to date encode");
    // 1970-01-01 encodes as 0 + 25569 = 25569.0.
    return static_cast<TDateTime>(DaysFromCivil(Year, static_cast<unsigned>(Month),
                                                static_cast<unsigned>(Day)) +
                                  UnixDateDelta);
}

TDateTime EncodeTime(int Hour, int Minute, int Second, int MSec) {
    if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 ||
        MSec < 0 || MSec > 999)
        throw EConvertError("Invalid argument to time encode");
    const int64_t Ms = ((static_cast<int64_t>(Hour) * 60 + Minute) * 60 + Second) * 1000 + MSec;
    // 12:00:00.000 gives 43200000 / 86400000 = 0.5.
    return static_cast<double>(Ms) / static_cast<double>(MSecsPerDay);
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MSec) {
    const TDateTime D = EncodeDate(Year, Month, Day);
    const TDateTime T = EncodeTime(Hour, Minute, Second, MSec);
    // Before day 0 the time is subtracted, because a negative value's fraction also counts as time
    // of day: 29 December 1899 (-1) at 06:00 gives -1.25.
    return D >= 0 ? D + T : D - T;
}

void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day) {
    int64_t Days = 0, MSecs = 0;
    SplitValue(Value, Days, MSecs);
    // Days counts from 1899-12-30, so subtracting UnixDateDelta gives the 1970-based count
    // CivilFromDays expects.
    CivilFromDays(Days - UnixDateDelta, Year, Month, Day);
}

void DecodeTime(TDateTime Value, int& Hour, int& Minute, int& Second, int& MSec) {
    int64_t Days = 0, MSecs = 0;
    SplitValue(Value, Days, MSecs);
    MSec = static_cast<int>(MSecs % 1000);
    MSecs /= 1000;
    Second = static_cast<int>(MSecs % 60);
    MSecs /= 60;
    Minute = static_cast<int>(MSecs % 60);
    Hour = static_cast<int>(MSecs / 60);
}

int DayOfWeek(TDateTime Value) {
    int64_t Days = 0, MSecs = 0;
    SplitValue(Value, Days, MSecs);
    // Day 0 (1899-12-30) was a Saturday.
    const int64_t Mod = ((Days % 7) + 7) % 7;
    // Shifts so Sunday is 1: day 0 gives Mod 0 and returns 7 (Saturday), day 1 returns 1.
    return static_cast<int>((Mod + 6) % 7) + 1;
}

TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point Point) {
    using namespace std::chrono;
    const auto Ms = duration_cast<milliseconds>(Point.time_since_epoch()).count();
    int64_t Secs = Ms / 1000;
    int64_t Rem = Ms % 1000;
    // Floors negative times so the millisecond part stays 0 to 999: -1 ms becomes second -1 with
    // 999 ms.
    if (Rem < 0) {
        Rem += 1000;
        --Secs;
    }
    return LocalTimeToDateTime(static_cast<time_t>(Secs), static_cast<int>(Rem));
}

std::chrono::system_clock::time_point DateTimeToSystemTime(TDateTime Value) {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
    DecodeDate(Value, Year, Month, Day);
    DecodeTime(Value, Hour, Minute, Second, MSec);
    struct tm Tm {};
    Tm.tm_year = Year - 1900;
    Tm.tm_mon = Month - 1;
    Tm.tm_mday = Day;
    Tm.tm_hour = Hour;
    Tm.tm_min = Minute;
    Tm.tm_sec = Second;
    // -1 lets mktime decide whether daylight saving applies to that local time.
    Tm.tm_isdst = -1;
    const time_t Secs = mktime(&Tm);
    return std::chrono::system_clock::from_time_t(Secs) + std::chrono::milliseconds(MSec);
}

TDateTime UnixTimeToDateTime(time_t Seconds, int64_t Nanoseconds) {
    // Whole seconds inside Nanoseconds are carried into Secs first; a negative remainder borrows
    // one second.
    int64_t Secs = static_cast<int64_t>(Seconds) + Nanoseconds / 1000000000;
    int64_t Ns = Nanoseconds % 1000000000;
    if (Ns < 0) {
        Ns += 1000000000;
        --Secs;
    }
    // Sub-millisecond parts are cut off.
    return LocalTimeToDateTime(static_cast<time_t>(Secs), static_cast<int>(Ns / 1000000));
}
