// The cached local-time conversion gives the C library's results in every zone: across daylight-saving
// changes, with TZ unset, for out-of-range fields, and after the zone changes under it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kline_manager.h"
#include "local_time.h"
#include "tick_data_storage.h"
#include "time_zone_scope.h"

namespace {

class LocalTimeTest : public testing::Test {
  protected:
    void TearDown() override { SetTimeZone("CST-8"); }
};

struct Fields {
    int year, month, day, hour, minute, second;
};

// Every minute, at three seconds of it, of the days from `first` on.
std::vector<Fields> MinutesOf(Fields first, int days) {
    std::vector<Fields> all;
    for (int d = 0; d < days; ++d) {
        for (int minute = 0; minute < 24 * 60; ++minute) {
            for (int second : {0, 29, 59}) {
                all.push_back({first.year, first.month, first.day + d, minute / 60, minute % 60, second});
            }
        }
    }
    return all;
}

std::string Text(const Fields& f) {
    return std::to_string(f.year) + "-" + std::to_string(f.month) + "-" + std::to_string(f.day) + " " +
           std::to_string(f.hour) + ":" + std::to_string(f.minute) + ":" + std::to_string(f.second);
}

const char* const kZones[] = {
    "CET-1CEST,M3.5.0,M10.5.0/3",            // Central Europe
    nullptr,                                 // TZ unset: the system's zone file
    "CST-8",                                 // the tests' own zone
    "EST5EDT,M3.2.0,M11.1.0",                // North America
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // half an hour of daylight saving, southern summer
    "IST-1GMT0,M10.5.0,M3.5.0/1",            // "daylight saving" in winter, one hour behind
};

TEST_F(LocalTimeTest, CachedEqualsDirectAcrossDaylightSavingChanges) {
    std::vector<Fields> times;
    for (Fields start :
         {Fields{2025, 3, 8, 0, 0, 0}, Fields{2025, 3, 28, 0, 0, 0}, Fields{2025, 10, 4, 0, 0, 0},
          Fields{2025, 10, 24, 0, 0, 0}, Fields{2025, 11, 1, 0, 0, 0}}) {
        const std::vector<Fields> days = MinutesOf(start, 4);
        times.insert(times.end(), days.begin(), days.end());
    }
    // Every day of two years at two times, and fields out of their ranges, which the conversion
    // normalises.
    for (int day = 1; day <= 730; ++day) {
        times.push_back({2024, 1, day, 2, 30, 0});
        times.push_back({2024, 1, day, 13, 5, 7});
    }
    const Fields odd[] = {{2025, 13, 1, 9, 0, 0},  {2025, 0, 0, 0, 0, 0},      {2025, 2, 31, 9, 30, 15},
                          {2025, 3, 30, 25, 0, 0}, {2025, 3, 30, 2, 30, 75},   {2025, 10, 26, 2, 59, 99},
                          {2025, -3, 15, 9, 0, 0}, {2025, 1, 3, -5, 0, 0},     {1970, 1, 1, 0, 0, 0},
                          {1970, 1, 1, 12, 0, 0},  {1969, 12, 31, 23, 0, 0},   {3000, 12, 31, 23, 59, 59},
                          {3001, 1, 1, 12, 0, 0},  {9999, 99, 99, 99, 99, 99}, {-999, 1, 1, 0, 0, 0}};
    times.insert(times.end(), std::begin(odd), std::end(odd));

    for (const char* zone : kZones) {
        SetTimeZone(zone);
        const std::string name = zone != nullptr ? zone : "TZ unset";
        platform::LocalTimeCache batch;
        batch.FollowZone();
        int differences = 0;
        for (const Fields& f : times) {
            const int64_t direct =
                platform::LocalSecondsDirect(f.year, f.month, f.day, f.hour, f.minute, f.second);
            const int64_t cached =
                platform::LocalSecondsOf(f.year, f.month, f.day, f.hour, f.minute, f.second);
            const int64_t batched = batch.Seconds(f.year, f.month, f.day, f.hour, f.minute, f.second);
            if ((cached != direct || batched != direct) && ++differences <= 5) {
                ADD_FAILURE() << name << " " << Text(f) << ": direct " << direct << ", cached " << cached
                              << ", batch " << batched;
            }
        }
        EXPECT_EQ(differences, 0) << name;
    }
}

TEST_F(LocalTimeTest, CacheFollowsAChangeOfZone) {
    // Learnt in one zone, asked again in another: the answers are the new zone's.
    SetTimeZone("CST-8");
    const int64_t eastern = platform::LocalSecondsOf(2025, 7, 1, 9, 30, 0);
    SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
    const int64_t central = platform::LocalSecondsOf(2025, 7, 1, 9, 30, 0);
    EXPECT_EQ(central, platform::LocalSecondsDirect(2025, 7, 1, 9, 30, 0));
    EXPECT_EQ(central - eastern, 7 * 3600);
    SetTimeZone(nullptr);
    EXPECT_EQ(platform::LocalSecondsOf(2025, 7, 1, 9, 30, 0),
              platform::LocalSecondsDirect(2025, 7, 1, 9, 30, 0));
}

TEST_F(LocalTimeTest, RecordTimesUseTheCachedConversionExactly) {
    // Summer in Central Europe: standard time is asked for, so 09:30:15 is 08:30:15 UTC.
    SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
    const int64_t expected = platform::LocalSecondsDirect(2025, 7, 1, 9, 30, 15);
    EXPECT_EQ(expected, 1751358615);
    EXPECT_EQ(parseTime("20250701", "09:30:15"), expected);
    std::optional<KlineTimePoint> point = KlineManager::MakeTickTimePoint("20250701", "09:30:15", 500);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->time_since_epoch().count(), expected * 1000 + 500);
}

}  // namespace
