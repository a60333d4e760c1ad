// The cached local-time conversion gives the C library's results in every zone: across daylight-saving
// changes, with TZ unset, for out-of-range fields, and after the zone changes under it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custom_md_spi.h"
#include "kline_manager.h"
#include "local_time.h"
#include "store_settings.h"
#include "tick_data_storage.h"
#include "tick_test_support.h"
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

// Times around the daylight-saving changes of the zones below, and one of each season.
const Fields kProbeTimes[] = {{2025, 3, 9, 1, 30, 0},  {2025, 3, 9, 2, 30, 0},   {2025, 3, 9, 3, 30, 0},
                              {2025, 3, 30, 2, 30, 0}, {2025, 10, 26, 2, 30, 0}, {2025, 11, 2, 1, 30, 0},
                              {2025, 7, 1, 9, 30, 15}, {2025, 1, 3, 9, 30, 15}};

// The zone is followed through whatever way the environment changed since the last conversion, without
// searching it on every conversion.
#if !defined(_WIN32)
TEST_F(LocalTimeTest, CacheFollowsEveryWayTheEnvironmentChanges) {
    static char putBuffer[] = "TZ=CST-8";
    struct Step {
        const char* name;
        void (*change)();
    } steps[] = {
        {"set", [] { setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1); }},
        {"another value", [] { setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); }},
        {"an earlier value again", [] { setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1); }},
        {"unset", [] { unsetenv("TZ"); }},
        {"others added while unset", [] { setenv("TESSALY_A", "1", 1), setenv("TESSALY_B", "2", 1); }},
        {"one removed and TZ added in its place",
         [] { unsetenv("TESSALY_A"), setenv("TZ", "IST-1GMT0,M10.5.0,M3.5.0/1", 1); }},
        {"an entry before TZ removed", [] { unsetenv("TESSALY_B"); }},
        {"unset, with two more entries",
         [] { unsetenv("TZ"), setenv("TESSALY_A", "1", 1), setenv("TESSALY_Y", "1", 1); }},
        // The table ends with the same pointers as before, one place further on.
        {"an entry removed, TZ added, the last entry removed and put back",
         [] {
             unsetenv("TESSALY_A"), setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1), unsetenv("TESSALY_Y");
             setenv("TESSALY_Y", "1", 1);
         }},
        {"put", [] { putenv(putBuffer); }},
        {"its text changed in place", [] { std::memcpy(putBuffer, "TZ=JST-9", 8); }},
        {"its name changed in place", [] { std::memcpy(putBuffer, "XZ", 2); }},
        {"set again", [] { setenv("TZ", "CST-8", 1); }},
    };
    for (const Step& step : steps) {
        // Learn every day asked below before the change.
        for (const Fields& f : kProbeTimes)
            platform::LocalSecondsOf(f.year, f.month, f.day, f.hour, f.minute, f.second);
        step.change();
        for (const Fields& f : kProbeTimes) {
            EXPECT_EQ(platform::LocalSecondsOf(f.year, f.month, f.day, f.hour, f.minute, f.second),
                      platform::LocalSecondsDirect(f.year, f.month, f.day, f.hour, f.minute, f.second))
                << step.name << " " << Text(f);
        }
    }
    unsetenv("XZ");
    unsetenv("TESSALY_Y");
}
#endif

// Both stores take the time of an update from one conversion; a zone changed between two updates is the
// zone of the second, for the tick and for the bars, as the C library converts it.
// The fixture's storage root takes the open bars the handler writes when it goes.
class UpdateTimeTest : public tick_test::TickStoreTest {
  protected:
    void TearDown() override {
        g_klineStorageMode.store(savedKlines);
        SetTimeZone("CST-8");
        tick_test::TickStoreTest::TearDown();
    }
    const int32_t savedKlines = g_klineStorageMode.load();
};

TEST_F(UpdateTimeTest, UpdatesFollowAZoneChangedBetweenThem) {
    g_tickStorageMode.store(StorageCallbackOnly);
    g_klineStorageMode.store(StorageCallbackOnly);
    struct Update {
        const char* zone;  // nullptr: unset
        const char* instrument;
        const char* day;
        const char* time;
    } updates[] = {
        {"CST-8", "rb2505", "20250309", "09:30:15"},
        {"EST5EDT,M3.2.0,M11.1.0", "rb2506", "20250309", "01:30:00"},  // just before the change
        {"EST5EDT,M3.2.0,M11.1.0", "rb2507", "20250309", "03:30:00"},  // just after it
        {nullptr, "rb2508", "20250309", "09:30:15"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "rb2509", "20250701", "09:30:15"},
    };
    {
        CustomMdSpi handler;
        ASSERT_TRUE(handler.SetCallback(tick_test::RecordingCallback, PayloadVendorRecord));
        for (const Update& update : updates) {
            SetTimeZone(update.zone);
            tick_test::DepthFields fields;
            fields.instrument = update.instrument;
            fields.tradingDay = update.day;
            fields.updateTime = update.time;
            CThostFtdcDepthMarketDataField depth = tick_test::MakeDepth(fields);
            handler.OnRtnDepthMarketData(&depth);
        }
        const std::vector<TickData> ticks = tick_test::RecordedTicks();
        ASSERT_EQ(ticks.size(), std::size(updates));
        for (size_t i = 0; i < ticks.size(); ++i) {
            const Update& update = updates[i];
            SetTimeZone(update.zone);
            const int year = std::atoi(std::string(update.day, 4).c_str());
            const int month = std::atoi(std::string(update.day + 4, 2).c_str());
            const int day = std::atoi(update.day + 6);
            const int hour = std::atoi(update.time), minute = std::atoi(update.time + 3);
            const int second = std::atoi(update.time + 6);
            const int64_t expected = platform::LocalSecondsDirect(year, month, day, hour, minute, second);
            const std::string name = update.zone != nullptr ? update.zone : "TZ unset";
            const int64_t t = ticks[i].t;  // out of the packed record
            EXPECT_EQ(t, expected) << name;
            // The minute bar the update opened starts at its minute.
            const KlineBarState& bar =
                handler.klineManager.barStates.at(std::string(update.instrument) + "_KLineM1");
            EXPECT_EQ(
                std::chrono::duration_cast<std::chrono::seconds>(bar.startTime.time_since_epoch()).count(),
                expected - second)
                << name;
        }
    }
}

}  // namespace
