/*
 * Checks how manager.ReadKlineFile picks a file, selects records and reports failures. Each test
 * builds records in memory, writes their raw bytes where BinaryKlinePath points, reads them back
 * and compares bytes, volumes or messages. The volume serves as a record's identity, so a
 * selection can be written down as a short list of numbers. The message list outlives a single
 * read, so the loops that compare it clear it before each call.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kline_tools_support.h"

using kline_tools::KlineBytes;
using kline_tools::LocalTime;
using kline_tools::MakeKline;
using kline_tools::Messages;
using kline_tools::TakeArray;
using kline_tools::WriteFileBytes;

namespace {

class KlineRead : public kline_tools::KlineToolsTest {
  protected:
    // Records one minute apart from 09:00 local time on 2024-03-15, each with its index as its volume.
    static std::vector<KlineData> MinuteRecords(int count, uint64_t first = LocalTime(2024, 3, 15, 9, 0)) {
        std::vector<KlineData> records;
        for (int i = 0; i < count; ++i) records.push_back(MakeKline(first + 60u * i, 1, 2, 0.5, 1.5, i));
        return records;
    }

    // Gives the tests a vector in place of the pointer and count that the manager returns, by
    // passing both to TakeArray.
    std::vector<KlineData> Read(const char* instrument, const char* date, const char* period, int maxCount) {
        KlineData* out = nullptr;
        int n = manager.ReadKlineFile(instrument, date, period, maxCount, &out);
        // Count and array have to agree: a positive count comes with an array, and a count of 0
        // leaves the pointer null.
        EXPECT_EQ(n > 0, out != nullptr);
        return TakeArray(out, n);
    }
};

TEST_F(KlineRead, MaximumCountTakesTheNewest) {
    std::vector<KlineData> records = MinuteRecords(100);
    WriteFileBytes(BinaryKlinePath("min1", "rb2505.min1"), KlineBytes(records));
    // With 100 records, maxCount 10 returns indexes 90 to 99, still in file order. The values 0
    // and -1 both mean no limit, and 500 returns the 100 records there are.
    struct Case {
        int maxCount;
        int first;  // index of the first record returned
    } cases[] = {{10, 90}, {1, 99}, {99, 1}, {100, 0}, {0, 0}, {-1, 0}, {500, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("maxCount " + std::to_string(c.maxCount));
        Messages().clear();
        std::vector<KlineData> read = Read("rb2505", nullptr, "min1", c.maxCount);
        std::vector<KlineData> expected(records.begin() + c.first, records.end());
        EXPECT_EQ(KlineBytes(read), KlineBytes(expected));
        // Comparing with a one-element list also proves that a read reports just once. The number
        // in the text is that of the records returned, so 10 for maxCount 10, not the 100 in the
        // file.
        EXPECT_EQ(Messages(),
                  std::vector<std::string>{"成功:获取K线记录 " + std::to_string(expected.size()) + " 条"});
    }
}

TEST_F(KlineRead, PeriodByKeyOrName) {
    // Each period appears once by its key and once by its name, and both rows must lead to the
    // same file. The directory is the key in either case. The sec5 file keeps its underscore when
    // there is no date.
    struct Case {
        const char* period;
        const char* key;
        const char* fileName;
    } cases[] = {
        {"min1", "min1", "rb2505.min1"},  {"KLineM1", "min1", "rb2505.min1"},
        {"min5", "min5", "rb2505.min5"},  {"KLineM5", "min5", "rb2505.min5"},
        {"Day", "Day", "rb2505.Day"},     {"KLineD1", "Day", "rb2505.Day"},
        {"sec5", "sec5", "rb2505_.sec5"}, {"KLineS5", "sec5", "rb2505_.sec5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        std::vector<KlineData> records = MinuteRecords(3);
        records[0].tc = static_cast<int32_t>(std::string(c.key).size());  // tells the files apart
        WriteFileBytes(BinaryKlinePath(c.key, c.fileName), KlineBytes(records));
        EXPECT_EQ(KlineBytes(Read("rb2505", "", c.period, 0)), KlineBytes(records));
    }
}

// NULL and empty dates do not filter; for the 5-second period they name the file without a date.
TEST_F(KlineRead, NullAndEmptyDateAlike) {
    std::vector<KlineData> undated = MinuteRecords(4);
    // These records lie on 16 March because the date argument does two jobs for sec5: it names the
    // file and filters the records. Records of another day would be dropped from the last read.
    std::vector<KlineData> dated = MinuteRecords(2, LocalTime(2024, 3, 16, 9, 0));
    WriteFileBytes(BinaryKlinePath("sec5", "rb2505_.sec5"), KlineBytes(undated));
    WriteFileBytes(BinaryKlinePath("sec5", "rb2505_20240316.sec5"), KlineBytes(dated));
    EXPECT_EQ(KlineBytes(Read("rb2505", nullptr, "sec5", 0)), KlineBytes(undated));
    EXPECT_EQ(KlineBytes(Read("rb2505", "", "sec5", 0)), KlineBytes(undated));
    EXPECT_EQ(KlineBytes(Read("rb2505", "20240316", "sec5", 0)), KlineBytes(dated));
}

TEST_F(KlineRead, DateSelectsRecordsOfThatLocalDay) {
    // Bars of three days: 2024-03-14 23:59 and 2024-03-15 00:00 lie on different local days.
    std::vector<KlineData> records = {
        MakeKline(LocalTime(2024, 3, 14, 21, 0), 1, 1, 1, 1, 0),
        MakeKline(LocalTime(2024, 3, 14, 23, 59), 1, 1, 1, 1, 1),
        MakeKline(LocalTime(2024, 3, 15, 0, 0), 1, 1, 1, 1, 2),
        MakeKline(LocalTime(2024, 3, 15, 9, 0), 1, 1, 1, 1, 3),
        MakeKline(LocalTime(2024, 3, 16, 9, 0), 1, 1, 1, 1, 4),
        MakeKline(LocalTime(2024, 3, 15, 14, 0), 1, 1, 1, 1, 5),
        MakeKline(uint64_t{1} << 63, 1, 1, 1, 1, 6),  // no local calendar date
    };
    WriteFileBytes(BinaryKlinePath("min1", "rb2505.min1"), KlineBytes(records));
    // The date filter runs before the count limit: 20240315 matches volumes 2, 3 and 5, and
    // maxCount 2 then keeps 3 and 5. Limiting first would leave 5 and 6, of which only 5 matches.
    // Newest means last in the file, as volume 5 follows the later volume 4. Without a date even
    // volume 6, which has no calendar day, is returned.
    struct Case {
        const char* date;
        int maxCount;
        std::vector<uint64_t> volumes;  // the selected records, by their volume
    } cases[] = {
        {"20240315", 0, {2, 3, 5}}, {"20240315", 2, {3, 5}}, {"20240314", 0, {0, 1}},
        {"20240316", 5, {4}},       {nullptr, 2, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date == nullptr ? "no date" : c.date);
        std::vector<KlineData> read = Read("rb2505", c.date, "min1", c.maxCount);
        std::vector<uint64_t> volumes;
        for (const KlineData& k : read) volumes.push_back(k.v);
        EXPECT_EQ(volumes, c.volumes);
    }
}

// The 5-second file carries a date in its name; the records are still filtered by their own date.
TEST_F(KlineRead, DatedFiveSecondFileStillFiltered) {
    std::vector<KlineData> records = {MakeKline(LocalTime(2024, 3, 14, 21, 0), 1, 1, 1, 1, 0),
                                      MakeKline(LocalTime(2024, 3, 15, 9, 0), 1, 1, 1, 1, 1)};
    WriteFileBytes(BinaryKlinePath("sec5", "rb2505_20240315.sec5"), KlineBytes(records));
    std::vector<KlineData> read = Read("rb2505", "20240315", "sec5", 0);
    // An ASSERT, because read[0] below would be out of range on an empty result.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].v, 1u);
}

TEST_F(KlineRead, Failures) {
    WriteFileBytes(BinaryKlinePath("min1", "good.min1"), KlineBytes(MinuteRecords(3)));
    // 130 bytes are two records of 64 bytes and 2 bytes over, so the size check has to refuse the
    // file.
    WriteFileBytes(BinaryKlinePath("min1", "odd.min1"), std::string(130, 'x'));
    // Zero bytes are a whole number of records, so this file passes the size check and gets a
    // message of its own.
    WriteFileBytes(BinaryKlinePath("min1", "empty.min1"), "");
    const std::string missingPath = BinaryKlinePath("min5", "none.min5").string();
    struct Case {
        const char* what;
        const char* instrument;
        const char* date;
        const char* period;
        std::string message;
    } cases[] = {
        {"null instrument", nullptr, nullptr, "min1", "错误:合约代码或周期标识为空"},
        {"empty instrument", "", nullptr, "min1", "错误:合约代码或周期标识为空"},
        {"null period", "good", nullptr, nullptr, "错误:合约代码或周期标识为空"},
        {"empty period", "good", nullptr, "", "错误:合约代码或周期标识为空"},
        {"no such period", "good", nullptr, "min15", "错误:不支持的K线周期: min15"},
        {"letter case", "good", nullptr, "day", "错误:不支持的K线周期: day"},
        {"no file", "none", nullptr, "min5", "错误:无法打开K线文件: " + missingPath},
        {"size not whole records", "odd", nullptr, "min1",
         "错误:文件大小不是KlineData的整数倍，数据可能损坏"},
        {"empty file", "empty", nullptr, "min1", "错误:文件中没有有效K线记录"},
        {"date with dashes", "good", "2024-03-15", "min1", "错误:未找到符合条件的K线记录"},
        {"date without records", "good", "20240316", "min1", "错误:未找到符合条件的K线记录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        // The pointer starts out non-null, so the check below proves that a failed read sets it to
        // null and does not merely leave it alone.
        KlineData sentinel{};
        KlineData* out = &sentinel;
        EXPECT_EQ(manager.ReadKlineFile(c.instrument, c.date, c.period, 0, &out), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
    }
    // Looking for a file that is not there leaves its period directory behind.
    EXPECT_TRUE(std::filesystem::is_directory(root() / "KLineBinary" / "min5"));

    Messages().clear();
    // The file is good, so the 0 comes from the null output pointer alone. This failure is silent,
    // unlike those in the table.
    EXPECT_EQ(manager.ReadKlineFile("good", nullptr, "min1", 0, nullptr), 0);
    EXPECT_TRUE(Messages().empty());
}

// Names that would lead out of the storage root are refused before any file is touched.
TEST_F(KlineRead, UnsafeNamesRefused) {
    // This is where "../escape" would lead from the min1 directory. Without the refusal the read
    // would find two records here and return 2.
    WriteFileBytes(root() / "KLineBinary" / "escape.min1", KlineBytes(MinuteRecords(2)));
    WriteFileBytes(root() / "KLineBinary" / "sec5" / "x_.sec5", KlineBytes(MinuteRecords(2)));
    struct Case {
        const char* instrument;
        const char* date;
        const char* period;
    } cases[] = {
        {"../escape", nullptr, "min1"}, {"..", nullptr, "min1"}, {"a\\b", nullptr, "min1"},
        {"c:x", nullptr, "Day"},        {"x", "../x", "sec5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.instrument) + " " + (c.date ? c.date : ""));
        Messages().clear();
        KlineData* out = nullptr;
        EXPECT_EQ(manager.ReadKlineFile(c.instrument, c.date, c.period, 0, &out), 0);
        EXPECT_EQ(out, nullptr);
        ASSERT_EQ(Messages().size(), 1u);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(Messages()[0].rfind("错误:", 0), 0u) << Messages()[0];
    }
}

}  // namespace
