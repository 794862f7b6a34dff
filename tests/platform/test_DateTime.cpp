/*
 * Tests date-time serial values, where the whole part counts days from 1899-12-30 and the fraction
 * is the time of day. It also covers validation of parts, local-time conversions and the
 * replaceable clock. Decode and Show turn a value into one fixed text, so a mismatch shows all
 * parts at once. TTimeZone switches TZ for a single test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "PlatformTestUtil.h"
#include "platform/DateTime.h"

namespace {

struct TParts {
    int Year, Month, Day, Hour, Minute, Second, MSec;
};

TParts Decode(TDateTime V) {
    TParts P{};
    DecodeDate(V, P.Year, P.Month, P.Day);
    DecodeTime(V, P.Hour, P.Minute, P.Second, P.MSec);
    return P;
}

std::string Show(const TParts& P) {
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", P.Year, P.Month, P.Day,
                  P.Hour, P.Minute, P.Second, P.MSec);
    return Buf;
}

// Switches the process time zone for one test.
class TTimeZone {
public:
    // FEnv sets TZ before the body runs tzset, so the C library's local-time calls see the new
    // zone.
    explicit TTimeZone(const std::string& Tz) : FEnv("TZ", Tz) { tzset(); }
    ~TTimeZone() { tzset(); }

private:
    TEnvOverride FEnv;
};

}  // namespace

TEST(DateTimeTest, DatesCountDaysFrom18991230) {
    struct TCase {
        int Y, M, D;
        double Value;
    };
    // For example, 1970-01-01 is day 25569 and 0001-01-01 is day -693593; days before the base
    // date are negative.
    const TCase Cases[] = {
        {1899, 12, 30, 0},       {1899, 12, 31, 1},        {1900, 1, 1, 2},
        {1899, 12, 29, -1},      {1970, 1, 1, 25569},      {2000, 1, 1, 36526},
        {2024, 2, 29, 45351},    {9999, 12, 31, 2958465},  {1, 1, 1, -693593},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(EncodeDate(C.Y, C.M, C.D), C.Value) << C.Y << "-" << C.M << "-" << C.D;
        int Y = 0, M = 0, D = 0;
        DecodeDate(C.Value, Y, M, D);
        // Folding the date into yyyymmdd lets one comparison report the whole date.
        EXPECT_EQ(Y * 10000 + M * 100 + D, C.Y * 10000 + C.M * 100 + C.D) << C.Value;
    }
}

TEST(DateTimeTest, EncodeDecodeRoundTripsToTheMillisecond) {
    const TParts Cases[] = {
        {2024, 3, 15, 13, 5, 7, 89},   {2024, 3, 15, 23, 59, 59, 999}, {2024, 3, 15, 0, 0, 0, 1},
        {1899, 12, 30, 12, 0, 0, 0},   {1899, 12, 29, 6, 0, 0, 0},     {1850, 7, 4, 18, 30, 15, 555},
        {9999, 12, 31, 23, 59, 59, 999}, {1, 1, 1, 0, 0, 0, 1},       {2000, 2, 29, 11, 11, 11, 111},
    };
    for (const auto& C : Cases) {
        const TDateTime V = EncodeDateTime(C.Year, C.Month, C.Day, C.Hour, C.Minute, C.Second, C.MSec);
        EXPECT_EQ(Show(Decode(V)), Show(C));
    }
    // Before day 0 the fraction is still the time of day.
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);

    // Every millisecond of a second, at dates where the double holds the fewest fraction bits.
    for (const int Year : {1900, 2024, 9999}) {
        for (int Ms = 0; Ms < 1000; ++Ms) {
            const TDateTime V = EncodeDateTime(Year, 12, 31, 23, 59, 58, Ms);
            const TParts P = Decode(V);
            // ASSERT stops at the first bad millisecond, so a failure does not produce a thousand
            // messages.
            ASSERT_EQ(P.MSec, Ms) << Year;
            ASSERT_EQ(P.Second, 58) << Year;
        }
    }
}

TEST(DateTimeTest, DecodeRoundsDateAndTimeTogether) {
    // Half a millisecond before midnight rounds up to the next day, and both parts agree.
    const TDateTime V = EncodeDate(2024, 12, 31) + (86400000.0 - 0.4) / 86400000.0;
    // 0.4 ms rounds up to the next whole millisecond, which is midnight, so the date rolls to the
    // next year as well.
    EXPECT_EQ(Show(Decode(V)), "2025-01-01 00:00:00.000");
}

TEST(DateTimeTest, InvalidPartsAreRejected) {
    struct TCase {
        int Y, M, D, H, N, S, Ms;
    };
    // The cases cover 2023 and 1900 (not leap years), month 13, April 31, year 0, day 0, hour 24,
    // minute 60, second 60, and milliseconds of 1000 and -1.
    const TCase Cases[] = {
        {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},
        {2024, 4, 31, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0},     {2024, 1, 0, 0, 0, 0, 0},
        {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0},
        {2024, 1, 1, 0, 0, 0, 1000}, {2024, 1, 1, 0, 0, 0, -1},
    };
    for (const auto& C : Cases)
        EXPECT_THROW(EncodeDateTime(C.Y, C.M, C.D, C.H, C.N, C.S, C.Ms), EConvertError)
            << C.Y << "-" << C.M << "-" << C.D << " " << C.H << ":" << C.N << ":" << C.S << "." << C.Ms;
}

TEST(DateTimeTest, DayOfWeekStartsOnSunday) {
    // Days are numbered 1 for Sunday through 7 for Saturday, and the time of day does not change
    // the day.
    EXPECT_EQ(DayOfWeek(0), 7);                            // 1899-12-30, a Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 1, 7)), 1);       // Sunday
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 1, 1) + 0.9), 2);  // Monday evening
    EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 24)), 1);     // a Sunday before day 0
    // -1.75 is 1899-12-29, a Friday, even though the value lies below day -1.
    EXPECT_EQ(DayOfWeek(EncodeDateTime(1899, 12, 29, 18, 0, 0, 0)), 6);
}

TEST(DateTimeTest, SystemClockConversionsUseLocalTime) {
    // In a POSIX TZ string, "-3" means three hours ahead of UTC.
    TTimeZone Zone("QST-3");  // three hours east of UTC, no daylight saving
    EXPECT_EQ(Show(Decode(UnixTimeToDateTime(0))), "1970-01-01 03:00:00.000");
    // 999999999 ns is cut to 999 ms, so 86399 s ends one millisecond before 03:00 of the next day.
    EXPECT_EQ(Show(Decode(UnixTimeToDateTime(86399, 999999999))), "1970-01-02 02:59:59.999");
    // A negative nanosecond count borrows from the seconds: 10 s minus 1 ns is 9.999.
    EXPECT_EQ(Show(Decode(UnixTimeToDateTime(10, -1))), "1970-01-01 03:00:09.999");

    const auto Point = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(89);
    const TDateTime V = SystemTimeToDateTime(Point);
    EXPECT_EQ(Show(Decode(V)), "2023-11-15 01:13:20.089");
    // Converting back gives the exact system time point, to the millisecond.
    EXPECT_EQ(DateTimeToSystemTime(V), Point);
}

TEST(DateTimeTest, NowFollowsTheClockAndCanBeReplaced) {
    using std::chrono::system_clock;
    const TDateTime Before = SystemTimeToDateTime(system_clock::now());
    const TDateTime N = Now();
    const TDateTime After = SystemTimeToDateTime(system_clock::now());
    // Now lies between two direct readings of the system clock taken around it.
    EXPECT_LE(Before, N);
    EXPECT_LE(N, After);
    // Whole milliseconds.
    const double Ms = N * 86400000.0;
    EXPECT_NEAR(Ms, std::round(Ms), 0.01);
    // Date is the whole-day part of Now.
    EXPECT_EQ(Date(), std::trunc(Now()));

    const TDateTime Fixed = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
    SetClockForTesting([Fixed] { return Fixed; });
    EXPECT_EQ(Now(), Fixed);
    EXPECT_EQ(Date(), EncodeDate(2024, 5, 6));
    // A null clock puts the real system clock back.
    SetClockForTesting(nullptr);
    EXPECT_GT(Now(), EncodeDate(2024, 1, 1));
}
