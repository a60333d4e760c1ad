/*
 * Checks the two conversions between int32 second counts and day-based double values, whose zero
 * count lies at 1970-01-01 08:00:00. Fixed tables pin exact bit patterns, limits, wrapping and
 * rounding, each row carrying a text that names the failing case. A last test sends the full int32
 * range through both conversions on several threads, which catches rounding errors that the tables
 * would miss.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "krandel.h"

namespace {

// Copying the bytes reads the representation without breaking the aliasing rules, as a pointer
// cast would.
uint64_t BitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double FromBits(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// 25569 days plus 8/24, counted from 1899-12-30 00:00:00. The third has no finite binary form, so
// the bits fix which double is meant.
const double kEpoch = FromBits(0x40D8F85555555555);  // 1970-01-01 08:00:00
// 1/86400 of a day, rounded to a double.
const double kSecond = FromBits(0x3EE845C8A0CE5129);
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Counts to values: exact bits, and back to the same count.
TEST(SecondsToDateTime, GivesExactBitsAndConvertsBack) {
    struct Case {
        int32_t seconds;
        uint64_t bits;
        const char* when;
    } cases[] = {
        {0, 0x40D8F85555555555, "1970-01-01 08:00:00"},
        {1, 0x40D8F8555585E0E6, "1970-01-01 08:00:01"},
        {86400, 0x40D8F89555555555, "1970-01-02 08:00:00"},
        {-1, 0x40D8F8555524C9C4, "1970-01-01 07:59:59"},
        {-86400, 0x40D8F81555555555, "1969-12-31 08:00:00"},
        {INT32_MAX, 0x40E89F0EFAF98D76, "2038-01-19 11:14:07"},
        {INT32_MIN, 0x4086519690E08580, "1901-12-14 04:45:52"},
    };
    for (const Case& c : cases) {
        const DateTimeValue value = KrandelSecondsToDateTime(c.seconds);
        // Comparing bits rather than doubles also tells 0.0 from -0.0 and allows no tolerance.
        EXPECT_EQ(BitsOf(value), c.bits) << c.when;
        EXPECT_EQ(KrandelDateTimeToSeconds(value), c.seconds) << c.when;
    }
    // Doubles near the epoch lie 2^-38 day apart, so adding a whole day is exact and plain
    // equality can hold.
    EXPECT_EQ(KrandelSecondsToDateTime(86400), kEpoch + 1.0);
    EXPECT_EQ(KrandelSecondsToDateTime(INT32_MAX), 50424.46813657407);
    EXPECT_EQ(KrandelSecondsToDateTime(INT32_MIN), 714.1985185185185);
}

TEST(DateTimeToSeconds, SpecialValuesLimitsAndWrapping) {
    // Counts beyond int32 wrap modulo 2^32, while values outside the years 100 to 9999 are first
    // held at the nearest limit. 2958465.0 is 253402185600 s after the epoch; less 59 * 2^32 that
    // leaves -884864, and later values give the same. NaN gives 0, which a caller can't tell from
    // the epoch.
    struct Case {
        double value;
        int32_t seconds;
        const char* what;
    } cases[] = {
        {kEpoch, 0, "the epoch"},
        {kNaN, 0, "NaN"},
        {-kNaN, 0, "negative NaN"},
        {50424.46813657407, INT32_MAX, "2038-01-19 11:14:07"},
        {50424.468148148146, INT32_MIN, "2038-01-19 11:14:08 wraps"},
        {2958465.0, -884864, "9999-12-31 00:00:00"},
        {2958465.5, -884864, "later than 9999-12-31 00:00:00"},
        {1e308, -884864, "1e308"},
        {kInf, -884864, "+infinity"},
        {-657434.0, 1118054144, "0100-01-01 00:00:00"},
        {-657434.5, 1118054144, "earlier than 0100-01-01"},
        {-1e308, 1118054144, "-1e308"},
        {-kInf, 1118054144, "-infinity"},
    };
    for (const Case& c : cases) EXPECT_EQ(KrandelDateTimeToSeconds(c.value), c.seconds) << c.what;
}

// Times between whole seconds round down, on both sides of the epoch; the tolerance lets a time a few
// microseconds early count as the next second.
TEST(DateTimeToSeconds, FractionsRoundDown) {
    // Half a second before the epoch must give -1; cutting off the fraction would give 0. The 5
    // microsecond offset is about 16 steps between neighbouring doubles here, so it survives the
    // subtraction.
    struct Case {
        double value;
        int32_t seconds;
        const char* what;
    } cases[] = {
        {kEpoch + 1.5 * kSecond, 1, "1.5 s after the epoch"},
        {kEpoch + 0.999 * kSecond, 0, "0.999 s after the epoch"},
        {kEpoch - 5e-6 / 86400, 0, "5 microseconds before the epoch"},
        {kEpoch - 0.5 * kSecond, -1, "0.5 s before the epoch"},
        {kEpoch - 1.5 * kSecond, -2, "1.5 s before the epoch"},
        {kEpoch + 86400.5 * kSecond, 86400, "half a second into the next day"},
    };
    for (const Case& c : cases) EXPECT_EQ(KrandelDateTimeToSeconds(c.value), c.seconds) << c.what;
}

// Before 1899-12-30 whole days count backwards and the time of day forwards.
TEST(DateTimeToSeconds, NegativeValuesCountTheFractionForwards) {
    // -1.25 is 1899-12-29 06:00:00, linearly -0.75 days: 2209255200 s before the epoch, wrapped.
    EXPECT_EQ(KrandelDateTimeToSeconds(-1.25), static_cast<int32_t>(-2209255200LL + 4294967296LL));
    // -0.75 is 1899-12-30 18:00:00, the same time as 0.75.
    EXPECT_EQ(KrandelDateTimeToSeconds(-0.75), KrandelDateTimeToSeconds(0.75));
    // Negative zero carries a sign bit but must not be taken for an earlier day.
    EXPECT_EQ(KrandelDateTimeToSeconds(-0.0), KrandelDateTimeToSeconds(0.0));
    // Six hours into 1899-12-29 come 18 hours before 1899-12-30 00:00:00.
    EXPECT_EQ(KrandelDateTimeToSeconds(-1.25) + 18 * 3600, KrandelDateTimeToSeconds(0.0));
}

// Every whole second converts to a value and back to itself. The 2^32 counts are split over threads to
// keep the test short in unoptimised builds.
TEST(DateTimeConversions, RoundTripOfEveryCount) {
    // Both ends are inclusive. They are 64-bit so that the loop can step past INT32_MAX and stop.
    struct Chunk {
        int64_t first;
        int64_t last;
        int64_t failures = 0;
        int64_t firstFailure = 0;
    };
    // hardware_concurrency may return 0, hence the lower bound of one thread.
    const int64_t threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    const int64_t total = int64_t{1} << 32;
    std::vector<Chunk> chunks;
    for (int64_t i = 0; i < threads; ++i) {
        // Multiplying before dividing makes neighbouring ranges meet without gap or overlap even
        // when the division leaves a remainder. With 3 threads the first range ends at -715827884
        // and the second starts at -715827883.
        chunks.push_back({INT32_MIN + total * i / threads, INT32_MIN + total * (i + 1) / threads - 1});
    }
    std::vector<std::thread> workers;
    // The vector is complete before the first thread starts, since growing it later could move the
    // elements the threads refer to. Each thread writes only to its own chunk, so no lock is
    // needed.
    for (Chunk& chunk : chunks) {
        workers.emplace_back([&chunk] {
            for (int64_t n = chunk.first; n <= chunk.last; ++n) {
                const int32_t seconds = static_cast<int32_t>(n);
                if (KrandelDateTimeToSeconds(KrandelSecondsToDateTime(seconds)) != seconds) {
                    if (chunk.failures++ == 0) chunk.firstFailure = n;
                }
            }
        });
    }
    // Joining makes the workers' plain, non-atomic results visible to the checks below.
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(chunks.front().first, INT32_MIN);
    EXPECT_EQ(chunks.back().last, INT32_MAX);
    for (const Chunk& chunk : chunks) {
        EXPECT_EQ(chunk.failures, 0) << "first failing count " << chunk.firstFailure;
    }
}
