// Every writer on a full disk: the failure is reported and no success is, what the file held before is
// unchanged and still reads, and what the store keeps for a retry is written exactly once by the next write.
// A limit on the size of the files this process writes stands in for the full disk.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "file_size_limit.h"
#include "kline_manager.h"
#include "platform.h"
#include "store_settings.h"
#include "tick_data_storage.h"
#include "tick_file_header.h"
#include "tick_test_support.h"
#include "tick_text_files.h"

namespace fs = std::filesystem;
using tick_test::ReadFileBytes;
using tick_test::RecordedLogTexts;

namespace {

// The comparison takes at most prefix.size() characters, so a text shorter than the prefix yields
// false instead of reading past its end. An empty prefix matches every text.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The texts that begin with the prefix.
std::vector<std::string> LogsStartingWith(const std::string& prefix) {
    // The recorded order and any repeats are kept, so callers can compare the result with an exact
    // list as well as count it.
    std::vector<std::string> found;
    for (const std::string& text : RecordedLogTexts()) {
        if (StartsWith(text, prefix)) found.push_back(text);
    }
    return found;
}

// The times of the K-lines of a K-line file in any form; fails the test when the file is not whole.
std::vector<uint64_t> KlineTimes(const fs::path& path, int mode) {
    // The checks below are EXPECT, not ASSERT, because a fatal check cannot be used in a function
    // that returns a value. Reading therefore goes on after a failed check, and each branch has to
    // cope with a damaged file.
    std::vector<uint64_t> times;
    const std::string bytes = ReadFileBytes(path);
    if (mode == StorageBinary) {
        EXPECT_EQ(bytes.size() % sizeof(KlineData), 0u);
        // The bound looks at the end of the record, so a cut-off last record fails the check above
        // but is never read past the buffer.
        for (size_t at = 0; at + sizeof(KlineData) <= bytes.size(); at += sizeof(KlineData)) {
            KlineData kline;
            std::memcpy(&kline, bytes.data() + at, sizeof kline);
            const uint64_t t = kline.t;
            times.push_back(t);
        }
    } else if (mode == StorageXML) {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(bytes.c_str(), bytes.size()), tinyxml2::XML_SUCCESS) << bytes;
        const tinyxml2::XMLElement* root = document.FirstChildElement("KlineData");
        // After a failed parse there may be no root element. The null start then ends the loop at
        // once, leaving only the parse failure to report.
        for (const tinyxml2::XMLElement* day = root ? root->FirstChildElement("TradingDay") : nullptr; day;
             day = day->NextSiblingElement("TradingDay")) {
            for (const tinyxml2::XMLElement* k = day->FirstChildElement("K"); k;
                 k = k->NextSiblingElement("K")) {
                times.push_back(k->FirstChildElement("t")->Unsigned64Text());
            }
        }
    } else {
        // The last argument turns exceptions off: broken text gives a discarded value, which is
        // not an object and so fails the next check with the file's text shown.
        nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
        EXPECT_TRUE(document.is_object()) << bytes;
        if (document.is_object()) {
            for (const nlohmann::json& kline : document.at("klines"))
                times.push_back(kline.at("T").get<uint64_t>());
        }
    }
    return times;
}

// No test here changes this, so every message box is answered with yes.
int g_boxAnswer = platform::kIdYes;
// Stands in for the message box and ignores its text and flags, so that no test waits for a person
// to press a button.
int AnswerBox(const char*, const char*, unsigned) {
    return g_boxAnswer;
}

// Both checkers follow one pattern: build a starting file, note its bytes, write under a
// FileSizeLimit, compare, then write again without the limit. Storage modes differ only in paths
// and log texts, which the tests pass in or the checkers derive from the mode.
class WriteFailureTest : public tick_test::TickStoreTest {
  protected:
    void SetUp() override {
        tick_test::TickStoreTest::SetUp();
        // The skip returns from SetUp before the handler is installed, and the test body does not
        // run. TearDown still runs, where clearing a handler that was not set does no harm.
        if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
        platform::SetMessageBoxHandler(&AnswerBox);
    }
    void TearDown() override {
        // The handler is process-wide, so it is removed here before the base fixture cleans up and
        // does not reach tests of other fixtures.
        platform::SetMessageBoxHandler(nullptr);
        tick_test::TickStoreTest::TearDown();
    }

    // The cumulative volume doubles as the tick's identity: the expected lists hold the volumes
    // fed, not the differences between them. Volumes must rise within one storage to keep the
    // ticks distinct, and the price follows them, so volume 101 gives 3101.
    static void Feed(TickDataStorage& storage, int volume) {
        tick_test::DepthFields fields;
        fields.volume = volume;
        fields.lastPrice = 3000.0 + volume;
        CThostFtdcDepthMarketDataField depth = tick_test::MakeDepth(fields);
        storage.processDepthMarketData(&depth);
    }

    // One tick writer through the cache, flushing every tick at once.
    void CheckTickWriter(int mode, const std::string& failure, const std::string& success) {
        struct Case {
            const char* name;
            int earlier;    // ticks written before the failing one
            bool closed;    // the file was closed after them
            uint64_t room;  // bytes the file may grow by while the write fails
        } cases[] = {
            {"new file, no room", 0, false, 0},
            {"new file, room for part of its start", 0, false, 60},
            {"written file, no room", 2, false, 0},
            {"written file, room for part of a tick", 2, false, 40},
            {"closed file, room for part of a tick", 2, true, 40},
        };
        g_tickStorageMode.store(mode);
        // With interval 0, appendTick flushes each tick as it arrives and flushExpiredCaches
        // returns at once, so each Feed call is exactly one write attempt.
        g_cacheFlushInterval.store(0);
        const std::string path = mode == StorageBinary ? BinaryPath("rb2505", "20250103")
                                 : mode == StorageXML  ? XmlPath("rb2505", "20250103")
                                                       : JsonPath("rb2505", "20250103");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(root / "TickBinary");
            fs::remove_all(root / "TickXML");
            fs::remove_all(root / "TickJSON");
            // A new storage for each case starts with an empty cache and no open files. It is
            // destroyed at the end of the loop body, before the next case deletes the folders.
            TickDataStorage storage;
            std::vector<uint64_t> expected;
            for (int i = 1; i <= c.earlier; ++i) {
                Feed(storage, i);
                expected.push_back(static_cast<uint64_t>(i));
            }
            // The cache is already empty, so this writes no ticks and only closes the text files.
            // The failing write then has to open the file again.
            if (c.closed) storage.flushAll();
            const bool existed = fs::exists(path);
            const std::string before = existed ? ReadFileBytes(path) : std::string();
            tick_test::ClearRecordedEvents();
            {
                // The limit is on the file's total size, so the present size is added: a 500-byte
                // file with room 40 gets a limit of 540. It holds until the closing brace, and the
                // retry below must run after that.
                FileSizeLimit limit(before.size() + c.room);
                Feed(storage, 100);
            }
            // flushEntry catches the writer's exception and logs this text itself, so Feed returns
            // normally and the log is the only sign of failure.
            EXPECT_FALSE(LogsStartingWith("刷新缓存失败：").empty());
            EXPECT_TRUE(LogsStartingWith(success).empty());
            // A new file can already fail in initializeFile, before the writer that logs this text
            // is reached, so the text is only required once an earlier write has prepared the
            // file.
            if (c.earlier > 0) {
                EXPECT_EQ(LogsStartingWith(failure).size(), 1u);
            }
            if (existed) {
                EXPECT_EQ(ReadFileBytes(path), before);
            } else if (fs::exists(path)) {
                // Empty (prepared again by the next write), or holding only its prepared start.
                const std::string now = ReadFileBytes(path);
                // The JSON start is just 2 bytes, so it fits into the 60 bytes of room even though
                // the tick does not. Any other size would mean that part of a start or part of a
                // tick was left behind.
                const size_t start = mode == StorageBinary ? sizeof(TickFileHeader)
                                     : mode == StorageXML  ? std::strlen(kXmlTickPreamble)
                                                           : 2;
                EXPECT_TRUE(now.empty() || now.size() == start) << now.size();
            }

            tick_test::ClearRecordedEvents();
            // Tick 100 stayed in the cache because flushEntry empties the entry only after a
            // successful write. This tick joins it, and both go out together, hence the count of 2
            // in the success text.
            Feed(storage, 101);
            EXPECT_EQ(LogsStartingWith(success + "2条"),
                      std::vector<std::string>{success + "2条，文件：" + path});
            // Closes the text files before they are read back. Nothing is cached any more, so a
            // tick written twice would show as a repeat: with two earlier ticks the file must hold
            // exactly 1, 2, 100, 101.
            storage.flushAll();
            expected.push_back(100);
            expected.push_back(101);
            EXPECT_EQ(tick_test::TickVolumesInFile(path, mode), expected);
        }
    }

    // One K-line appender; the bar whose append failed is not kept by the live engine, so only the next
    // bar joins the earlier ones.
    void CheckKlineAppender(int mode, const std::string& failure) {
        struct Case {
            const char* name;
            int earlier;  // bars appended before
            const char* day;
            uint64_t room;
        } cases[] = {
            {"new file, no room", 0, "20250103", 0},
            {"new file, room for a part", 0, "20250103", 30},
            {"file with a bar, room for a part", 1, "20250103", 30},
            {"file with a bar, a new day", 1, "20250106", 30},
        };
        // This has to be the min1 row, because the paths below spell out that folder and
        // extension.
        const KlinePeriodConfig& row = g_klinePeriods[1];
        const fs::path path = mode == StorageBinary ? root / "KLineBinary" / "min1" / "rb2505.min1"
                              : mode == StorageXML  ? root / "KLineXML" / "min1" / "rb2505.xml"
                                                    : root / "KLineJSON" / "min1" / "rb2505.json";
        // One manager serves all cases while the files are deleted between them, so the appends
        // have to go by what is on disk, not by an earlier case's file.
        KlineManager manager;
        auto append = [&](uint64_t t, const char* day) {
            KlineData kline{};
            kline.t = t;
            kline.o = kline.h = kline.l = kline.c = 3500;
            if (mode == StorageBinary) manager.AppendKlineBinary(row.name, "rb2505", day, kline);
            if (mode == StorageXML) manager.AppendKlineXml(row.name, "rb2505", day, kline, row);
            if (mode == StorageJSON) manager.AppendKlineJson(row.name, "rb2505", day, kline, row);
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(root / "KLineBinary");
            fs::remove_all(root / "KLineXML");
            fs::remove_all(root / "KLineJSON");
            std::vector<uint64_t> expected;
            for (int i = 1; i <= c.earlier; ++i) {
                append(static_cast<uint64_t>(i), "20250103");
                expected.push_back(static_cast<uint64_t>(i));
            }
            const bool existed = fs::exists(path);
            const std::string before = existed ? ReadFileBytes(path) : std::string();
            tick_test::ClearRecordedEvents();
            {
                FileSizeLimit limit(before.size() + c.room);
                append(100, c.day);
            }
            // The whole log is compared, so a second message, or a success text beside the
            // failure, also fails the test.
            EXPECT_EQ(RecordedLogTexts(), std::vector<std::string>{failure + path.string()});
            // Stricter than for ticks: a failed first append must leave no file at all, not even
            // an empty one.
            EXPECT_EQ(existed, fs::exists(path));
            if (existed) {
                EXPECT_EQ(ReadFileBytes(path), before);
            }
            tick_test::ClearRecordedEvents();
            append(101, c.day);
            EXPECT_TRUE(RecordedLogTexts().empty());
            // Bar 100 is left out on purpose. With one earlier bar the file must hold 1 and 101,
            // and a new file only 101. KlineTimes gathers bars across all days, so the new-day
            // case expects the same list.
            expected.push_back(101);
            EXPECT_EQ(KlineTimes(path, mode), expected);
        }
    }
};

TEST_F(WriteFailureTest, BinaryTicks) {
    CheckTickWriter(StorageBinary, "二进制写入失败：", "写入二进制数据：");
}

TEST_F(WriteFailureTest, XmlTicks) {
    CheckTickWriter(StorageXML, "XML写入失败：", "写入XML数据：");
}

TEST_F(WriteFailureTest, JsonTicks) {
    CheckTickWriter(StorageJSON, "JSON写入失败：", "写入JSON数据：");
}

TEST_F(WriteFailureTest, BinaryKlines) {
    CheckKlineAppender(StorageBinary, "错误:写入K线数据失败: ");
}

TEST_F(WriteFailureTest, XmlKlines) {
    CheckKlineAppender(StorageXML, "错误:写入XML K线失败: ");
}

// This text lacks the leading error word of the other two forms. The checker compares complete log
// texts, so the difference matters.
TEST_F(WriteFailureTest, JsonKlines) {
    CheckKlineAppender(StorageJSON, "写入JSON文件失败: ");
}

// The conversion's write: the K-lines still come back, the file keeps what it held, and a later write with
// room puts them in once.
TEST_F(WriteFailureTest, TickConversionWrite) {
    {
        TickDataStorage writer;
        const std::string file = writer.generateFileName("rb2505", "20250103", StorageBinary);
        ASSERT_TRUE(writer.initializeFile(file, StorageBinary));
        // The ticks are 70 seconds apart, so they fall into different minutes and different
        // 5-second spans, and each period gives two K-lines. The writer is destroyed at the
        // closing brace, before any conversion reads the file.
        writer.writeBinaryData(
            file, {tick_test::MakeTick(1000, 0, 3500, 1), tick_test::MakeTick(1070, 0, 3501, 2)});
    }
    struct Case {
        const char* period;
        const char* file;
        bool earlier;  // a first write went through
        bool appends;
    } cases[] = {
        {"min1", "min1/rb2505.min1", false, true},
        {"min1", "min1/rb2505.min1", true, true},
        {"sec5", "sec5/rb2505_.sec5", false, false},
        {"sec5", "sec5/rb2505_.sec5", true, false},
    };
    KlineManager manager;
    auto convert = [&](const char* period) {
        KlineData* out = nullptr;
        const int n = manager.GetTickToKlines("rb2505", "20250103", period, &out, true);
        // The array belongs to the caller, so it is copied and then released. A count of zero or
        // less gives an empty list, and deleting a null pointer is harmless.
        std::vector<KlineData> klines(out, out + (n > 0 ? n : 0));
        delete[] out;
        return klines;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.period) + (c.earlier ? " over an earlier write" : " into a new file"));
        fs::remove_all(root / "KLineBinary");
        const fs::path path = root / "KLineBinary" / c.file;
        std::vector<KlineData> first;
        if (c.earlier) first = convert(c.period);
        const bool existed = fs::exists(path);
        const std::string before = existed ? ReadFileBytes(path) : std::string();
        tick_test::ClearRecordedEvents();
        std::vector<KlineData> klines;
        {
            // An appending period needs room beyond the present size, and 10 bytes are less than
            // one K-line. A period that rewrites its file gets 10 bytes in total: with the old
            // size added, the same two K-lines would fit and nothing would fail.
            FileSizeLimit limit(c.appends ? before.size() + 10 : 10);
            klines = convert(c.period);
        }
        EXPECT_EQ(klines.size(), 2u);
        EXPECT_EQ(LogsStartingWith("错误:写入K线数据到文件失败: "),
                  std::vector<std::string>{"错误:写入K线数据到文件失败: " + path.string()});
        EXPECT_TRUE(LogsStartingWith("成功:已将").empty());
        EXPECT_EQ(existed, fs::exists(path));
        if (existed) {
            EXPECT_EQ(ReadFileBytes(path), before);
        }

        convert(c.period);
        std::vector<uint64_t> expected;
        // After an earlier write, min1 holds the first conversion's two times followed by the same
        // two again, four in all, while sec5 holds just two. The K-lines of the failed write must
        // not add a further pair.
        if (c.appends) {
            for (const KlineData& k : first) expected.push_back(k.t);
        }
        for (const KlineData& k : klines) expected.push_back(k.t);
        EXPECT_EQ(KlineTimes(path, StorageBinary), expected);
    }
}

// The TDX import's write, in each form: the old file stays whole and the import still returns its K-lines.
TEST_F(WriteFailureTest, TdxImportWrite) {
    std::string records;
    for (int32_t date : {20240315, 20240318}) {
        char record[32] = {};
        std::memcpy(record, &date, 4);
        const float price = 12.5f;
        // Offsets 4, 8, 12 and 16 get the same price after the date at offset 0. The remaining 12
        // bytes of the 32-byte record stay zero.
        for (int field = 1; field <= 4; ++field) std::memcpy(record + 4 * field, &price, 4);
        records.append(record, sizeof record);
    }
    // The source lies outside the three output folders, so clearing those between cases does not
    // delete it.
    const fs::path source = root / "in" / "sh600000.day";
    fs::create_directories(source.parent_path());
    tick_test::WriteFileBytes(source, records);
    struct Case {
        int mode;
        const char* type;
        const char* file;
    } cases[] = {
        {StorageBinary, "二进制", "KLineBinary/Day/sh600000.Day"},
        {StorageXML, "XML", "KLineXML/Day/sh600000.xml"},
        {StorageJSON, "JSON", "KLineJSON/Day/sh600000.json"},
    };
    KlineManager manager;
    auto import = [&](int mode) {
        KlineData* out = nullptr;
        const int n = manager.GetTDXKlines(source.string().c_str(), &out, mode);
        delete[] out;
        return n;
    };
    for (const Case& c : cases) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(c.type) + (earlier ? " over an earlier import" : " into a new file"));
            fs::remove_all(root / "KLineBinary");
            fs::remove_all(root / "KLineXML");
            fs::remove_all(root / "KLineJSON");
            const fs::path path = root / c.file;
            if (earlier) {
                // Fatal, because the comparisons below mean nothing without a complete first file.
                ASSERT_EQ(import(c.mode), 2);
            }
            const std::string before = earlier ? ReadFileBytes(path) : std::string();
            tick_test::ClearRecordedEvents();
            {
                // This is a total that takes no account of an earlier import's size, so 100 bytes
                // must stay too few for both K-lines in every form.
                FileSizeLimit limit(100);
                EXPECT_EQ(import(c.mode), 2);
            }
            EXPECT_EQ(RecordedLogTexts(), (std::vector<std::string>{std::string("错误:写入") + c.type +
                                                                        "文件失败: " + path.string(),
                                                                    "警告:输出K线数据到文件失败"}));
            EXPECT_EQ(earlier, fs::exists(path));
            if (earlier) {
                EXPECT_EQ(ReadFileBytes(path), before);
                EXPECT_EQ(KlineTimes(path, c.mode).size(), 2u);
            }
            // Counts what is left in the output folder: only the old file, or nothing. A partly
            // written helper file left beside it would fail here. The folder itself must exist
            // even after a failed first import, since the iterator throws otherwise.
            EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
                      earlier ? 1 : 0);
        }
    }
}

}  // namespace
