#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kline_tools_support.h"

using kline_tools::Messages;
using kline_tools::TakeArray;

namespace {

TickData MakeTick(int64_t t, double lp, uint64_t tv = 0, double tt = 0, uint64_t oi = 0) {
    TickData tick{};
    tick.t = t;
    tick.lp = lp;
    tick.tv = tv;
    tick.tt = tt;
    tick.oi = oi;
    // Fields the conversion must not read.
    tick.ms = 999;
    tick.op = tick.hp = tick.lop = tick.ap = -7;
    tick.v = 123456;
    return tick;
}

struct ExpectedKline {
    uint64_t t;
    double o, h, l, c;
    uint64_t v;
    double to;
    int32_t pc, tc;
};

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

class TickConversion : public kline_tools::KlineToolsTest {
  protected:
    std::vector<KlineData> Convert(const char* period, const std::vector<TickData>& ticks) {
        KlineData* out = nullptr;
        int n = manager.DataTicksToKlines(period, ticks.data(), static_cast<int>(ticks.size()), &out);
        EXPECT_EQ(n > 0, out != nullptr);
        return TakeArray(out, n);
    }
};

// Each bar carries the end of its bucket; a tick on a multiple of the period opens a bucket.
TEST_F(TickConversion, TicksIntoBuckets) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        ExpectKlines(Convert(c.period, c.ticks), c.klines);
        ASSERT_FALSE(Messages().empty());
        EXPECT_EQ(Messages().back().rfind("成功:", 0), 0u) << Messages().back();
    }
}

TEST_F(TickConversion, SuccessMessageNamesThePeriodAsGiven) {
    Convert("KLineM1", {MakeTick(60, 1), MakeTick(70, 2), MakeTick(130, 3)});
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"成功:Tick数组转换为KLineM1周期K线，共2条记录（原始Tick数量：3）"});
}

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
    const std::vector<TickData> before = ticks;
    KlineData* out = nullptr;
    std::vector<KlineData> klines = TakeArray(out, manager.DataTicksToKlines("sec5", ticks.data(), 3, &out));
    ExpectKlines(klines, {{105, 1, 3, 1, 3, 0, 0, 0, 2}});
    EXPECT_EQ(std::memcmp(before.data(), ticks.data(), ticks.size() * sizeof(TickData)), 0);
}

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
    const KlinePeriodConfig& sec5 = g_klinePeriods[0];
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
    std::vector<KlineData> viaPointers = {KlineData{}};
    ASSERT_TRUE(
        manager.convertTicksToKline(pointers.data(), static_cast<int>(pointers.size()), sec5, viaPointers));
    EXPECT_EQ(kline_tools::KlineBytes(viaPointers), kline_tools::KlineBytes(viaArray));
    EXPECT_EQ(Messages(), skipped);
}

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
    Messages().clear();
    EXPECT_EQ(manager.DataTicksToKlines("sec5", &tick, 1, nullptr), 0);
    EXPECT_TRUE(Messages().empty());
}

}  // namespace
