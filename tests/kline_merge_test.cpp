/*
 * Checks how ConvertKlinePeriod merges an array of bars into longer ones. It derives the source
 * period from the first two times, adjusts the target to it, and then gathers the records into
 * buckets stamped with their end time: first open, last close, highest high, lowest low, and sums
 * of the rest. Success returns the number of bars and passes an array out through the pointer
 * argument. A refusal returns 0, leaves that pointer as it was and sends one message through the
 * client callback, which the tests read from Messages() and clear between cases.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kline_tools_support.h"

using kline_tools::LocalTime;
using kline_tools::MakeKline;
using kline_tools::Messages;
using kline_tools::TakeArray;

namespace {

class KlineMerge : public kline_tools::KlineToolsTest {
  protected:
    // Runs a conversion and also checks the contract between its two results: an array is passed
    // out exactly when the count is positive.
    std::vector<KlineData> Merge(const std::vector<KlineData>& source, int target) {
        KlineData* out = nullptr;
        int n = manager.ConvertKlinePeriod(source.data(), static_cast<int>(source.size()), target, &out);
        EXPECT_EQ(n > 0, out != nullptr);
        return TakeArray(out, n);
    }
};

// One-minute bars stamped at their minute, prices rising with the minute.
std::vector<KlineData> MinuteBars(uint64_t first, int count) {
    std::vector<KlineData> bars;
    for (int i = 0; i < count; ++i) {
        double base = 100 + i;
        // High and low rise with the minute, so the high of a bucket comes from its last bar and
        // the low from its first. i % 3 - 1 cycles through -1, 0 and 1, which gives the
        // open-interest sums mixed signs.
        bars.push_back(MakeKline(first + 60u * i, base, base + 2, base - 1, base + 0.5, 10 + i,
                                 1000.0 * (i + 1), i % 3 - 1, 2));
    }
    return bars;
}

TEST_F(KlineMerge, MinuteBarsIntoFiveMinutes) {
    std::vector<KlineData> source = MinuteBars(LocalTime(2024, 3, 15, 9, 1), 10);
    std::vector<KlineData> merged = Merge(source, 5);
    ASSERT_EQ(merged.size(), 2u);
    // Bars carry the end of their bucket, and a record at that end still belongs to it: 09:01 to
    // 09:05 form the first bar and 09:06 to 09:10 the second.
    const uint64_t ends[] = {LocalTime(2024, 3, 15, 9, 5), LocalTime(2024, 3, 15, 9, 10)};
    for (int b = 0; b < 2; ++b) {
        const KlineData& bar = merged[b];
        const KlineData& first = source[5 * b];
        const KlineData& last = source[5 * b + 4];
        EXPECT_EQ(bar.t, ends[b]);
        EXPECT_EQ(bar.o, first.o);
        EXPECT_EQ(bar.c, last.c);
        EXPECT_EQ(bar.h, last.h);
        EXPECT_EQ(bar.l, first.l);
        uint64_t volume = 0;
        double turnover = 0;
        int32_t pc = 0;
        for (int i = 5 * b; i < 5 * b + 5; ++i) {
            volume += source[i].v;
            turnover += source[i].to;
            pc += source[i].pc;
        }
        EXPECT_EQ(bar.v, volume);
        EXPECT_DOUBLE_EQ(bar.to, turnover);
        EXPECT_EQ(bar.pc, pc);
        // Five records with tc 2 each.
        EXPECT_EQ(bar.tc, 10);
    }
    EXPECT_TRUE(Messages().empty());
}

// Here the middle record holds both extremes. The input stops at 09:03, yet the unfinished bucket
// is still returned, stamped with its full end of 09:05.
TEST_F(KlineMerge, ExtremesComeFromAnyBarOfTheBucket) {
    uint64_t t0 = LocalTime(2024, 3, 15, 9, 1);
    std::vector<KlineData> source = {MakeKline(t0, 10, 11, 9, 10), MakeKline(t0 + 60, 10, 15, 8, 12),
                                     MakeKline(t0 + 120, 12, 13, 9.5, 11)};
    std::vector<KlineData> merged = Merge(source, 5);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].t, LocalTime(2024, 3, 15, 9, 5));
    EXPECT_EQ(merged[0].h, 15);
    EXPECT_EQ(merged[0].l, 8);
    EXPECT_EQ(merged[0].o, 10);
    EXPECT_EQ(merged[0].c, 11);
}

// The unit of the target depends on the source period; the bar length must end up longer than the source's.
TEST_F(KlineMerge, TargetAdjustedToTheSourcePeriod) {
    // For five-second bars the target counts seconds, rounded down to a multiple of 5: 14 gives
    // 10, while 7 gives 5 and is refused as no longer than the source. For one-minute bars it
    // counts minutes, and 90 is cut to 60. For five-minute bars it counts minutes rounded down to
    // a multiple of 5, so 12 gives 600 seconds.
    struct Case {
        uint64_t sourceSeconds;
        int target;
        uint64_t length;  // 0: refused
    } cases[] = {
        {5, 7, 0},   {5, 5, 0},    {5, 10, 10},    {5, 14, 10},     {5, 60, 60},
        {60, 1, 0},  {60, 2, 120}, {60, 5, 300},   {60, 90, 3600},  {60, 60, 3600},
        {300, 3, 0}, {300, 5, 0},  {300, 12, 600}, {300, 60, 3600},
    };
    // A whole hour of local time is a multiple of every length above.
    const uint64_t base = LocalTime(2024, 3, 15, 9, 0) + 3600;
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.sourceSeconds) + " target " + std::to_string(c.target));
        Messages().clear();
        const uint64_t span = 7200;  // two hours of source bars
        std::vector<KlineData> source;
        // Starts one step after the boundary and includes the last one, so every bucket is
        // complete and the number of bars is exactly span / length.
        for (uint64_t t = base + c.sourceSeconds; t <= base + span; t += c.sourceSeconds) {
            source.push_back(MakeKline(t, 1, 1, 1, 1, 1));
        }
        KlineData sentinel{};
        // Points at a local object whose address a refused conversion must leave in place; a null
        // pointer could not tell "untouched" from "set to null".
        KlineData* out = &sentinel;
        int n = manager.ConvertKlinePeriod(source.data(), static_cast<int>(source.size()), c.target, &out);
        if (c.length == 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(out, &sentinel);
            EXPECT_EQ(Messages(), std::vector<std::string>{"转换失败:目标周期调整后无效（需大于源周期）"});
            continue;
        }
        std::vector<KlineData> merged = TakeArray(out, n);
        ASSERT_EQ(merged.size(), span / c.length);
        for (size_t i = 0; i < merged.size(); ++i) {
            EXPECT_EQ(merged[i].t, base + c.length * (i + 1));
            // Each source bar has volume 1, so the merged volume is the number of bars gathered,
            // for instance 3600 / 300 = 12.
            EXPECT_EQ(merged[i].v, c.length / c.sourceSeconds);
        }
        EXPECT_TRUE(Messages().empty());
    }
}

// Only the first two times decide the source period.
TEST_F(KlineMerge, SourcePeriodFromTheFirstTwoTimes) {
    // The grid on which both times lie decides, not the distance between them. Two local midnights
    // are a day apart but count as five-minute times, so target 60 ends the first bar at 01:00.
    // With 09:05 and 09:06 the second time is off the five-minute grid, which makes them
    // one-minute bars. If either time is off the five-second grid, the source is refused.
    struct Case {
        const char* what;
        uint64_t first, second;
        int target;
        uint64_t firstEnd;  // 0: refused as unrecognised
    } cases[] = {
        // One-minute bars that start 09:05, 09:10 read as five-minute bars: target 5 means 5 five-minute
        // steps.
        {"five-minute times", LocalTime(2024, 3, 15, 9, 5), LocalTime(2024, 3, 15, 9, 10), 10,
         LocalTime(2024, 3, 15, 9, 10)},
        {"local midnights", LocalTime(2024, 3, 14), LocalTime(2024, 3, 15), 60, LocalTime(2024, 3, 14, 1)},
        {"minute times", LocalTime(2024, 3, 15, 9, 5), LocalTime(2024, 3, 15, 9, 6), 5,
         LocalTime(2024, 3, 15, 9, 10)},
        {"five-second times", LocalTime(2024, 3, 15, 9, 5, 5), LocalTime(2024, 3, 15, 9, 5, 10), 10,
         LocalTime(2024, 3, 15, 9, 5, 10)},
        {"odd seconds", LocalTime(2024, 3, 15, 9, 5, 7), LocalTime(2024, 3, 15, 9, 5, 8), 10, 0},
        {"second time odd", LocalTime(2024, 3, 15, 9, 5), LocalTime(2024, 3, 15, 9, 5, 1), 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        std::vector<KlineData> source = {MakeKline(c.first, 1, 1, 1, 1), MakeKline(c.second, 1, 1, 1, 1)};
        KlineData* out = nullptr;
        int n = manager.ConvertKlinePeriod(source.data(), 2, c.target, &out);
        if (c.firstEnd == 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(Messages(), std::vector<std::string>{"转换失败:无法识别的源K线周期"});
            continue;
        }
        std::vector<KlineData> merged = TakeArray(out, n);
        ASSERT_FALSE(merged.empty());
        EXPECT_EQ(merged[0].t, c.firstEnd);
    }
}

TEST_F(KlineMerge, BucketBoundariesAndGaps) {
    auto at = [](int hour, int minute) { return LocalTime(2024, 3, 15, hour, minute); };
    // A record at the end of the open bucket closes it. With no bar open, a time exactly at the
    // next end makes a bar of its own: after 09:05 has closed, 09:10 stands alone. After a gap, a
    // record on a boundary starts the bucket that follows: 09:20 goes to the bar ending at 09:25.
    // Skipped buckets yield nothing.
    struct Case {
        const char* what;
        std::vector<uint64_t> times;
        std::vector<uint64_t> ends;
        std::vector<size_t> firstOfBar;  // index of the source record whose open each bar carries
    } cases[] = {
        {"a first record on a boundary opens the bucket that starts at it",
         {at(9, 0), at(9, 1), at(9, 4), at(9, 5), at(9, 6)},
         {at(9, 5), at(9, 10)},
         {0, 4}},
        {"a record at the end closes the bar; a gap yields no record",
         {at(9, 1), at(9, 5), at(9, 21), at(9, 22)},
         {at(9, 5), at(9, 25)},
         {0, 2}},
        {"a record on a boundary after a gap opens the bucket that starts at it",
         {at(9, 1), at(9, 3), at(9, 20), at(9, 21)},
         {at(9, 5), at(9, 25)},
         {0, 2}},
        {"a record exactly at the next end closes a bar of its own",
         {at(9, 1), at(9, 5), at(9, 10), at(9, 12)},
         {at(9, 5), at(9, 10), at(9, 15)},
         {0, 2, 3}},
        {"a record beyond the end after a gap does not close at once",
         {at(9, 1), at(9, 2), at(9, 15), at(9, 16)},
         {at(9, 5), at(9, 20)},
         {0, 2}},
        {"an earlier record joins the open bar", {at(9, 6), at(9, 7), at(9, 2), at(9, 8)}, {at(9, 10)}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<KlineData> source;
        for (size_t i = 0; i < c.times.size(); ++i) {
            // The rising opens identify which record started a bar, and volume 1 for each makes
            // the total below a count of records.
            source.push_back(MakeKline(c.times[i], 10.0 + i, 20, 5, 30.0 + i, 1));
        }
        std::vector<KlineData> merged = Merge(source, 5);
        ASSERT_EQ(merged.size(), c.ends.size());
        uint64_t totalVolume = 0;
        for (size_t b = 0; b < merged.size(); ++b) {
            EXPECT_EQ(merged[b].t, c.ends[b]) << "bar " << b;
            EXPECT_EQ(merged[b].o, source[c.firstOfBar[b]].o) << "bar " << b;
            totalVolume += merged[b].v;
        }
        // No record may be lost or counted twice at a boundary.
        EXPECT_EQ(totalVolume, source.size());
    }
}

// The mark 8088 in tc is set anew by each marked record and not added up, so five of them still
// give 8088 and not 40440.
TEST_F(KlineMerge, TdxMarkSurvivesMerging) {
    uint64_t t0 = LocalTime(2024, 3, 15, 9, 1);
    std::vector<KlineData> source;
    for (int i = 0; i < 5; ++i) source.push_back(MakeKline(t0 + 60u * i, 1, 1, 1, 1, 1, 0, 0, 8088));
    std::vector<KlineData> merged = Merge(source, 5);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].tc, 8088);
}

// An imported record sets the count to its mark, later records add to it; open-interest changes sum in 32
// bits.
TEST_F(KlineMerge, CountsAndOpenInterestSums) {
    // In the second row the count is 2, is replaced by 8088 and then grows by 3, 1 and 1 to 8093.
    // In the third, the 7 gathered so far is replaced by the final 8088. The last row adds 1 to
    // the largest 32-bit value and must arrive at the smallest, a step that would be undefined in
    // plain signed arithmetic.
    struct Case {
        const char* what;
        std::vector<int32_t> tc, pc;  // of the five source records
        int32_t mergedTc, mergedPc;
    } cases[] = {
        {"plain counts", {2, 3, 0, 1, 4}, {1, -2, 3, 0, 5}, 10, 7},
        {"an imported record in the middle", {2, 8088, 3, 1, 1}, {0, 0, 0, 0, 0}, 8093, 0},
        {"an imported record last", {2, 3, 1, 1, 8088}, {0, 0, 0, 0, 0}, 8088, 0},
        {"sums wrap like the 32-bit field",
         {0, 0, 0, 0, 0},
         {2147483647, 1, 0, 0, 0},
         0,
         static_cast<int32_t>(0x80000000u)},
    };
    const uint64_t t0 = LocalTime(2024, 3, 15, 9, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<KlineData> source;
        for (int i = 0; i < 5; ++i)
            source.push_back(MakeKline(t0 + 60u * i, 1, 1, 1, 1, 1, 0, c.pc[i], c.tc[i]));
        std::vector<KlineData> merged = Merge(source, 5);
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(merged[0].tc, c.mergedTc);
        EXPECT_EQ(merged[0].pc, c.mergedPc);
    }
}

TEST_F(KlineMerge, BadArgumentsLeaveTheResultAlone) {
    std::vector<KlineData> source = MinuteBars(LocalTime(2024, 3, 15, 9, 1), 3);
    KlineData sentinel{};
    struct Case {
        const char* what;
        const KlineData* source;
        int count;
        int target;
        bool nullOut;
        // A single record has its own message, because the source period needs two times; a count
        // of 0 or less falls under the general one.
        const char* message;
    } cases[] = {
        {"null source", nullptr, 3, 5, false, "转换失败:无效的输入参数"},
        {"null result", source.data(), 3, 5, true, "转换失败:无效的输入参数"},
        {"count 0", source.data(), 0, 5, false, "转换失败:无效的输入参数"},
        {"negative count", source.data(), -2, 5, false, "转换失败:无效的输入参数"},
        {"target 0", source.data(), 3, 0, false, "转换失败:无效的输入参数"},
        {"count 1", source.data(), 1, 5, false, "转换失败:源K线数量必须大于等于2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        KlineData* out = &sentinel;
        // With nullOut the function gets no place for a result at all and must refuse before
        // writing through it.
        EXPECT_EQ(manager.ConvertKlinePeriod(c.source, c.count, c.target, c.nullOut ? nullptr : &out), 0);
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
    }
}

TEST_F(KlineMerge, FailuresWithoutCallbackAreSilent) {
    g_clientCallback.store(nullptr);
    KlineData* out = nullptr;
    // The arguments are refused as usual, but with no callback installed the message has nowhere
    // to go and must not be sent through the null pointer.
    EXPECT_EQ(manager.ConvertKlinePeriod(nullptr, 0, 5, &out), 0);
    EXPECT_TRUE(Messages().empty());
}

}  // namespace
