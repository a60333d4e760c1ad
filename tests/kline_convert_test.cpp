/*
 * Checks how ticks become K-lines along three entry points of the manager. convertTicksToKline
 * buckets ticks in the order given, DataTicksToKlines first brings a caller's array into time
 * order, and GetTickToKlines takes its ticks from a recorded file and can also write the bars to
 * disk. Results are compared field by field or as raw bytes, and the texts collected in Messages()
 * are compared exactly, including their order. That list is shared, so the tests clear it before a
 * step whose texts they compare. The second fixture builds on the first and adds the recording of
 * tick files.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "kline_tools_support.h"

using kline_tools::Messages;
using kline_tools::TakeArray;

namespace {

// Builds a tick from the fields the conversion uses: time in seconds, last price, and the running
// totals of volume, turnover and open interest. The totals default to 0, so a tick that gives just
// time and price adds nothing to a bar's volume, turnover or open-interest change.
TickData MakeTick(int64_t t, double lp, uint64_t tv = 0, double tt = 0, uint64_t oi = 0) {
    TickData tick{};
    tick.t = t;
    tick.lp = lp;
    tick.tv = tv;
    tick.tt = tt;
    tick.oi = oi;
    // Fields the conversion must not read.
    tick.ms = 999;
    // A negative price would show up at once as a bar's low, and the odd volume below would spoil
    // its v, if the conversion took either field.
    tick.op = tick.hp = tick.lop = tick.ap = -7;
    tick.v = 123456;
    return tick;
}

// One expected bar. v, to and pc are changes between neighbouring ticks inside the bar, not
// totals, and tc counts the ticks after the first. Volumes 200, 210, 230 give v = 30 and tc = 2; a
// bar of one tick has 0 in all four fields.
struct ExpectedKline {
    uint64_t t;
    double o, h, l, c;
    uint64_t v;
    double to;
    int32_t pc, tc;
};

// Compares doubles exactly, which works because the tests choose values whose differences are
// exact in binary. A wrong size ends this helper before it indexes past the shorter list, but the
// calling test goes on.
void ExpectKlines(const std::vector<KlineData>& actual, const std::vector<ExpectedKline>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("K-line " + std::to_string(i));
        EXPECT_EQ(actual[i].t, expected[i].t);
        EXPECT_EQ(actual[i].o, expected[i].o);
        EXPECT_EQ(actual[i].h, expected[i].h);
        EXPECT_EQ(actual[i].l, expected[i].l);
        EXPECT_EQ(actual[i].c, expected[i].c);
        EXPECT_EQ(actual[i].v, expected[i].v);
        EXPECT_EQ(actual[i].to, expected[i].to);
        EXPECT_EQ(actual[i].pc, expected[i].pc);
        EXPECT_EQ(actual[i].tc, expected[i].tc);
    }
}

// Fixture for conversions held in memory; the fixture for recorded ticks derives from it and uses
// the same manager.
class TickConversion : public kline_tools::KlineToolsTest {
  protected:
    // Runs DataTicksToKlines and checks its contract on each call: a positive count comes with an
    // array, and a count of 0 with a null pointer. TakeArray then turns the array into a vector,
    // so the tests handle no raw result.
    std::vector<KlineData> Convert(const char* period, const std::vector<TickData>& ticks) {
        KlineData* out = nullptr;
        int n = manager.DataTicksToKlines(period, ticks.data(), static_cast<int>(ticks.size()), &out);
        EXPECT_EQ(n > 0, out != nullptr);
        return TakeArray(out, n);
    }
};

// Each bar carries the end of its bucket; a tick on a multiple of the period opens a bucket.
TEST_F(TickConversion, TicksIntoBuckets) {
    // A bar's time is (t / period + 1) * period: with 5 seconds, 104 gives 105 and 105 gives 110.
    // Changes between the last tick of one bar and the first of the next are counted in neither,
    // as the minute row shows: volume 130 to 131 adds nothing. In the wrapping row 150 - 200 is
    // 2^64 - 50, the maximum minus 49. In the 32-bit row the steps 2147483647 and 2 add up to
    // 2147483649, which wraps to -2147483647.
    struct Case {
        const char* what;
        const char* period;
        std::vector<TickData> ticks;
        std::vector<ExpectedKline> klines;
    } cases[] = {
        {"one tick",
         "sec5",
         {MakeTick(100, 12.5, 200, 100.0, 300)},
         {{105, 12.5, 12.5, 12.5, 12.5, 0, 0, 0, 0}}},
        {"three ticks in one bucket",
         "sec5",
         {MakeTick(100, 10, 200, 100.0, 300), MakeTick(101, 12, 210, 150.0, 305),
          MakeTick(103, 9, 230, 250.0, 302)},
         {{105, 10, 12, 9, 9, 30, 150.0, 2, 2}}},
        {"a tick on the boundary opens the next bucket",
         "sec5",
         {MakeTick(104, 1, 10), MakeTick(105, 2, 15)},
         {{105, 1, 1, 1, 1, 0, 0, 0, 0}, {110, 2, 2, 2, 2, 0, 0, 0, 0}}},
        {"empty buckets yield nothing",
         "KLineS5",
         {MakeTick(100, 1), MakeTick(117, 2)},
         {{105, 1, 1, 1, 1, 0, 0, 0, 0}, {120, 2, 2, 2, 2, 0, 0, 0, 0}}},
        {"minute bars",
         "min1",
         {MakeTick(60, 5, 100, 0, 50), MakeTick(119, 6, 130, 30.5, 40), MakeTick(120, 7, 131, 31.0, 45)},
         {{120, 5, 6, 5, 6, 30, 30.5, -10, 1}, {180, 7, 7, 7, 7, 0, 0, 0, 0}}},
        {"the day row builds one-minute bars",
         "Day",
         {MakeTick(61, 1), MakeTick(130, 2)},
         {{120, 1, 1, 1, 1, 0, 0, 0, 0}, {180, 2, 2, 2, 2, 0, 0, 0, 0}}},
        {"five-minute bars by name",
         "KLineM5",
         {MakeTick(299, 1), MakeTick(300, 2), MakeTick(599, 3)},
         {{300, 1, 1, 1, 1, 0, 0, 0, 0}, {600, 2, 3, 2, 3, 0, 0, 0, 1}}},
        {"a falling cumulative volume wraps like the unsigned field",
         "sec5",
         {MakeTick(100, 1, 200), MakeTick(101, 1, 150)},
         {{105, 1, 1, 1, 1, std::numeric_limits<uint64_t>::max() - 49, 0, 0, 1}}},
        {"open-interest changes sum in 32 bits",
         "sec5",
         {MakeTick(100, 1, 0, 0, 0), MakeTick(101, 1, 0, 0, 2147483647u),
          MakeTick(102, 1, 0, 0, 2147483649u)},
         {{105, 1, 1, 1, 1, 0, 0, -2147483647, 2}}},
        {"the last bucket of the time range ends beyond the signed range",
         "sec5",
         {MakeTick(std::numeric_limits<int64_t>::max(), 3)},
         {{uint64_t{9223372036854775805u} + 5u, 3, 3, 3, 3, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        ExpectKlines(Convert(c.period, c.ticks), c.klines);
        // Stops here when no text arrived, because back() on an empty vector is undefined.
        ASSERT_FALSE(Messages().empty());
        // rfind with position 0 can match at the start alone, so this tests for a prefix. The last
        // text is used because skip messages may come before it.
        EXPECT_EQ(Messages().back().rfind("成功:", 0), 0u) << Messages().back();
    }
}

// 60 and 70 share the bar ending at 120, and 130 opens the one ending at 180, hence two records
// from three ticks. The text repeats the caller's spelling KLineM1 and not the short form min1
// that names the same period.
TEST_F(TickConversion, SuccessMessageNamesThePeriodAsGiven) {
    Convert("KLineM1", {MakeTick(60, 1), MakeTick(70, 2), MakeTick(130, 3)});
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"成功:Tick数组转换为KLineM1周期K线，共2条记录（原始Tick数量：3）"});
}

// DataTicksToKlines has to order the ticks itself: the bucketing step would accept 111 first and
// then skip the three earlier ones. In time order, 100 and 102 give the bar 105, 106 gives 110 and
// 111 gives 115.
TEST_F(TickConversion, DescendingInputGivesTheSameBars) {
    std::vector<TickData> ascending = {MakeTick(100, 10, 1, 1, 5), MakeTick(102, 11, 3, 2, 6),
                                       MakeTick(106, 9, 6, 4, 4), MakeTick(111, 12, 10, 8, 9)};
    std::vector<TickData> descending(ascending.rbegin(), ascending.rend());
    std::vector<KlineData> a = Convert("sec5", ascending);
    std::vector<KlineData> d = Convert("sec5", descending);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(kline_tools::KlineBytes(a), kline_tools::KlineBytes(d));
}

TEST_F(TickConversion, ReadsNothingPastTheCountAndChangesNothing) {
    std::vector<TickData> ticks = {MakeTick(103, 3), MakeTick(101, 1), MakeTick(102, 2),
                                   MakeTick(500, 1e9)};  // the last is not handed over
    // The call must sort something other than the caller's array; this copy shows whether the
    // array still has its order 103, 101, 102.
    const std::vector<TickData> before = ticks;
    KlineData* out = nullptr;
    std::vector<KlineData> klines = TakeArray(out, manager.DataTicksToKlines("sec5", ticks.data(), 3, &out));
    // In time order the prices are 1, 2, 3, so the bar opens at 1 and closes at 3. Reading the
    // fourth tick would add a second bar at 505 with the price 1e9.
    ExpectKlines(klines, {{105, 1, 3, 1, 3, 0, 0, 0, 2}});
    EXPECT_EQ(std::memcmp(before.data(), ticks.data(), ticks.size() * sizeof(TickData)), 0);
}

// Each time comes twice and the second tick is dropped with one message. 200 to 204 fill the bar
// 205 and 205 to 209 the bar 210, so each bar accepts five ticks and has tc = 4. The success text
// still counts the 20 ticks handed over.
TEST_F(TickConversion, EqualTimesAreSkippedOnce) {
    std::vector<TickData> ticks;
    for (int64_t t = 200; t < 210; ++t) {
        ticks.push_back(MakeTick(t, 1));
        ticks.push_back(MakeTick(t, 1));
    }
    std::vector<KlineData> klines = Convert("sec5", ticks);
    ASSERT_EQ(klines.size(), 2u);
    EXPECT_EQ(klines[0].tc, 4);
    std::vector<std::string> expected;
    for (int64_t t = 200; t < 210; ++t)
        expected.push_back("发现无序或重复的Tick时间戳: " + std::to_string(t));
    expected.push_back("成功:Tick数组转换为sec5周期K线，共2条记录（原始Tick数量：20）");
    EXPECT_EQ(Messages(), expected);
}

// The bucketing step keeps the given order: a tick not later than the last accepted one is skipped.
TEST_F(TickConversion, BucketingSkipsTicksNotAfterTheLastAccepted) {
    // Row 0 of the period table is the 5-second period.
    const KlinePeriodConfig& sec5 = g_klinePeriods[0];
    // Negative times are skipped even before a tick has been accepted. Then 100 is accepted, the
    // second 100 and 99 are not later than it, 102 is accepted, and 101 is compared with 102, not
    // with the skipped 99. The accepted prices 10 and 11 make the bar; the skipped 50 and 70 must
    // not raise its high.
    std::vector<TickData> ticks = {MakeTick(-5, 100), MakeTick(-1, 100), MakeTick(100, 10, 0, 0, 7),
                                   MakeTick(100, 50), MakeTick(99, 1),   MakeTick(102, 11, 4, 2.5, 9),
                                   MakeTick(101, 70)};
    std::vector<KlineData> viaArray;
    ASSERT_TRUE(manager.convertTicksToKline(ticks.data(), static_cast<int>(ticks.size()), sec5, viaArray));
    ExpectKlines(viaArray, {{105, 10, 11, 10, 11, 4, 2.5, 2, 1}});
    const std::vector<std::string> skipped = {
        "发现无序或重复的Tick时间戳: -5", "发现无序或重复的Tick时间戳: -1", "发现无序或重复的Tick时间戳: 100",
        "发现无序或重复的Tick时间戳: 99", "发现无序或重复的Tick时间戳: 101"};
    EXPECT_EQ(Messages(), skipped);

    Messages().clear();
    std::vector<const TickData*> pointers;
    for (const TickData& tick : ticks) pointers.push_back(&tick);
    // Starts with one bar in the output, so a conversion that appended instead of replacing would
    // give two bars and fail the byte comparison.
    std::vector<KlineData> viaPointers = {KlineData{}};
    ASSERT_TRUE(
        manager.convertTicksToKline(pointers.data(), static_cast<int>(pointers.size()), sec5, viaPointers));
    EXPECT_EQ(kline_tools::KlineBytes(viaPointers), kline_tools::KlineBytes(viaArray));
    EXPECT_EQ(Messages(), skipped);
}

// A refused call returns false with a single text and leaves the bar already in the output,
// whereas a successful one replaces the contents.
TEST_F(TickConversion, BucketingRefusesBadInputAndKeepsTheOutput) {
    TickData tick = MakeTick(100, 1);
    const KlinePeriodConfig zeroLength("KLineX", "x", 0, 0);
    struct Case {
        const char* what;
        const TickData* ticks;
        int count;
        const KlinePeriodConfig* row;
    } cases[] = {
        {"no ticks", nullptr, 1, &g_klinePeriods[0]},
        {"count 0", &tick, 0, &g_klinePeriods[0]},
        {"period of 0 seconds", &tick, 1, &zeroLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        std::vector<KlineData> output = {kline_tools::MakeKline(1, 2, 3, 4, 5)};
        EXPECT_FALSE(manager.convertTicksToKline(c.ticks, c.count, *c.row, output));
        EXPECT_EQ(output.size(), 1u);
        EXPECT_EQ(Messages(), std::vector<std::string>{"convertTicksToKline: 无效的输入参数"});
    }
}

// Rows with several bad arguments fix the order of the checks: period present, count, tick
// pointer, then period known. Period names match exactly, with no folding of case or trimming. A
// failure sets the output to null, unlike GetTickToKlines, which leaves it alone.
TEST_F(TickConversion, ArgumentsCheckedInOrder) {
    TickData tick = MakeTick(100, 1);
    struct Case {
        const char* what;
        const char* period;
        const TickData* ticks;
        int count;
        const char* message;
    } cases[] = {
        {"null period", nullptr, nullptr, 0, "错误:DataTicksToKlines周期标识为空或无效"},
        {"empty period", "", &tick, 1, "错误:DataTicksToKlines周期标识为空或无效"},
        {"count 0 before a null pointer", "sec5", nullptr, 0, "错误:DataTicksToKlinesTick数量必须大于0"},
        {"negative count", "sec5", &tick, -1, "错误:DataTicksToKlinesTick数量必须大于0"},
        {"null pointer", "sec5", nullptr, 1, "错误:DataTicksToKlinesTick数组指针为空"},
        {"letter case", "day", &tick, 1, "错误:不支持的K线周期标识: day"},
        {"capitals", "MIN1", &tick, 1, "错误:不支持的K线周期标识: MIN1"},
        {"trailing blank", "min1 ", &tick, 1, "错误:不支持的K线周期标识: min1 "},
        {"no such row", "min15", &tick, 1, "错误:不支持的K线周期标识: min15"},
        {"only skipped ticks", "sec5", nullptr, 1, nullptr},
    };
    TickData negative = MakeTick(-3, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        KlineData sentinel{};
        KlineData* out = &sentinel;
        // A row without a message stands for valid arguments whose one tick is skipped for its
        // negative time; it expects the skip text followed by the text for an empty result.
        const TickData* ticks = c.message == nullptr ? &negative : c.ticks;
        EXPECT_EQ(manager.DataTicksToKlines(c.period, ticks, c.count, &out), 0);
        EXPECT_EQ(out, nullptr);
        if (c.message != nullptr) {
            EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
        } else {
            EXPECT_EQ(Messages(), (std::vector<std::string>{"发现无序或重复的Tick时间戳: -3",
                                                            "错误:Tick数据转换为K线失败或结果为空"}));
        }
    }
    // The other arguments are valid here, so the silent 0 comes from the null output pointer
    // alone.
    Messages().clear();
    EXPECT_EQ(manager.DataTicksToKlines("sec5", &tick, 1, nullptr), 0);
    EXPECT_TRUE(Messages().empty());
}

}  // namespace

namespace {

// Recorded ticks of one instrument and day, converted by the manager's own tick reader.
class RecordedTickConversion : public TickConversion {
  protected:
    // Writes the ticks into the binary tick file of the instrument and day, in the order given.
    void RecordTicks(const std::string& instrument, const std::string& day,
                     const std::vector<TickData>& ticks) {
        TickDataStorage writer;
        // The writer picks the path from instrument and day, and the file is initialized before
        // the ticks go in. The messages are cleared last, so a test sees the texts of its
        // conversion and not those of the setup.
        const std::string file = writer.generateFileName(instrument, day, StorageBinary);
        ASSERT_TRUE(writer.initializeFile(file, StorageBinary));
        writer.writeBinaryData(file, ticks);
        Messages().clear();
    }

    static std::string ReaderSuccess(size_t count, const std::string& instrument, const std::string& day) {
        return "成功读取Tick数据:" + std::to_string(count) + "条, 合约: " + instrument + ", 交易日: " + day;
    }

    // Converts one recorded day and checks that a count and an array come together. The optional
    // count lets a test that drops the bars still check how many were returned.
    std::vector<KlineData> FromRecord(const char* instrument, const char* day, const std::string& period,
                                      bool write, int* count = nullptr) {
        KlineData* out = nullptr;
        int n = manager.GetTickToKlines(instrument, day, period, &out, write);
        EXPECT_EQ(n > 0, out != nullptr);
        if (count != nullptr) *count = n;
        return TakeArray(out, n);
    }

    // Two days of ticks; each file holds its ticks out of time order.
    const std::vector<TickData> day1 = {MakeTick(1000, 3, 30, 3.0, 10), MakeTick(1001, 1, 10, 1.0, 12),
                                        MakeTick(1007, 2, 20, 2.0, 11), MakeTick(1065, 4, 40, 4.0, 9)};
    // Both ticks fall in one bar for each period: it ends at 5005 with 5 seconds and at 5040 with
    // one minute. The first day gives three 5-second bars and two minute bars.
    const std::vector<TickData> day2 = {MakeTick(5000, 8, 5, 1.0, 1), MakeTick(5003, 9, 8, 2.0, 2)};
};

TEST_F(RecordedTickConversion, ConvertsTheRecordedDay) {
    RecordTicks("rb2505", "20250103", day1);
    std::vector<TickData> sorted = day1;
    // The direct call below keeps the order it is given and skips earlier ticks, so its input must
    // be in time order to serve as the reference.
    std::sort(sorted.begin(), sorted.end(), [](const TickData& a, const TickData& b) { return a.t < b.t; });
    for (const char* period : {"sec5", "min1", "KLineM5", "Day"}) {
        SCOPED_TRACE(period);
        Messages().clear();
        std::vector<KlineData> expected;
        ASSERT_TRUE(manager.convertTicksToKline(sorted.data(), static_cast<int>(sorted.size()),
                                                *FindKlinePeriod(period), expected));
        EXPECT_EQ(kline_tools::KlineBytes(FromRecord("rb2505", "20250103", period, false)),
                  kline_tools::KlineBytes(expected));
        // Without the write flag the conversion sends no text of its own.
        EXPECT_EQ(Messages(), std::vector<std::string>{ReaderSuccess(4, "rb2505", "20250103")});
    }
    // None of the four conversions had the write flag set, so not even the output folder may
    // exist.
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary"));
}

// The 5-second file is one file for every day and is replaced; other periods' files grow.
TEST_F(RecordedTickConversion, WrittenFilesReplaceOrAppend) {
    RecordTicks("rb2505", "20250103", day1);
    RecordTicks("rb2505", "20250106", day2);
    // sec5 and KLineS5 name the same period and must reach the same file.
    struct Case {
        const char* period;
        std::filesystem::path file;
        bool appends;
    } cases[] = {
        {"sec5", BinaryKlinePath("sec5", "rb2505_.sec5"), false},
        {"KLineS5", BinaryKlinePath("sec5", "rb2505_.sec5"), false},
        {"min1", BinaryKlinePath("min1", "rb2505.min1"), true},
        {"Day", BinaryKlinePath("Day", "rb2505.Day"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        // Each case starts without files, since two of them share a path.
        std::filesystem::remove_all(root() / "KLineBinary");
        std::vector<KlineData> first = FromRecord("rb2505", "20250103", c.period, true);
        EXPECT_EQ(kline_tools::ReadFileBytes(c.file), kline_tools::KlineBytes(first));
        // Writing the same day twice shows that an appending file keeps duplicates. For min1 it
        // ends with 2 + 2 + 1 = 5 bars, while the 5-second file goes from three bars to three and
        // then to the one bar of the second day.
        std::vector<KlineData> again = FromRecord("rb2505", "20250103", c.period, true);
        Messages().clear();
        std::vector<KlineData> second = FromRecord("rb2505", "20250106", c.period, true);
        std::vector<KlineData> expected = second;
        if (c.appends) {
            expected = first;
            expected.insert(expected.end(), again.begin(), again.end());
            expected.insert(expected.end(), second.begin(), second.end());
        }
        EXPECT_EQ(kline_tools::ReadFileBytes(c.file), kline_tools::KlineBytes(expected));
        // The write text counts the bars of this call, not those now in the file.
        EXPECT_EQ(Messages(), (std::vector<std::string>{ReaderSuccess(2, "rb2505", "20250106"),
                                                        "成功:已将" + std::to_string(second.size()) +
                                                            "条K线数据写入文件: " + c.file.string()}));
        // A single entry in the folder means that replacing the 5-second file left no temporary
        // file beside it.
        size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(c.file.parent_path());
             it != std::filesystem::directory_iterator(); ++it) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
    }
}

// On a full disk the write is a failure: its text, no success text, and the file keeps what it held.
TEST_F(RecordedTickConversion, WriteThatFailsOnAFullDiskIsReported) {
    if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
    RecordTicks("rb2505", "20250103", day1);
    for (const char* period : {"min1", "sec5"}) {
        SCOPED_TRACE(period);
        const bool replaced = std::string(period) == "sec5";  // written aside, from its first byte
        const std::filesystem::path file =
            replaced ? BinaryKlinePath("sec5", "rb2505_.sec5") : BinaryKlinePath("min1", "rb2505.min1");
        std::vector<KlineData> first = FromRecord("rb2505", "20250103", period, true);
        const std::string before = kline_tools::ReadFileBytes(file);
        Messages().clear();
        int count = 0;
        {
            // The appending file may grow by 10 bytes, so part of a bar can be written and must be
            // taken back. The replaced file is written anew at the same size and would never reach
            // that limit, so it gets half its size instead. The inner block ends the limit's
            // lifetime before the checks.
            FileSizeLimit limit(replaced ? before.size() / 2 : before.size() + 10);
            FromRecord("rb2505", "20250103", period, true, &count);
        }
        // The failed write does not reduce the result: the caller still gets the full count.
        EXPECT_EQ(count, static_cast<int>(first.size()));
        EXPECT_EQ(Messages(), (std::vector<std::string>{ReaderSuccess(4, "rb2505", "20250103"),
                                                        "错误:写入K线数据到文件失败: " + file.string()}));
        EXPECT_EQ(kline_tools::ReadFileBytes(file), before);
    }
}

// A K-line file that cannot be written costs the message only: the K-lines still come back.
TEST_F(RecordedTickConversion, UnwritableFileStillGivesTheKlines) {
    RecordTicks("rb2505", "20250103", day1);
    struct Case {
        const char* period;
        std::filesystem::path file;
        const char* message;
    } cases[] = {
        {"min1", BinaryKlinePath("min1", "rb2505.min1"), "错误:无法打开文件用于写入: "},
        {"sec5", BinaryKlinePath("sec5", "rb2505_.sec5"), "错误:写入K线数据到文件失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        // A directory that is not empty stands at the file's own path. It can neither be opened
        // for writing nor be replaced by a file, so the appending period fails on opening and the
        // 5-second period, which is written aside first, fails later with the other text.
        std::filesystem::create_directories(c.file / "in the way");
        Messages().clear();
        int count = 0;
        FromRecord("rb2505", "20250103", c.period, true, &count);
        EXPECT_GT(count, 0);
        EXPECT_EQ(Messages(), (std::vector<std::string>{ReaderSuccess(4, "rb2505", "20250103"),
                                                        c.message + c.file.string()}));
        // The failed replacement must not have cleared away what stood at the path.
        EXPECT_TRUE(std::filesystem::is_directory(c.file / "in the way"));
    }
}

// After a failure the output pointer keeps its old value. The rows also fix the order of the work:
// arguments are checked first, then the ticks are read, and an unknown period is noticed after
// that, so min15 still gives the reader's success text.
TEST_F(RecordedTickConversion, FailuresLeaveTheResultAlone) {
    RecordTicks("rb2505", "20250103", day1);
    // Both times are negative, so the file reads successfully but yields no bar.
    RecordTicks("bad", "20250103", {MakeTick(-4, 1), MakeTick(-2, 1)});
    const std::string missing = (root() / "TickBinary" / "none" / "none_20250103.tick").string();
    struct Case {
        const char* what;
        const char* instrument;
        const char* day;
        std::string period;
        std::vector<std::string> messages;
    } cases[] = {
        {"null instrument", nullptr, "20250103", "min1", {"错误:GetTickToKlines输入参数无效"}},
        {"null day", "rb2505", nullptr, "min1", {"错误:GetTickToKlines输入参数无效"}},
        {"empty period", "rb2505", "20250103", "", {"错误:GetTickToKlines输入参数无效"}},
        {"empty instrument", "", "20250103", "min1", {"错误:GetTickToKlines输入参数无效"}},
        {"empty day", "rb2505", "", "min1", {"错误:GetTickToKlines输入参数无效"}},
        {"no tick file",
         "none",
         "20250103",
         "min1",
         {"错误:无法打开文件: " + missing, "错误:无法获取有效Tick数据或Tick数量为0"}},
        {"ticks read before the period is checked",
         "rb2505",
         "20250103",
         "min15",
         {ReaderSuccess(4, "rb2505", "20250103"), "错误:不支持的K线周期标识: min15"}},
        {"only ticks that are skipped",
         "bad",
         "20250103",
         "sec5",
         {ReaderSuccess(2, "bad", "20250103"), "发现无序或重复的Tick时间戳: -4",
          "发现无序或重复的Tick时间戳: -2", "错误:Tick数据转换为K线失败或结果为空"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        KlineData sentinel{};
        // Pointing at a local bar makes a write to the output visible, whether it is null or a new
        // array.
        KlineData* out = &sentinel;
        EXPECT_EQ(manager.GetTickToKlines(c.instrument, c.day, c.period, &out, true), 0);
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(Messages(), c.messages);
    }
    // Each row asked for writing, so a missing folder shows that it is not created before there
    // are bars to store.
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary"));
    Messages().clear();
    // The arguments are otherwise good and the file exists; with no reader text, the null output
    // must be refused before the file is read.
    EXPECT_EQ(manager.GetTickToKlines("rb2505", "20250103", "min1", nullptr, true), 0);
    EXPECT_TRUE(Messages().empty());
}

// Ticks of one second differ only in milliseconds: each second with two gives one skip message.
TEST_F(RecordedTickConversion, TwoTicksPerSecond) {
    std::vector<TickData> ticks;
    for (int64_t t = 3000; t < 3004; ++t) {
        for (uint16_t ms : {0, 500}) {
            TickData tick = MakeTick(t, static_cast<double>(t));
            tick.ms = ms;
            ticks.push_back(tick);
        }
    }
    RecordTicks("rb2505", "20250103", ticks);
    std::vector<KlineData> klines = FromRecord("rb2505", "20250103", "sec5", false);
    ExpectKlines(klines, {{3005, 3000, 3003, 3000, 3003, 0, 0, 0, 3}});
    std::vector<std::string> expected = {ReaderSuccess(8, "rb2505", "20250103")};
    for (int64_t t = 3000; t < 3004; ++t)
        expected.push_back("发现无序或重复的Tick时间戳: " + std::to_string(t));
    EXPECT_EQ(Messages(), expected);
}

}  // namespace
