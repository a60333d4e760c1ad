/*
 * Feeds market-data updates to KlineManager, which gathers them into bars for each instrument and
 * each row of the period table, and checks what comes out. An update goes in through Feed or
 * UpdateRealtimeKlines, changes the open bar in barStates under a key such as rb2505_KLineS5, and,
 * once it lies at or past the bar's end, sends the finished bar to the client callback and,
 * depending on the storage mode, to a file. FlushPendingKlines is the second way to the files, for
 * bars still open. Tests that loop over cases build a new manager for each case, as bars outlive a
 * single update.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "kline_live_support.h"

using namespace kline_live;

namespace {

// Seconds since the epoch for a local time on 2025-01-03, the day that also appears in the dated
// sec5 file names.
uint64_t At(int hour, int minute, int second) {
    return LocalTime(2025, 1, 3, hour, minute, second);
}

// Keeps the order of the events, so that comparing the result checks the sequence of the reports
// as well as their number.
std::vector<int32_t> Codes(const std::vector<Event>& events) {
    std::vector<int32_t> codes;
    for (const Event& e : events) codes.push_back(e.code);
    return codes;
}

// Bar starts are compared in whole seconds, the unit of KlineData::t; the cast drops any fraction
// of a second.
int64_t StartSeconds(const KlineBarState& state) {
    return std::chrono::duration_cast<std::chrono::seconds>(state.startTime.time_since_epoch()).count();
}

}  // namespace

// Client programs read K-lines by offset.
TEST(KlineRecord, FieldsLieAtTheirOffsets) {
    struct Case {
        const char* field;
        size_t offset;
        size_t expected;
    } cases[] = {
        {"t", offsetof(KlineData, t), 0},    {"o", offsetof(KlineData, o), 8},
        {"h", offsetof(KlineData, h), 16},   {"l", offsetof(KlineData, l), 24},
        {"c", offsetof(KlineData, c), 32},   {"v", offsetof(KlineData, v), 40},
        {"to", offsetof(KlineData, to), 48}, {"pc", offsetof(KlineData, pc), 56},
        {"tc", offsetof(KlineData, tc), 60},
    };
    for (const Case& c : cases) EXPECT_EQ(c.offset, c.expected) << c.field;
    // With tc at offset 60, a size of 64 leaves no room for padding at the end, so consecutive
    // records in an array or file lie exactly 64 bytes apart.
    EXPECT_EQ(sizeof(KlineData), 64u);
}

// KLineD1 has a length of 60 seconds just like KLineM1, so both rows gather the same one-minute
// bars. This is why later tests expect every finished minute twice.
TEST(KlineTable, RowsInTheirOrder) {
    struct Row {
        const char* name;
        const char* key;
        int32_t seconds;
        int32_t count;
    } rows[] = {
        {"KLineS5", "sec5", 5, 7200},
        {"KLineM1", "min1", 60, 600},
        {"KLineM5", "min5", 300, 120},
        {"KLineD1", "Day", 60, 600},
    };
    // Must stop the test on a mismatch, since the loop below indexes the table with the fixed
    // bound 4.
    ASSERT_EQ(sizeof(g_klinePeriods) / sizeof(g_klinePeriods[0]), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_klinePeriods[i].name, rows[i].name) << i;
        EXPECT_EQ(g_klinePeriods[i].key, rows[i].key) << i;
        EXPECT_EQ(g_klinePeriods[i].seconds, rows[i].seconds) << i;
        EXPECT_EQ(g_klinePeriods[i].count, rows[i].count) << i;
        // Compares addresses: the lookup has to return the table's own entry and not a copy.
        EXPECT_EQ(FindKlinePeriodByName(rows[i].name), &g_klinePeriods[i]) << i;
    }
}

namespace {

// The text is held as a std::string, so it remains readable after the callback has returned.
struct Call {
    int32_t code;
    int32_t flag;
    std::string text;
    TessalyValue value2;
};

// The callback is a plain function pointer and can't carry state, so the recorded calls live in a
// function-local static that the test has to clear itself.
std::vector<Call>& Calls() {
    static std::vector<Call> calls;
    return calls;
}

// value1 carries the address of the text as an integer. A zero is recorded as "(null)", because a
// std::string must not be built from a null pointer.
void TESSALY_STDCALL CallRecorder(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    Calls().push_back({code, flag, value1 != 0 ? reinterpret_cast<const char*>(value1) : "(null)", value2});
}

}  // namespace

TEST(KlineMessages, GoToTheClientOnlyWithACallbackAndAText) {
    const ClientCallback saved = g_clientCallback.load();
    Calls().clear();
    g_clientCallback.store(nullptr);
    KlineManager::ReportKlineMessage("dropped");
    g_clientCallback.store(&CallRecorder);
    // A callback is now installed, so only the null text can hold this message back. Of the three
    // reports just the next one may be recorded.
    KlineManager::ReportKlineMessage(nullptr);
    KlineManager::ReportKlineMessage("无法打开XML文件: x");
    // Restored before the first ASSERT, which returns from the test on failure and would otherwise
    // leave the recorder installed for the tests that follow.
    g_clientCallback.store(saved);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].code, MSG_LOG_TEXT);
    EXPECT_EQ(Calls()[0].flag, 1);
    EXPECT_EQ(Calls()[0].text, "无法打开XML文件: x");
    EXPECT_EQ(Calls()[0].value2, 0);
}

class LiveKlines : public KlineEngineTest {
  protected:
    // at() throws for a missing key, whereas operator[] would quietly insert a default state and
    // change the number of bars under test.
    const KlineBarState& State(const std::string& key) { return manager.barStates.at(key); }
};

TEST_F(LiveKlines, FirstUpdateOpensAlignedBarsOfEveryRow) {
    // Bar starts are rounded down to a multiple of the row's length: 09:00:07 gives 09:00:05 for
    // five seconds and 09:00:00 for one and five minutes.
    Feed(Depth().Time("09:00:07"));
    ASSERT_EQ(manager.barStates.size(), 4u);
    struct Case {
        const char* key;
        uint64_t start;
    } cases[] = {
        {"rb2505_KLineS5", At(9, 0, 5)},
        {"rb2505_KLineM1", At(9, 0, 0)},
        {"rb2505_KLineM5", At(9, 0, 0)},
        {"rb2505_KLineD1", At(9, 0, 0)},
    };
    for (const Case& c : cases) {
        const KlineBarState& s = State(c.key);
        EXPECT_TRUE(s.valid) << c.key;
        EXPECT_EQ(StartSeconds(s), static_cast<int64_t>(c.start)) << c.key;
        // The update that opens the very first bar is not counted, so tc begins at 0 here. A bar
        // opened by the end of its predecessor begins at 1.
        EXPECT_EQ(s.tc, 0) << c.key;
        EXPECT_EQ(s.volume, 0) << c.key;
        // The feed's volume is cumulative. The first value seen becomes the base, and the bar's
        // own volume is the latest value minus that base, here 100 - 100 = 0.
        EXPECT_EQ(s.baseVolume, 100) << c.key;
        EXPECT_EQ(s.open, 3500.0) << c.key;
    }
    EXPECT_TRUE(Events().empty());

    // The single update of the 5-second bar is reported with volume 0 once the next bar begins.
    Feed(Depth().Time("09:00:10").Price(3510).Volume(130));
    std::vector<Event> events = KlineEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, MSG_KLINE_S5);
    EXPECT_EQ(events[0].flag, 0);
    EXPECT_EQ(events[0].text, "rb2505");
    // Price 3510 and volume 130 came with the update that ended the bar, so they belong to the
    // next bar and must not show up in this one.
    EXPECT_TRUE(SameKline(events[0].kline, MakeKline(At(9, 0, 5), 3500, 3500, 3500, 3500, 0, 0, 0, 0)));
}

// Four updates fall into the bar from 09:00:00 and the fifth, at 09:00:05, ends it. The expected
// volume is 140 - 100 = 40, the turnover 3000 - 1000 = 2000, and tc is 3 because the opening
// update is not counted.
TEST_F(LiveKlines, ReportedBarCarriesEveryField) {
    Feed(Depth().Time("09:00:00").Price(3500).Volume(100).Turnover(1000).OpenInterest(5000));
    Feed(Depth().Time("09:00:01").Price(3520).Volume(110).Turnover(1500).OpenInterest(5004));
    Feed(Depth().Time("09:00:02").Price(3490).Volume(125).Turnover(2250.5).OpenInterest(4990));
    Feed(Depth().Time("09:00:03").Price(3505).Volume(140).Turnover(3000).OpenInterest(4997.9));
    Feed(Depth().Time("09:00:05").Price(3600).Volume(150).Turnover(4000).OpenInterest(5100));
    std::vector<Event> events = KlineEvents();
    ASSERT_EQ(events.size(), 1u);
    // pc sums +4, -14 and +7 (4997.9 - 4990, cut toward zero).
    EXPECT_TRUE(SameKline(events[0].kline, MakeKline(At(9, 0, 0), 3500, 3520, 3490, 3505, 40, 2000, -3, 3)));

    const KlineBarState& restarted = State("rb2505_KLineS5");
    EXPECT_EQ(StartSeconds(restarted), static_cast<int64_t>(At(9, 0, 5)));
    EXPECT_EQ(restarted.tc, 1);
    EXPECT_EQ(restarted.volume, 0);
    // The new bar takes its base from the update that opened it. The step from 140 to 150 is
    // therefore in neither bar: the old one stopped at 140 and the new one counts from 150.
    EXPECT_EQ(restarted.baseVolume, 150);
    EXPECT_EQ(restarted.baseTurnover, 4000);
    EXPECT_EQ(restarted.turnover, 0);
    // The open interest of the opening update is the reference for the next change, so the jump
    // from 4997.9 to 5100 does not enter pc of either bar.
    EXPECT_EQ(restarted.lastOpenInterest, 5100u);
    EXPECT_EQ(restarted.pc, 0);
    EXPECT_EQ(restarted.open, 3600);
    EXPECT_EQ(restarted.high, 3600);
    EXPECT_EQ(restarted.low, 3600);
}

TEST_F(LiveKlines, BarFinishesAtItsEndAndNotOneMillisecondEarlier) {
    // Each start is 09:00:00 plus one row length and each end is 09:00:00 plus two, which lets the
    // checks below compute the expected times from seconds alone.
    struct Case {
        const char* name;
        int32_t code;
        int seconds;
        const char* start;
        const char* lastMoment;  // with 999 ms
        const char* end;
    } cases[] = {
        {"KLineS5", MSG_KLINE_S5, 5, "09:00:05", "09:00:09", "09:00:10"},
        {"KLineM1", MSG_KLINE_M1, 60, "09:01:00", "09:01:59", "09:02:00"},
        {"KLineM5", MSG_KLINE_M5, 300, "09:05:00", "09:09:59", "09:10:00"},
        {"KLineD1", MSG_KLINE_M1, 60, "09:01:00", "09:01:59", "09:02:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KlineManager fresh;
        Events().clear();
        const std::string key = std::string("rb2505_") + c.name;
        CThostFtdcDepthMarketDataField first = MakeDepth(Depth().Time(c.start).Volume(100));
        CThostFtdcDepthMarketDataField early = MakeDepth(Depth().Time(c.lastMoment, 999).Volume(107));
        CThostFtdcDepthMarketDataField last = MakeDepth(Depth().Time(c.end).Volume(120));
        fresh.UpdateRealtimeKlines(&first);
        fresh.UpdateRealtimeKlines(&early);
        // Shorter rows may well finish here: in the KLineM1 case the update at 09:01:59.999 ends
        // the five-second bar from 09:01:00. Only events with the case's own code would be wrong.
        for (const Event& e : KlineEvents()) EXPECT_NE(e.code, c.code);
        // The update one millisecond before the end was still counted into the open bar.
        EXPECT_EQ(fresh.barStates.at(key).tc, 1);

        Events().clear();
        fresh.UpdateRealtimeKlines(&last);
        int reports = 0;
        for (const Event& e : KlineEvents()) {
            if (e.code != c.code) continue;
            ++reports;
            EXPECT_EQ(e.kline.t, LocalTime(2025, 1, 3, 9, 0, 0) + static_cast<uint64_t>(c.seconds));
            // 107 - 100 = 7. The cumulative 120 of the ending update becomes the base of the next
            // bar instead.
            EXPECT_EQ(e.kline.v, 7u);
            EXPECT_EQ(e.kline.tc, 1);
        }
        // KLineM1 and KLineD1 both report with MSG_KLINE_M1, and their bars end at the same
        // moment, so a case with that code sees two reports.
        EXPECT_EQ(reports, c.code == MSG_KLINE_M1 ? 2 : 1);
        const KlineBarState& next = fresh.barStates.at(key);
        EXPECT_EQ(StartSeconds(next), static_cast<int64_t>(LocalTime(2025, 1, 3, 9, 0, 0) + 2 * c.seconds));
        EXPECT_EQ(next.tc, 1);
        EXPECT_EQ(next.baseVolume, 120);
    }
}

// The periods skipped between 09:00:07 and 09:17:33 produce no empty bars. Each row reports the
// one bar it had open and restarts at the new time rounded down: 09:17:30, 09:17:00 and 09:15:00.
TEST_F(LiveKlines, GapOfSeveralPeriodsGivesOneBarPerRow) {
    Feed(Depth().Time("09:00:07").Price(3500));
    Feed(Depth().Time("09:17:33").Price(3550));
    std::vector<Event> events = KlineEvents();
    // The reports follow the order of the period table; the last code is that of KLineD1.
    EXPECT_EQ(Codes(events), (std::vector<int32_t>{MSG_KLINE_S5, MSG_KLINE_M1, MSG_KLINE_M5, MSG_KLINE_M1}));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kline.t, At(9, 0, 5));
    EXPECT_EQ(events[1].kline.t, At(9, 0, 0));
    EXPECT_EQ(events[2].kline.t, At(9, 0, 0));
    EXPECT_EQ(events[3].kline.t, At(9, 0, 0));
    EXPECT_EQ(StartSeconds(State("rb2505_KLineS5")), static_cast<int64_t>(At(9, 17, 30)));
    EXPECT_EQ(StartSeconds(State("rb2505_KLineM1")), static_cast<int64_t>(At(9, 17, 0)));
    EXPECT_EQ(StartSeconds(State("rb2505_KLineM5")), static_cast<int64_t>(At(9, 15, 0)));
    EXPECT_EQ(StartSeconds(State("rb2505_KLineD1")), static_cast<int64_t>(At(9, 17, 0)));
}

// 09:00:03 lies in an earlier five-second period, yet the update neither ends the open bar nor
// moves its start. It is merged like any other: low and close become 3480 and the volume 104 - 100
// = 4.
TEST_F(LiveKlines, UpdateBeforeTheBarStartJoinsTheBar) {
    Feed(Depth().Time("09:00:07").Price(3500).Volume(100));
    Feed(Depth().Time("09:00:03").Price(3480).Volume(104));
    EXPECT_TRUE(KlineEvents().empty());
    const KlineBarState& s = State("rb2505_KLineS5");
    EXPECT_EQ(StartSeconds(s), static_cast<int64_t>(At(9, 0, 5)));
    EXPECT_EQ(s.tc, 1);
    EXPECT_EQ(s.low, 3480);
    EXPECT_EQ(s.close, 3480);
    EXPECT_EQ(s.volume, 4);
}

// Both a single change and the running sum are clamped. In "back within" the rise counts as
// INT32_MAX and the fall as INT32_MIN, which add up to -1. In "downward" the sum goes to
// INT32_MIN, then -1, and the last fall would pass the lower limit, so it stops there.
TEST_F(LiveKlines, ChangeOfOpenInterestStopsAtThe32BitLimits) {
    struct Case {
        const char* name;
        std::vector<double> openInterests;  // one update a second from 09:00:00
        int32_t pc;
    } cases[] = {
        {"upward", {5000, 1e300, 1e300}, INT32_MAX},
        {"downward", {1e300, 0, 1e300, 0}, INT32_MIN},
        {"back within", {5000, 1e300, 0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KlineManager fresh;
        Events().clear();
        for (size_t i = 0; i < c.openInterests.size(); ++i) {
            // The index is the last digit of the second, so a case can have at most five updates
            // before it would leave the bar that starts at 09:00:00.
            CThostFtdcDepthMarketDataField md =
                MakeDepth(Depth().Time("09:00:0" + std::to_string(i)).OpenInterest(c.openInterests[i]));
            fresh.UpdateRealtimeKlines(&md);
        }
        CThostFtdcDepthMarketDataField end = MakeDepth(Depth().Time("09:00:05"));
        fresh.UpdateRealtimeKlines(&end);
        std::vector<Event> events = KlineEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kline.pc, c.pc);
    }
}

TEST_F(LiveKlines, LowerCumulativeVolumeGivesNegativeBarVolume) {
    Feed(Depth().Time("09:00:00").Volume(100));
    Feed(Depth().Time("09:00:01").Volume(90));
    Feed(Depth().Time("09:00:05").Volume(95));
    std::vector<Event> events = KlineEvents();
    ASSERT_EQ(events.size(), 1u);
    // 90 - 100 = -10 is stored in the unsigned field v as its 64-bit two's complement pattern. A
    // reader gets the negative number back by converting to int64_t.
    EXPECT_EQ(events[0].kline.v, static_cast<uint64_t>(int64_t{-10}));
}

TEST_F(LiveKlines, UnreadableTimeChangesNothing) {
    Feed(Depth().Time("09:00:07").Price(3500));
    struct Case {
        const char* tradingDay;
        const char* updateTime;
    } cases[] = {
        {"20250103", ""}, {"20250103", "ab:cd:ef"}, {"20250103", "09:00"},    {"20250103", "09:xx:12"},
        {"", "09:00:12"}, {"2025", "09:00:12"},     {"2025ab03", "09:00:12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tradingDay) + " " + c.updateTime);
        // Price 9999 and volume 999 would stand out in the high and the volume if the update were
        // merged, and 09:00:12 would finish the five-second bar if it were accepted despite the
        // bad day.
        Feed(Depth().Day(c.tradingDay).Time(c.updateTime).Price(9999).Volume(999));
        const KlineBarState& s = State("rb2505_KLineS5");
        EXPECT_EQ(s.tc, 0);
        EXPECT_EQ(s.high, 3500);
        EXPECT_EQ(s.volume, 0);
    }
    // Nothing at all is sent, so an unreadable time is dropped without a log message too.
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(manager.barStates.size(), 4u);

    // Without any bar, an unreadable time opens none.
    KlineManager fresh;
    CThostFtdcDepthMarketDataField md = MakeDepth(Depth().Time("--:--:--"));
    fresh.UpdateRealtimeKlines(&md);
    EXPECT_TRUE(fresh.barStates.empty());
    // A null update has to be ignored; the test passes if the call returns.
    fresh.UpdateRealtimeKlines(nullptr);
}

// Each field is read like strtol on its own few characters: leading blanks and a sign are
// accepted, reading stops at the first character that is not a digit, and the field fails only if
// no digit was read. So "0x" is 0 seconds, " 9:+1:07" is 67 seconds after nine, and an empty
// seconds field is unreadable.
TEST_F(LiveKlines, TimeFieldsAreReadLikeStrtol) {
    struct Case {
        const char* tradingDay;
        const char* updateTime;
        int32_t ms;
        bool readable;
        int64_t millisecondsSinceNine;  // after 2025-01-03 09:00:00 local
    } cases[] = {
        {"20250103", "09:00:07", 250, true, 7250},
        {"20250103", "09-00-07", 0, true, 7000},  // the characters between the fields play no part
        {"20250103", "09:01:5", 0, true, 65000},  // a field cut short where the text ends
        {"20250103", " 9:+1:07", 0, true, 67000},
        {"20250103", "09:00:0x", 0, true, 0},
        {"20250103", "09:00:", 0, false, 0},
        {"2025013", "09:00:00", 0, true, 0},                     // day "3": the 3rd of January
        {"20250133", "09:00:00", 0, true, 30LL * 86400 * 1000},  // normalised into February
    };
    const int64_t nine = static_cast<int64_t>(LocalTime(2025, 1, 3, 9, 0, 0)) * 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tradingDay) + " " + c.updateTime);
        std::optional<KlineTimePoint> t = KlineManager::MakeTickTimePoint(c.tradingDay, c.updateTime, c.ms);
        // Also guards the dereference below, because a readable case gets there only if a value
        // exists.
        ASSERT_EQ(t.has_value(), c.readable);
        if (c.readable) {
            EXPECT_EQ(t->time_since_epoch().count() - nine, c.millisecondsSinceNine);
        }
    }
}

TEST_F(LiveKlines, OneMinuteBarIsReportedTwiceAndStoredUnderBothKeys) {
    g_klineStorageMode.store(StorageBinary);
    Feed(Depth().Time("09:00:02").Price(3500).Volume(100));
    Feed(Depth().Time("09:00:40").Price(3510).Volume(120));
    Feed(Depth().Time("09:01:00").Price(3520).Volume(150));
    std::vector<Event> events = KlineEvents();
    // The two five-second bars end at 09:00:40 and 09:01:00. The second of these updates also ends
    // the minute, which is reported once for KLineM1 and once for KLineD1.
    ASSERT_EQ(Codes(events), (std::vector<int32_t>{MSG_KLINE_S5, MSG_KLINE_S5, MSG_KLINE_M1, MSG_KLINE_M1}));
    EXPECT_TRUE(SameKline(events[2].kline, events[3].kline));
    KlineData expected = MakeKline(At(9, 0, 0), 3500, 3510, 3500, 3510, 20, 0, 0, 1);
    EXPECT_TRUE(SameKline(events[2].kline, expected));

    // The Day file receives the same one-minute record as the min1 file, since storage follows the
    // row's key and not its length.
    for (const char* file : {"min1/rb2505.min1", "Day/rb2505.Day"}) {
        std::vector<KlineData> records = ReadKlineRecords(root() / "KLineBinary" / file);
        ASSERT_EQ(records.size(), 1u) << file;
        EXPECT_TRUE(SameKline(records[0], expected)) << file;
    }
    std::vector<KlineData> sec5 = ReadKlineRecords(root() / "KLineBinary" / "sec5" / "rb2505_20250103.sec5");
    ASSERT_EQ(sec5.size(), 2u);
    EXPECT_EQ(sec5[0].t, At(9, 0, 0));
    EXPECT_EQ(sec5[1].t, At(9, 0, 40));
    // The five-minute bar is still open, and its directory is not created before there is
    // something to write.
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary" / "min5"));
}

TEST_F(LiveKlines, StorageModeChoosesTheFileForm) {
    struct Case {
        int32_t mode;
        std::vector<std::string> files;
    } cases[] = {
        {StorageOff, {}},
        {StorageCallbackOnly, {}},
        {StorageBinary, {"KLineBinary/sec5/rb2505_20250103.sec5"}},
        {StorageXML, {"KLineXML/sec5/rb2505_20250103.xml"}},
        {StorageJSON, {"KLineJSON/sec5/rb2505_20250103.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove_all(root());
        std::filesystem::create_directories(root());
        // A manager lives for one case only, so it is gone before the next case removes the files
        // it wrote.
        KlineManager fresh;
        g_klineStorageMode.store(c.mode);
        CThostFtdcDepthMarketDataField first = MakeDepth(Depth().Time("09:00:00"));
        CThostFtdcDepthMarketDataField second = MakeDepth(Depth().Time("09:00:05"));
        fresh.UpdateRealtimeKlines(&first);
        fresh.UpdateRealtimeKlines(&second);
        std::vector<std::string> files;
        for (const std::string& entry : Entries()) {
            // Entries() lists directories as well, and only the files tell the storage forms
            // apart.
            if (std::filesystem::is_regular_file(root() / entry)) files.push_back(entry);
        }
        // Five seconds finish only the KLineS5 bar, so no other row may leave a file.
        EXPECT_EQ(files, c.files);
    }
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(LiveKlines, WithoutCallbackBarsAreStillStored) {
    g_clientCallback.store(nullptr);
    g_klineStorageMode.store(StorageBinary);
    Feed(Depth().Time("09:00:00"));
    Feed(Depth().Time("09:00:05"));
    // Read without closing the streams first, so a finished bar has to be in the file by the time
    // the update returns.
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "sec5" / "rb2505_20250103.sec5").size(), 1u);
    EXPECT_TRUE(Events().empty());
}

TEST_F(LiveKlines, InstrumentsKeepTheirOwnBars) {
    Feed(Depth().Instrument("rb2505").Time("09:00:00").Price(3500));
    Feed(Depth().Instrument("ag2506").Time("09:00:03").Price(7000));
    Feed(Depth().Instrument("rb2505").Time("09:00:04").Price(3501));
    EXPECT_TRUE(KlineEvents().empty());
    // 09:00:05 ends the bar of ag2506 alone. The bar of rb2505 has reached the same end but stays
    // open until an update of its own instrument arrives.
    Feed(Depth().Instrument("ag2506").Time("09:00:05").Price(7001));
    std::vector<Event> events = KlineEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "ag2506");
    EXPECT_EQ(events[0].kline.o, 7000);
    EXPECT_EQ(events[0].kline.tc, 0);
    EXPECT_EQ(State("rb2505_KLineS5").tc, 1);
}

TEST_F(LiveKlines, InstrumentIdWithoutTerminatorIsReadWithinItsField) {
    CThostFtdcDepthMarketDataField md = MakeDepth(Depth().Time("09:00:00"));
    // Overwrites the terminating zero too, so reading the id as a plain C string would run on into
    // the neighbouring fields.
    std::memset(md.InstrumentID, 'x', sizeof(md.InstrumentID));
    manager.UpdateRealtimeKlines(&md);
    // Turns 09:00:00 into 09:00:05, which ends the five-second bar.
    md.UpdateTime[7] = '5';
    manager.UpdateRealtimeKlines(&md);
    std::vector<Event> events = KlineEvents();
    ASSERT_EQ(events.size(), 1u);
    // The text for the client has 80 characters, one less than the field, while the key in
    // barStates below keeps all 81.
    EXPECT_EQ(events[0].text, std::string(80, 'x'));
    EXPECT_EQ(manager.barStates.count(std::string(81, 'x') + "_KLineS5"), 1u);
}

TEST_F(LiveKlines, FlushWritesOpenBarsInBinaryWhateverTheMode) {
    // Callback only: nothing is written while updates flow.
    Feed(Depth().Time("09:00:00").Price(3500).Volume(100));
    Feed(Depth().Time("09:00:03").Price(3510).Volume(104));
    EXPECT_TRUE(Entries().empty());

    manager.FlushPendingKlines();
    manager.CloseKlineStreams();
    // A flush only writes files; the client hears of a bar when it is finished.
    EXPECT_TRUE(Events().empty());
    const KlineData open = MakeKline(At(9, 0, 0), 3500, 3510, 3500, 3510, 4, 0, 0, 1);
    // Flushed five-second bars go to a file whose name has no date after the underscore, apart
    // from the dated file for finished bars.
    for (const char* file : {"sec5/rb2505_.sec5", "min1/rb2505.min1", "min5/rb2505.min5", "Day/rb2505.Day"}) {
        std::vector<KlineData> records = ReadKlineRecords(root() / "KLineBinary" / file);
        ASSERT_EQ(records.size(), 1u) << file;
        EXPECT_TRUE(SameKline(records[0], open)) << file;
    }
    // The states stay open.
    EXPECT_EQ(State("rb2505_KLineS5").tc, 1);
    EXPECT_TRUE(State("rb2505_KLineS5").valid);
}

TEST_F(LiveKlines, BarWrittenByTheFlushIsWrittenAgainWhenFinished) {
    g_klineStorageMode.store(StorageBinary);
    Feed(Depth().Time("09:00:00").Price(3500).Volume(100));
    manager.FlushPendingKlines();
    manager.CloseKlineStreams();
    // After the reconnection the bar goes on gathering.
    Feed(Depth().Time("09:00:30").Price(3530).Volume(110));
    Feed(Depth().Time("09:01:00").Price(3540).Volume(111));

    std::vector<KlineData> min1 = ReadKlineRecords(root() / "KLineBinary" / "min1" / "rb2505.min1");
    ASSERT_EQ(min1.size(), 2u);
    // The flush stored the bar as it stood after one update. The finished bar follows as a second
    // record with the same start time, so readers of the file must expect more than one record for
    // a period.
    EXPECT_TRUE(SameKline(min1[0], MakeKline(At(9, 0, 0), 3500, 3500, 3500, 3500, 0, 0, 0, 0)));
    EXPECT_TRUE(SameKline(min1[1], MakeKline(At(9, 0, 0), 3500, 3530, 3500, 3530, 10, 0, 0, 1)));
    int m1Reports = 0;
    for (const Event& e : KlineEvents()) {
        if (e.code == MSG_KLINE_M1) {
            ++m1Reports;
            EXPECT_TRUE(SameKline(e.kline, min1[1]));
        }
    }
    EXPECT_EQ(m1Reports, 2);
}

// The disconnect flushes the open bars and the handler's destruction flushes them again: a bar that has not
// changed in between is written once; one that has changed is written again, as it is now.
TEST_F(LiveKlines, UnchangedOpenBarIsWrittenOnce) {
    const char* files[] = {"sec5/rb2505_.sec5", "min1/rb2505.min1", "min5/rb2505.min5", "Day/rb2505.Day"};
    Feed(Depth().Time("09:00:00").Price(3500).Volume(100));
    manager.FlushPendingKlines();
    manager.CloseKlineStreams();
    // The streams were closed in between, so what has already been written is remembered
    // independently of them.
    manager.FlushPendingKlines();
    manager.CloseKlineStreams();
    for (const char* file : files) {
        EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / file).size(), 1u) << file;
    }
    Feed(Depth().Time("09:00:01").Price(3510).Volume(104));
    // The first of these two flushes writes the changed bar and the second finds nothing new,
    // which makes two records in all and not three.
    manager.FlushPendingKlines();
    manager.FlushPendingKlines();
    for (const char* file : files) {
        std::vector<KlineData> records = ReadKlineRecords(root() / "KLineBinary" / file);
        ASSERT_EQ(records.size(), 2u) << file;
        EXPECT_TRUE(SameKline(records[1], MakeKline(At(9, 0, 0), 3500, 3510, 3500, 3510, 4, 0, 0, 1)))
            << file;
    }
}

// A flush whose write failed has not written the bar: the next flush writes it.
TEST_F(LiveKlines, OpenBarWhoseFlushFailedIsWrittenByTheNext) {
    if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
    Feed(Depth().Time("09:00:00").Price(3500).Volume(100));
    {
        // The block ends the limit before the second flush, which must be able to write.
        FileSizeLimit limit(10);
        manager.FlushPendingKlines();
    }
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "min1" / "rb2505.min1").size(), 0u);
    manager.FlushPendingKlines();
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "min1" / "rb2505.min1").size(), 1u);
}

// Keys join the instrument id and the row name with an underscore, so they have to be split at the
// last one: SP_a_b_KLineM1 gives SP_a_b. The trailing underscore in the sec5 name comes from the
// file name pattern, not from the id.
TEST_F(LiveKlines, FlushKeepsUnderscoresOfInstrumentIds) {
    Feed(Depth().Instrument("SP_a_b").Time("09:00:00"));
    manager.FlushPendingKlines();
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "min1" / "SP_a_b.min1").size(), 1u);
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "sec5" / "SP_a_b_.sec5").size(), 1u);
}

// The keys are put in directly. One has no underscore, one names a row that is not in the table,
// and the third can be split but its default state is not valid. All are passed over without a
// file or a message.
TEST_F(LiveKlines, FlushSkipsKeysItCannotSplit) {
    KlineBarState open;
    open.valid = true;
    manager.barStates["nounderscore"] = open;
    manager.barStates["rb2505_KLineH1"] = open;
    KlineBarState closed;
    manager.barStates["rb2505_KLineM1"] = closed;
    manager.FlushPendingKlines();
    manager.CloseKlineStreams();
    EXPECT_TRUE(Entries().empty());
    EXPECT_TRUE(Events().empty());
}

TEST_F(LiveKlines, FlushOfAnUnsafeInstrumentIdWritesNothingOutsideTheRoot) {
    Feed(Depth().Instrument("../escape").Time("09:00:00"));
    manager.FlushPendingKlines();
    // Appended to the row's directory, the id would climb one level, from KLineBinary/min1 to
    // KLineBinary/escape.min1.
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary" / "escape.min1"));
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary" / "escape_.sec5"));
    for (const std::string& entry : Entries()) {
        EXPECT_FALSE(std::filesystem::is_regular_file(root() / entry)) << entry;
    }
    // One message for each of the four open bars, so the refusal of one row does not stop the
    // others from being tried.
    EXPECT_EQ(LogTexts().size(), 4u);
}

// Flushing and closing with nothing gathered must leave no trace: no state, no stream and no
// directory.
TEST_F(LiveKlines, ManagerWithoutUpdatesHoldsNoBar) {
    manager.FlushPendingKlines();
    manager.CloseKlineStreams();
    EXPECT_TRUE(manager.barStates.empty());
    EXPECT_TRUE(manager.fileStreams.empty());
    EXPECT_TRUE(Entries().empty());
}
