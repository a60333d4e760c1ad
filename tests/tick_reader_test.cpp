// Reading the newest ticks of a binary tick file back.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_settings.h"
#include "tick_data_storage.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;
using tick_test::MakeTick;
using tick_test::RecordedLogTexts;
using tick_test::TickFileHeaderBytes;
using tick_test::TickRecordBytes;

namespace {

// Checks which records readTickData returns from a binary tick file, in which order, and what it
// logs when it refuses one. FileOf builds the bytes of a header and its records, Place puts them
// at the path that belongs to an instrument and a day, and Read calls the reader on a new storage
// and returns the times. Header, path and records are given separately, so a test can make them
// disagree. The last test has no prepared file: a second thread writes ticks while the test thread
// reads them.
class TickReaderTest : public tick_test::TickStoreTest {
  protected:
    // Writes a tick file at the path of (instrument, day) with the given header names and records.
    std::string Place(const std::string& instrument, const std::string& day, const std::string& bytes) {
        std::string path = BinaryPath(instrument, day);
        fs::create_directories(fs::path(path).parent_path());
        tick_test::WriteFileBytes(path, bytes);
        return path;
    }
    // The count goes into the header independently of the number of ticks, so the header can
    // promise more than the file holds: FileOf(three, 10) counts ten records and carries 306 bytes
    // of them.
    std::string FileOf(const std::vector<TickData>& ticks, uint32_t count,
                       const std::string& instrument = "rb2505", const std::string& day = "20250103") {
        // 102 is the record size the reader insists on; the "record size" case below passes 96 and
        // is refused.
        std::string bytes = TickFileHeaderBytes(instrument, day, 102, count, 1);
        for (const TickData& tick : ticks) bytes += TickRecordBytes(tick);
        return bytes;
    }
    // Reads and returns the times of the ticks; checks the out-pointer rule.
    std::vector<int64_t> Read(const char* instrument, const char* day, int maxCount, int* result = nullptr) {
        TickDataStorage storage;
        // The pointer starts as a non-null dummy, so the null check below passes only if the
        // reader itself cleared it. A start at nullptr would hide a reader that leaves the pointer
        // alone.
        TickData* ticks = reinterpret_cast<TickData*>(1);
        int count = storage.readTickData(instrument, day, maxCount, &ticks);
        if (result != nullptr) *result = count;
        std::vector<int64_t> times;
        if (count == 0) {
            EXPECT_EQ(ticks, nullptr);
            return times;
        }
        // The unary plus makes a temporary copy of the field. push_back takes a reference, and in
        // an array of 102-byte records an eight-byte field cannot be aligned in every element.
        for (int i = 0; i < count; ++i) times.push_back(+ticks[i].t);
        // The array belongs to the caller and is released with delete[]; the zero case above has
        // none to release.
        delete[] ticks;
        return times;
    }
};

TEST_F(TickReaderTest, NewestRecordsByPositionThenSortedByTime) {
    // Written out of time order: the choice follows the order of writing, the result is sorted.
    const std::vector<int64_t> written = {105, 101, 103, 100, 109, 102, 108, 104, 107, 106};
    std::vector<TickData> ticks;
    for (int64_t t : written) ticks.push_back(MakeTick(t, static_cast<uint16_t>(t % 7)));
    Place("rb2505", "20250103", FileOf(ticks, 10));

    // With a limit of 3 the last three written are 104, 107 and 106, which come back as 104, 106,
    // 107. A limit of 1 gives 106, the last one written, and not 109, the latest time. Zero and
    // negative limits mean no limit, and a limit above the count gives all ten.
    struct Case {
        int maxCount;
        std::vector<int64_t> expected;
    } cases[] = {
        {3, {104, 106, 107}},
        {1, {106}},
        {0, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {-1, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {10, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {50, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
    };
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        int result = 0;
        EXPECT_EQ(Read("rb2505", "20250103", c.maxCount, &result), c.expected) << c.maxCount;
        EXPECT_EQ(result, static_cast<int>(c.expected.size()));
        // The whole log is compared, so one extra message fails the round; that is why it is
        // cleared at the top of the loop.
        EXPECT_EQ(RecordedLogTexts(),
                  std::vector<std::string>{"成功读取Tick数据:" + std::to_string(c.expected.size()) +
                                           "条, 合约: rb2505, 交易日: 20250103"})
            << c.maxCount;
    }
}

// Long files are read in pieces: one record out of order anywhere, also at the first record of a piece,
// still has the whole result sorted.
TEST_F(TickReaderTest, LongFileWithOneRecordOutOfOrderComesBackSorted) {
    // Besides the first, the last and a middle record, the indexes lie on both sides of 4096 and
    // 8192, where a comparison with the preceding record has to reach across two pieces.
    for (size_t misplaced :
         {size_t{0}, size_t{2048}, size_t{4095}, size_t{4096}, size_t{8191}, size_t{8192}, size_t{8999}}) {
        SCOPED_TRACE(misplaced);
        std::vector<TickData> ticks;
        for (int64_t t = 0; t < 9000; ++t) ticks.push_back(MakeTick(1735867800 + t, 0));
        // Exactly one neighbouring pair ends up descending. An early time would leave record 0 in
        // its right place, so it gets a time later than all others; the other indexes get a time
        // earlier than all others.
        ticks[misplaced].t = misplaced == 0 ? 1735867800 + 10000 : 1735867800 - 1;
        Place("rb2505", "20250103", FileOf(ticks, 9000));
        const std::vector<int64_t> times = Read("rb2505", "20250103", 0);
        ASSERT_EQ(times.size(), 9000u);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_EQ(times.front(), misplaced == 0 ? 1735867801 : 1735867799);
    }
}

TEST_F(TickReaderTest, EqualTimesAreOrderedByMilliseconds) {
    // The price marks each record. Seconds decide first, so 99 s with 999 ms comes before 100 s
    // with 100 ms; the three at 100 s then follow as 100, 500 and 900 ms, giving prices 3, 2, 4,
    // 1.
    Place("rb2505", "20250103",
          FileOf({MakeTick(100, 900, 1.0), MakeTick(100, 100, 2.0), MakeTick(99, 999, 3.0),
                  MakeTick(100, 500, 4.0)},
                 4));
    TickDataStorage storage;
    TickData* ticks = nullptr;
    ASSERT_EQ(storage.readTickData("rb2505", "20250103", 0, &ticks), 4);
    std::vector<double> prices;
    for (int i = 0; i < 4; ++i) prices.push_back(+ticks[i].lp);
    EXPECT_EQ(prices, (std::vector<double>{3.0, 2.0, 4.0, 1.0}));
    // The records come back whole.
    EXPECT_EQ(TickRecordBytes(ticks[0]), TickRecordBytes(MakeTick(99, 999, 3.0)));
    delete[] ticks;
}

TEST_F(TickReaderTest, FileFailures) {
    const std::vector<TickData> three = {MakeTick(1, 0), MakeTick(2, 0), MakeTick(3, 0)};
    // Eight records under a header that counts ten: with a limit of 2 the start is 170 + 8 * 102 =
    // 986, exactly the file size. That position is accepted and the read then gets 0 of 204 bytes.
    // With only three records the same start lies past the end and is refused earlier.
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += TickRecordBytes(MakeTick(i, 0));
    // Each case expects a single report, so the first failed check must end the read. A count of
    // 1000000 still gets its memory and fails on the short read, whereas 50000000 * 102 bytes
    // exceeds 32 bits and 0x80000000 is negative as a signed 32-bit number; both end at the
    // allocation.
    struct Case {
        const char* name;
        std::string bytes;
        int maxCount;
        std::string report;
    } cases[] = {
        {"empty file", "", 0, "错误:文件大小不足，缺少完整文件头"},
        {"one byte", "V", 0, "错误:文件大小不足，缺少完整文件头"},
        {"169 bytes", TickFileHeaderBytes("rb2505", "20250103", 102, 0, 1).substr(0, 169), 0,
         "错误:文件大小不足，缺少完整文件头"},
        {"no records", FileOf({}, 0), 0, "提示:文件中无Tick记录"},
        {"no records, limited", FileOf({}, 0), 5, "提示:文件中无Tick记录"},
        {"identifier", TickFileHeaderBytes("rb2505", "20250103", 102, 0, 1, "V202508_TickDatX"), 0,
         "错误:文件标识不匹配，预期:V202508_TickData"},
        {"record size", TickFileHeaderBytes("rb2505", "20250103", 96, 3, 1), 0,
         "错误:Tick数据大小不匹配，预期:102，实际:96"},
        {"instrument", FileOf(three, 3, "rb25"), 0, "错误:合约代码不匹配，文件:rb25, 请求:rb2505"},
        {"unterminated instrument", FileOf(three, 3, std::string(81, 'x')), 0,
         "错误:合约代码不匹配，文件:" + std::string(81, 'x') + ", 请求:rb2505"},
        {"trading day", FileOf(three, 3, "rb2505", "20250106"), 0,
         "错误:交易日不匹配，文件:20250106, 请求:20250103"},
        {"counted beyond the end", FileOf(three, 10), 2, "错误:计算的起始位置超出文件大小"},
        {"counted more than present", FileOf(three, 10), 0,
         "错误:读取Tick数据不完整，预期:1020字节，实际:306字节"},
        {"start at the very end", TickFileHeaderBytes("rb2505", "20250103", 102, 10, 1) + eight, 2,
         "错误:读取Tick数据不完整，预期:204字节，实际:0字节"},
        {"huge count", FileOf(three, 1000000), 0,
         "错误:读取Tick数据不完整，预期:102000000字节，实际:306字节"},
        {"byte size beyond 32 bits", FileOf(three, 50000000), 0, "错误:内存分配失败"},
        {"negative count", FileOf(three, 0x80000000u), 7, "错误:内存分配失败"},
    };
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        Place("rb2505", "20250103", c.bytes);
        int result = -1;
        EXPECT_TRUE(Read("rb2505", "20250103", c.maxCount, &result).empty()) << c.name;
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(RecordedLogTexts(), std::vector<std::string>{c.report}) << c.name;
    }
}

TEST_F(TickReaderTest, BytesPastTheCountedRecordsAreIgnored) {
    // The 77 extra bytes are less than one record. The newest record has to be located from the
    // header's count: measured back from the end of the file, a limit of 1 would start inside the
    // padding.
    Place("rb2505", "20250103", FileOf({MakeTick(3, 0), MakeTick(1, 0)}, 2) + std::string(77, '\x55'));
    EXPECT_EQ(Read("rb2505", "20250103", 0), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(Read("rb2505", "20250103", 1), (std::vector<int64_t>{1}));
}

TEST_F(TickReaderTest, HeaderNamesNeedOnlyBeginWithTheRequest) {
    const std::vector<TickData> two = {MakeTick(1, 0), MakeTick(2, 0)};
    // The match works in one direction: a file named rb2505 satisfies a request for rb25, while
    // the failure cases above show a file named rb25 refused for rb2505.
    Place("rb25", "20250103", FileOf(two, 2, "rb2505"));
    EXPECT_EQ(Read("rb25", "20250103", 0).size(), 2u);
    Place("rb2505", "202501", FileOf(two, 2, "rb2505", "20250103"));
    EXPECT_EQ(Read("rb2505", "202501", 0).size(), 2u);
    EXPECT_EQ(RecordedLogTexts().back(), "成功读取Tick数据:2条, 合约: rb2505, 交易日: 202501");
}

TEST_F(TickReaderTest, MissingFileLeavesTheInstrumentDirectory) {
    int result = -1;
    EXPECT_TRUE(Read("rb2505", "20250103", 0, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RecordedLogTexts(),
              std::vector<std::string>{"错误:无法打开文件: " + BinaryPath("rb2505", "20250103")});
    // Reading has a side effect here: the directory for the instrument exists afterwards although
    // no file was found.
    EXPECT_TRUE(fs::is_directory(root / "TickBinary" / "rb2505"));
}

TEST_F(TickReaderTest, DirectoryWhereTheFileBelongsCannotBeOpened) {
    fs::create_directories(BinaryPath("rb2505", "20250103"));
    int result = -1;
    EXPECT_TRUE(Read("rb2505", "20250103", 0, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RecordedLogTexts(),
              std::vector<std::string>{"错误:无法打开文件: " + BinaryPath("rb2505", "20250103")});
}

TEST_F(TickReaderTest, ArgumentFailures) {
    TickDataStorage storage;
    // Without an out-pointer the call returns 0 and logs nothing, unlike the bad names below,
    // which are each reported.
    EXPECT_EQ(storage.readTickData("rb2505", "20250103", 0, nullptr), 0);
    EXPECT_TRUE(RecordedLogTexts().empty());

    struct Case {
        const char* instrument;
        const char* day;
        std::vector<std::string> reports;
    } cases[] = {
        {nullptr, "20250103", {"错误:instrumentID或tradingDay为空或无效"}},
        {"rb2505", nullptr, {"错误:instrumentID或tradingDay为空或无效"}},
        {"", "20250103", {"错误:instrumentID或tradingDay为空或无效"}},
        {"rb2505", "", {"错误:instrumentID或tradingDay为空或无效"}},
        {"../rb2505", "20250103", {"生成文件名失败：非法的合约代码或交易日：../rb2505"}},
    };
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        int result = -1;
        EXPECT_TRUE(Read(c.instrument, c.day, 0, &result).empty());
        EXPECT_EQ(result, 0);
        EXPECT_EQ(RecordedLogTexts(), c.reports) << (c.instrument ? c.instrument : "(null)");
    }
    // None of the refused requests may have created a directory, in contrast to the missing file
    // above.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(TickReaderTest, ReadsWhileTheFeedAppends) {
    constexpr int kTicks = 300;
    std::atomic<bool> done{false};
    std::thread feed([&] {
        TickDataStorage writer;
        for (int i = 0; i < kTicks; ++i) {
            tick_test::DepthFields fields;
            // The price carries the tick's index, so a gap, a repeat or a torn record breaks the
            // run first, first + 1, and so on.
            fields.lastPrice = 1000 + i;
            fields.volume = i;
            CThostFtdcDepthMarketDataField depth = tick_test::MakeDepth(fields);
            depth.UpdateMillisec = i;  // keeps the sort order equal to the order of writing
            writer.processDepthMarketData(&depth);
        }
        // Set while the writer still exists, so the full count expected in the last round relies
        // on each tick being in the file when its processDepthMarketData call returns, not on the
        // writer's destruction.
        done.store(true);
    });
    // Every read sees a whole number of records that the header counts: a run of consecutive ticks.
    int reads = 0;
    bool lastRound = false;
    while (!lastRound) {
        // The flag is taken before the reads. Once it is true, all 300 ticks precede this round,
        // so the round has to see them all; taken afterwards, the loop could end on a read made
        // too early.
        lastRound = done.load();
        for (int maxCount : {0, 5}) {
            TickDataStorage reader;
            TickData* ticks = nullptr;
            int count = reader.readTickData("rb2505", "20250103", maxCount, &ticks);
            // Zero is normal while the feed has not yet written its first tick, and there is no
            // array to release then.
            if (count == 0) continue;
            ++reads;
            if (maxCount > 0) {
                EXPECT_LE(count, maxCount);
            }
            const double first = ticks[0].lp;
            for (int i = 0; i < count; ++i) ASSERT_EQ(+ticks[i].lp, first + i);
            if (maxCount == 0) {
                EXPECT_EQ(first, 1000.0);
            }
            if (lastRound && maxCount == 0) {
                EXPECT_EQ(count, kTicks);
            }
            delete[] ticks;
        }
    }
    feed.join();
    // Without this, a reader that returned nothing in every round would pass.
    EXPECT_GT(reads, 0);
    // Messages about a missing file or an empty one are allowed, since early reads may come before
    // the first tick. Incomplete reads, positions past the end and failures are not.
    for (const std::string& text : RecordedLogTexts()) {
        EXPECT_EQ(text.find("不完整"), std::string::npos) << text;
        EXPECT_EQ(text.find("超出"), std::string::npos) << text;
        EXPECT_EQ(text.find("失败"), std::string::npos) << text;
    }
}

}  // namespace
