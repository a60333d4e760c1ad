// Turning depth updates into tick records: volumes, times, field mapping and tick order.
// Fields of the packed TickData are compared through "+" so that no reference binds to a misaligned field.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tick_data_storage.h"
#include "tick_test_support.h"

using tick_test::DepthFields;
using tick_test::MakeDepth;

namespace {

// Seconds since 1970 UTC of a civil time at UTC+8 (the zone the tests run in), computed without mktime.
int64_t LocalSeconds(int y, int m, int d, int hh, int mm, int ss) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the counted year. For 3 January 2025 y becomes 2024, so era is 5 and yoe is 24.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March, where March is month 0 and January month 10. 3 January gives (153 * 10 +
    // 2) / 5 + 3 - 1 = 308. The day is simply added, so one past the end of its month runs on into
    // the next.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1 January
    // 1970. For 3 January 2025 this is 5 * 146097 + 9074 - 719468 = 20091 days; with 09:30:15 and
    // the eight hours taken off, 1735867815 seconds.
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss - 8 * 3600;
}

// A tick's volume is its cumulative volume less the last one remembered for the instrument, or 0
// when none is remembered or the volume fell. In 5000, 20, 35 the 20 counts nothing but becomes
// the new base, so the next tick gets 35 - 20 = 15.
TEST(TickVolume, PerTickVolumeFromCumulativeVolumes) {
    struct Case {
        const char* name;
        std::vector<int> cumulative;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"rise then flat", {100, 150, 150}, {0, 50, 0}},
        {"first tick counts nothing", {777}, {0}},
        {"after a zero volume the real difference", {0, 40, 45}, {0, 40, 5}},
        {"falling volume starts over", {5000, 20, 35}, {0, 0, 15}},
        {"zero after zero", {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The last volumes live in the store, so each case needs a new one; a shared store would
        // give the first tick of a case a base left by the case before.
        TickDataStorage storage;
        std::vector<uint32_t> got;
        for (int volume : c.cumulative) {
            DepthFields fields;
            fields.volume = volume;
            TickData tick = storage.convertToTickData(MakeDepth(fields));
            got.push_back(+tick.v);
            EXPECT_EQ(+tick.tv, static_cast<uint64_t>(volume)) << c.name;
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(storage.lastVolumes.at("rb2505"), c.cumulative.back()) << c.name;
    }
}

// The remembered volume is kept per instrument and not per day: rb2505 goes from 130 on 3 January
// to 160 on 6 January and gets 30, although IF2506 ticks came in between and the trading day
// changed.
TEST(TickVolume, InstrumentsAreIndependentAndDaysContinue) {
    TickDataStorage storage;
    struct Step {
        const char* instrument;
        const char* day;
        int volume;
        uint32_t expected;
    } steps[] = {
        {"rb2505", "20250103", 100, 0},  {"IF2506", "20250103", 500, 0},  {"rb2505", "20250103", 130, 30},
        {"IF2506", "20250103", 520, 20}, {"rb2505", "20250106", 160, 30},
    };
    for (const Step& step : steps) {
        DepthFields fields;
        fields.instrument = step.instrument;
        fields.tradingDay = step.day;
        fields.volume = step.volume;
        EXPECT_EQ(+storage.convertToTickData(MakeDepth(fields)).v, step.expected)
            << step.instrument << step.volume;
    }
    EXPECT_EQ(storage.lastVolumes.size(), 2u);
}

// Fields not set here have the defaults of MakeDepth, which also puts the bid 1.0 below and the
// ask 1.0 above the last price: 3502.5 gives 3501.5 and 3503.5.
TEST(TickConversion, CopiesEveryField) {
    TickDataStorage storage;
    DepthFields fields;
    fields.millisec = 500;
    fields.volume = 1234;
    fields.lastPrice = 3502.5;
    CThostFtdcDepthMarketDataField depth = MakeDepth(fields);
    // A negative volume must come through with its sign, so bv1 has to stay a signed field.
    depth.BidVolume1 = -3;
    TickData tick = storage.convertToTickData(depth);

    EXPECT_EQ(+tick.t, LocalSeconds(2025, 1, 3, 9, 30, 15));
    EXPECT_EQ(+tick.ms, 500);
    EXPECT_EQ(+tick.lp, 3502.5);
    EXPECT_EQ(+tick.op, 3490.0);
    EXPECT_EQ(+tick.hp, 3510.0);
    EXPECT_EQ(+tick.lop, 3480.0);
    EXPECT_EQ(+tick.ap, 3495.5);
    EXPECT_EQ(+tick.v, 0u);
    EXPECT_EQ(+tick.oi, 12345u);  // 12345.9 truncated
    EXPECT_EQ(+tick.tv, 1234u);
    EXPECT_EQ(+tick.tt, 1.5e8);
    EXPECT_EQ(+tick.bp1, 3501.5);
    EXPECT_EQ(+tick.bv1, -3);
    EXPECT_EQ(+tick.ap1, 3503.5);
    EXPECT_EQ(+tick.av1, 9);

    // Milliseconds keep their low 16 bits; open interest that no unsigned integer holds does not wrap.
    depth.UpdateMillisec = 70000;
    depth.OpenInterest = -5.0;
    tick = storage.convertToTickData(depth);
    // 70000 - 65536 = 4464 is what the 16-bit field holds.
    EXPECT_EQ(+tick.ms, 70000 & 0xFFFF);
    EXPECT_EQ(+tick.oi, 0u);
}

TEST(TickConversion, TimeComesFromTradingDayNotActionDay) {
    TickDataStorage storage;
    DepthFields fields;
    fields.tradingDay = "20250106";  // Monday
    fields.updateTime = "21:05:00";
    CThostFtdcDepthMarketDataField depth = MakeDepth(fields);
    std::strcpy(depth.ActionDay, "20250103");  // the Friday evening it happened
    EXPECT_EQ(+storage.convertToTickData(depth).t, LocalSeconds(2025, 1, 6, 21, 5, 0));
}

TEST(TickConversion, UnterminatedVendorTextsStayInsideTheirFields) {
    TickDataStorage storage;
    DepthFields fields;
    CThostFtdcDepthMarketDataField depth = MakeDepth(fields);
    std::memcpy(depth.UpdateTime, "09:30:15X", 9);  // no terminating zero: the tail is ignored
    // All 81 bytes are filled, so a key read up to a terminating zero would run on into the
    // neighbouring field.
    std::memset(depth.InstrumentID, 'a', sizeof depth.InstrumentID);
    TickData tick = storage.convertToTickData(depth);
    EXPECT_EQ(+tick.t, LocalSeconds(2025, 1, 3, 9, 30, 15));
    EXPECT_EQ(storage.lastVolumes.begin()->first, std::string(81, 'a'));
}

// Two results stand for failure: 0 when the text has the wrong length or cannot be read, -1 when
// the time is outside the range. 0 is also a real result, since 08:00:00 at UTC+8 on 1 January
// 1970 is second 0 in UTC.
TEST(ParseTime, Rules) {
    struct Case {
        const char* tradingDay;
        const char* updateTime;
        int64_t expected;
    } cases[] = {
        {"20250103", "09:30:15", LocalSeconds(2025, 1, 3, 9, 30, 15)},
        {"20250103", "09:30:15.5", LocalSeconds(2025, 1, 3, 9, 30, 15)},  // longer: tail ignored
        {"20250103", "09-30-15", LocalSeconds(2025, 1, 3, 9, 30, 15)},    // separators not looked at
        {"20250231", "10:00:00", LocalSeconds(2025, 3, 3, 10, 0, 0)},     // 31 February rolls over
        {"20241231", "23:59:60", LocalSeconds(2025, 1, 1, 0, 0, 0)},
        {"2025013", "09:30:15", 0},    // 7 characters
        {"202501031", "09:30:15", 0},  // 9 characters
        {"20250103", "9:30:15", 0},    // 7 characters
        {"2025ab03", "09:30:15", 0},   // letters in the month
        {"20250103", "09:xx:15", 0},
        {"", "", 0},
        {"20250103", "09:3a:15", LocalSeconds(2025, 1, 3, 9, 3, 15)},  // reading stops at the letter
        // Times the conversion cannot represent, before 1970 UTC or after the year 3000, give -1 everywhere.
        {"19700101", "08:00:00", 0},
        {"19700101", "07:59:59", -1},
        {"19600101", "09:30:15", -1},
        {"30001231", "23:59:59", LocalSeconds(3000, 12, 31, 23, 59, 59)},
        {"30010102", "09:30:15", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseTime(c.tradingDay, c.updateTime), c.expected) << c.tradingDay << " " << c.updateTime;
    }
}

TEST(TickOrder, ByTimeThenMilliseconds) {
    struct Case {
        int64_t at;
        uint16_t ams;
        int64_t bt;
        uint16_t bms;
        bool less;
        bool greater;
    } cases[] = {
        {10, 999, 11, 0, true, false}, {10, 1, 10, 2, true, false},   {10, 5, 10, 5, false, false},
        {-1, 0, 0, 0, true, false},    {12, 0, 11, 900, false, true},
    };
    for (const Case& c : cases) {
        TickData a = tick_test::MakeTick(c.at, c.ams);
        TickData b = tick_test::MakeTick(c.bt, c.bms);
        EXPECT_EQ(tickTimeLess(a, b), c.less) << c.at << "." << c.ams << " vs " << c.bt << "." << c.bms;
        // The swapped call shows that the order is strict: for two equal ticks both directions
        // must be false, which std::sort requires of its comparison.
        EXPECT_EQ(tickTimeLess(b, a), c.greater) << c.at << "." << c.ams << " vs " << c.bt << "." << c.bms;
    }
}

class FileExistsTest : public tick_test::TickStoreTest {};

TEST_F(FileExistsTest, FilesAndDirectories) {
    TickDataStorage storage;
    EXPECT_FALSE(storage.fileExists((root / "missing.tick").string()));
    // Existence is all that is asked: a directory counts as well as a regular file.
    EXPECT_TRUE(storage.fileExists(root.string()));
    tick_test::WriteFileBytes(root / "present.tick", "x");
    EXPECT_TRUE(storage.fileExists((root / "present.tick").string()));
}

}  // namespace
