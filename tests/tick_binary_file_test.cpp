// Tick file paths and binary tick files, byte for byte.
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths.h"
#include "tick_data_storage.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;
using tick_test::MakeTick;
using tick_test::ReadFileBytes;
using tick_test::WriteFileBytes;

namespace {

// Builds an expected header and checks its length, so that a slip in the helper shows up here and
// not as a puzzling difference further on. The 170 bytes are also the offset of the first record.
std::string HeaderBytes(const std::string& instrument, const std::string& day, uint32_t recordSize,
                        uint32_t recordCount, int64_t updateTime,
                        const std::string& identifier = "V202508_TickData") {
    std::string bytes =
        tick_test::TickFileHeaderBytes(instrument, day, recordSize, recordCount, updateTime, identifier);
    EXPECT_EQ(bytes.size(), 170u);
    return bytes;
}

std::string RecordBytes(const TickData& tick) {
    return tick_test::TickRecordBytes(tick);
}

// Joins with the platform's separator because the paths are compared as strings, not as path
// objects. No separator is put in front of the first part.
std::string Join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += platform::kPathSeparator;
        text += part;
    }
    return text;
}

class TickPathTest : public tick_test::TickStoreTest {};

// The layout is root, mode directory, instrument, then instrument_day with the mode's extension.
// Asking for a name has a side effect: the directories are created so that the file can be opened
// next, but the file itself is not.
TEST_F(TickPathTest, PathsByMode) {
    TickDataStorage storage;
    struct Case {
        int mode;
        const char* directory;
        const char* extension;
    } cases[] = {{StorageBinary, "TickBinary", ".tick"},
                 {StorageXML, "TickXML", ".xml"},
                 {StorageJSON, "TickJSON", ".json"}};
    for (const Case& c : cases) {
        std::string path = storage.generateFileName("rb2510", "20250103", c.mode);
        EXPECT_EQ(path,
                  Join({root.string(), c.directory, "rb2510", std::string("rb2510_20250103") + c.extension}));
        EXPECT_TRUE(fs::is_directory(root / c.directory / "rb2510")) << c.directory;
        EXPECT_FALSE(fs::exists(path)) << "only the directory is created";
    }
    // A root that ends with a separator gets no second one.
    SetRoot(root.string() + platform::kPathSeparator);
    EXPECT_EQ(storage.generateFileName("rb2510", "20250103", StorageBinary),
              Join({root.string(), "TickBinary", "rb2510", "rb2510_20250103.tick"}));
    EXPECT_TRUE(tick_test::RecordedLogTexts().empty());
}

// A refusal is reported twice, as an exception and as a log line with the same text behind a
// prefix, and happens before a directory is created. Names may not hold '/', '\\', ':' or a line
// feed, nor be "." or "..", since both become parts of a path. The message quotes the offending
// part, instrument or day. The rules are the same on each platform, so "C:x" is refused on Linux
// too.
TEST_F(TickPathTest, RefusedNamesAndModes) {
    struct Case {
        std::string instrument;
        std::string day;
        int mode;
        std::string error;
    } cases[] = {
        {"", "20250103", StorageBinary, "合约代码或交易日不能为空"},
        {"rb2510", "", StorageXML, "合约代码或交易日不能为空"},
        {"rb2510", "20250103", StorageCallbackOnly, "无效的存储模式：1"},
        {"rb2510", "20250103", 5, "无效的存储模式：5"},
        {"rb2510", "20250103", -2, "无效的存储模式：-2"},
        {"../escape", "20250103", StorageBinary, "非法的合约代码或交易日：../escape"},
        {"a\\b", "20250103", StorageBinary, "非法的合约代码或交易日：a\\b"},
        {"..", "20250103", StorageBinary, "非法的合约代码或交易日：.."},
        {".", "20250103", StorageJSON, "非法的合约代码或交易日：."},
        {"C:x", "20250103", StorageBinary, "非法的合约代码或交易日：C:x"},
        {"rb\n2510", "20250103", StorageBinary, "非法的合约代码或交易日：rb\n2510"},
        {"rb2510", "../../20250103", StorageBinary, "非法的合约代码或交易日：../../20250103"},
    };
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        TickDataStorage storage;
        // Stays empty if nothing is thrown, which then fails the comparison with the expected
        // text.
        std::string caught;
        try {
            storage.generateFileName(c.instrument, c.day, c.mode);
        } catch (const std::exception& error) {
            caught = error.what();
        }
        EXPECT_EQ(caught, c.error) << c.instrument;
        EXPECT_EQ(tick_test::RecordedLogTexts(), std::vector<std::string>{"生成文件名失败：" + c.error})
            << c.instrument;
        EXPECT_TRUE(fs::is_empty(root)) << "nothing created for " << c.instrument;
    }
    TickDataStorage storage;
    // The loop compares texts through the common base class; the exception type is checked
    // separately here.
    EXPECT_THROW(storage.generateFileName("", "20250103", StorageBinary), std::invalid_argument);
    EXPECT_THROW(storage.generateFileName("../x", "20250103", StorageBinary), std::invalid_argument);
}

TEST_F(TickPathTest, EmptyRootIsTheCurrentDirectory) {
    // The current directory belongs to the whole process. Results are collected first and the
    // directory is put back before anything is checked, so the later tests do not run inside this
    // root.
    fs::path saved = fs::current_path();
    fs::current_path(root);
    SetRoot("");
    TickDataStorage storage;
    std::string path = storage.generateFileName("rb2510", "20250103", StorageBinary);
    bool created = fs::is_directory(root / "TickBinary" / "rb2510");
    fs::current_path(saved);
    EXPECT_EQ(path, Join({"TickBinary", "rb2510", "rb2510_20250103.tick"}));
    EXPECT_TRUE(created);
}

TEST_F(TickPathTest, FullPathLimit) {
    // root + sep + "TickBinary" + sep + I + sep + I + "_" + D + ".tick"
    const size_t fixed = root.string().size() + 1 + 10 + 1 + 1 + 1 + 5;
    // Picks an instrument long enough to leave about eight characters for the day. With a root of
    // 40 characters, fixed is 59, the instrument (259 - 59 - 8) / 2 = 96 and the day 259 - 59 -
    // 192 = 8. An odd remainder goes to the day: a root of 41 gives 95 and 9. A root so long that
    // the subtraction falls below zero would wrap around.
    const size_t instrumentLength = (259 - fixed - 8) / 2;
    const std::string instrument(instrumentLength, 'i');
    const std::string day259(259 - fixed - 2 * instrumentLength, '1');
    const std::string day260 = day259 + "1";

    TickDataStorage storage;
    std::string path = storage.generateFileName(instrument, day259, StorageBinary);
    EXPECT_EQ(path.size(), 259u);

    std::string caught;
    try {
        storage.generateFileName(instrument, day260, StorageBinary);
    } catch (const std::runtime_error& error) {
        caught = error.what();
    }
    const std::string refused =
        Join({root.string(), "TickBinary", instrument, instrument + "_" + day260 + ".tick"});
    EXPECT_EQ(refused.size(), 260u);
    EXPECT_EQ(caught, "文件路径过长：" + refused);
    EXPECT_TRUE(HasLog("生成文件名失败：文件路径过长：" + refused));
    // Made by the successful call above; the refused one does not take it away.
    EXPECT_TRUE(fs::is_directory(root / "TickBinary" / instrument));
}

class TickFileInitTest : public tick_test::TickStoreTest {};

// A new file takes its header from its own name, without the extension: instrument and day, the
// record size 102, count 0 and the time of the fake clock. The instrument is cut to 80 characters
// and the day to 8.
TEST_F(TickFileInitTest, NewBinaryFileHeader) {
    struct Case {
        std::string instrument;
        std::string day;
        std::string headerInstrument;
        std::string headerDay;
    } cases[] = {
        {"rb2510", "20250103", "rb2510", "20250103"},
        {"a_b", "20250103", "a_b", "20250103"},    // split at the last underscore: days hold none
        {"a_b", "2025010312", "a_b", "20250103"},  // the day cut to 8
        {std::string(90, 'x'), "20250103", std::string(80, 'x'), "20250103"},
    };
    for (const Case& c : cases) {
        TickDataStorage storage;
        const std::string file = (root / (c.instrument + "_" + c.day + ".tick")).string();
        ASSERT_TRUE(storage.initializeFile(file, StorageBinary)) << c.instrument;
        EXPECT_EQ(ReadFileBytes(file),
                  HeaderBytes(c.headerInstrument, c.headerDay, 102, 0, tick_test::FakeTimeSeconds()))
            << c.instrument;
    }
    EXPECT_TRUE(tick_test::RecordedLogTexts().empty());
}

// Content decides, not existence: a file that holds anything is left untouched even if it is no
// tick file, while an empty one is filled as if it were new.
TEST_F(TickFileInitTest, ExistingAndEmptyFiles) {
    TickDataStorage storage;
    const std::string kept = (root / "rb2510_20250103.tick").string();
    WriteFileBytes(kept, "whatever it holds");
    EXPECT_TRUE(storage.initializeFile(kept, StorageBinary));
    EXPECT_EQ(ReadFileBytes(kept), "whatever it holds");

    struct Case {
        int mode;
        std::string expected;
    } cases[] = {
        {StorageBinary, HeaderBytes("rb2510", "20250103", 102, 0, tick_test::FakeTimeSeconds())},
        {StorageXML, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TickDataList>\n"},
        {StorageJSON, "[\n"},
        {StorageCallbackOnly, ""},
    };
    for (const Case& c : cases) {
        // The odd extension shows that the mode argument selects the format and the name's ending
        // plays no part.
        const std::string empty = (root / "rb2510_20250103.any").string();
        WriteFileBytes(empty, "");
        EXPECT_TRUE(storage.initializeFile(empty, c.mode)) << c.mode;
        EXPECT_EQ(ReadFileBytes(empty), c.expected) << c.mode;
        fs::remove(empty);
        EXPECT_TRUE(storage.initializeFile(empty, c.mode)) << c.mode;  // created
        EXPECT_EQ(ReadFileBytes(empty), c.expected) << c.mode;
        fs::remove(empty);
    }
    EXPECT_TRUE(tick_test::RecordedLogTexts().empty());
}

// New and emptied files are checked differently. For a new file both sides of the underscore must
// hold text, so "abc_" fails; for an emptied one the underscore is enough. A missing parent
// directory is reported and not created, as that is the task of generateFileName.
TEST_F(TickFileInitTest, Failures) {
    const std::string noUnderscore = (root / "nounderscore.tick").string();
    const std::string trailing = (root / "abc_.tick").string();
    const std::string unreachable = (root / "missing" / "rb2510_20250103.tick").string();
    struct Case {
        std::string file;
        bool preCreateEmpty;
        bool expected;
        std::string report;  // empty: no report
    } cases[] = {
        {"", false, false, "错误：文件名为空"},
        {noUnderscore, false, false, "初始化文件失败：文件名格式错误：nounderscore"},
        {trailing, false, false, "初始化文件失败：文件名格式错误：abc_"},
        {noUnderscore, true, false, "初始化文件失败：空文件名校验失败：nounderscore"},
        {trailing, true, true, ""},  // an emptied file only needs an underscore
        {unreachable, false, false, "初始化文件失败：无法创建文件：" + unreachable},
    };
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        if (!c.file.empty()) fs::remove(c.file);
        if (c.preCreateEmpty) WriteFileBytes(c.file, "");
        TickDataStorage storage;
        EXPECT_EQ(storage.initializeFile(c.file, StorageBinary), c.expected) << c.file;
        std::vector<std::string> expectedLogs;
        if (!c.report.empty()) expectedLogs.push_back(c.report);
        EXPECT_EQ(tick_test::RecordedLogTexts(), expectedLogs) << c.file;
    }
    // A new file whose header cannot be built stays empty, so the next attempt starts again.
    EXPECT_EQ(ReadFileBytes(noUnderscore), "");
}

class BinaryWriteTest : public tick_test::TickStoreTest {
  protected:
    std::string file;
    void SetUp() override {
        tick_test::TickStoreTest::SetUp();
        file = (root / "rb2510_20250103.tick").string();
    }
    // Returns the message of the runtime_error, or an empty string on success. A new storage
    // object per call means that what a second write knows of the first comes from the file alone.
    std::string Write(const std::vector<TickData>& ticks) {
        TickDataStorage storage;
        try {
            storage.writeBinaryData(file, ticks);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(BinaryWriteTest, AppendsToExistingRecords) {
    const std::vector<TickData> first = {MakeTick(100, 1, 3500.0), MakeTick(101, 2, 3501.0)};
    const std::vector<TickData> second = {MakeTick(99, 3, 3502.0), MakeTick(102, 4, 3503.0),
                                          MakeTick(103, 5, 3504.0)};
    // The update time starts at 1, so the comparison below also proves that an append rewrites it.
    WriteFileBytes(file, HeaderBytes("rb2510", "20250103", 102, 0, 1));
    ASSERT_EQ(Write(first), "");
    EXPECT_EQ(ReadFileBytes(file), HeaderBytes("rb2510", "20250103", 102, 2, tick_test::FakeTimeSeconds()) +
                                       RecordBytes(first[0]) + RecordBytes(first[1]));
    EXPECT_EQ(tick_test::RecordedLogTexts(), std::vector<std::string>{"写入二进制数据：2条，文件：" + file});

    // Moving the clock tells the second header apart from the first: the count must go from 2 to 5
    // and the time forward by 61 seconds.
    tick_test::AdvanceFakeTime(61);
    ASSERT_EQ(Write(second), "");
    std::string expected = HeaderBytes("rb2510", "20250103", 102, 5, tick_test::FakeTimeSeconds());
    for (const TickData& tick : first) expected += RecordBytes(tick);
    for (const TickData& tick : second) expected += RecordBytes(tick);  // in the order given, never sorted
    EXPECT_EQ(ReadFileBytes(file), expected);
    EXPECT_EQ(fs::file_size(file), 170u + 5 * 102);
}

// The header is checked before anything is written, so a refused file keeps its bytes, and a
// missing one is not created: initializeFile has to run first. 169 bytes is one short of a whole
// header. Record size 96 is refused because records of another size would put the new ones at
// wrong offsets.
TEST_F(BinaryWriteTest, RefusedFilesStayUnchanged) {
    struct Case {
        const char* name;
        std::string content;  // nullopt-like: "<missing>" means no file
        std::string error;
    } cases[] = {
        {"missing file", "<missing>", "无法打开二进制文件：" + file},
        {"short header", std::string(169, '\0'), "读取文件头失败"},
        {"identifier", HeaderBytes("rb2510", "20250103", 102, 0, 1, "V202507_TickData"), "文件标识不匹配"},
        {"record size", HeaderBytes("rb2510", "20250103", 96, 0, 1), "Tick大小不匹配：96 vs 102"},
    };
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        fs::remove(file);
        if (c.content != "<missing>") WriteFileBytes(file, c.content);
        EXPECT_EQ(Write({MakeTick(100, 0)}), c.error) << c.name;
        EXPECT_EQ(tick_test::RecordedLogTexts(), std::vector<std::string>{"二进制写入失败：" + c.error})
            << c.name;
        if (c.content == "<missing>") {
            EXPECT_FALSE(fs::exists(file)) << c.name;
        } else {
            EXPECT_EQ(ReadFileBytes(file), c.content) << c.name;
        }
    }
    // The identifier is compared over its first 16 bytes only; the header's names are not checked.
    WriteFileBytes(file, HeaderBytes("other", "x", 102, 0, 1, "V202508_TickDataPlus"));
    EXPECT_EQ(Write({MakeTick(100, 0)}), "");
}

// The file does not exist here, yet no error follows: an empty batch returns before the file is
// opened.
TEST_F(BinaryWriteTest, EmptyBatchOnlyWarns) {
    EXPECT_EQ(Write({}), "");
    EXPECT_EQ(tick_test::RecordedLogTexts(), std::vector<std::string>{"警告：二进制写入为空数据"});
    EXPECT_FALSE(fs::exists(file));
}

// The header's count decides where the valid data ends: with one record that is byte 170 + 102 =
// 272, and the next record goes there. A leftover of 102 bytes looks like a whole record but is
// not counted and must go too. With 250 bytes, overwriting alone would leave 148 behind the new
// record, so the file has to be cut.
TEST_F(BinaryWriteTest, InterruptedAppendIsCutBeforeTheNext) {
    const TickData kept = MakeTick(100, 0, 3500.0);
    const TickData next = MakeTick(101, 0, 3501.0);
    const std::string header = HeaderBytes("rb2510", "20250103", 102, 1, 1);
    for (size_t tail : {size_t{1}, size_t{50}, size_t{102}, size_t{250}}) {
        WriteFileBytes(file, header + RecordBytes(kept) + std::string(tail, '\x7f'));
        ASSERT_EQ(Write({next}), "") << tail;
        EXPECT_EQ(ReadFileBytes(file),
                  HeaderBytes("rb2510", "20250103", 102, 2, tick_test::FakeTimeSeconds()) +
                      RecordBytes(kept) + RecordBytes(next))
            << tail;
    }
}

// The counterpart of the test above: when the header promises more than the file holds, the whole
// records present win. For {10, 2, 50} the file has 204 + 50 bytes behind the header, so two
// records stay, the 50 bytes are cut and the new count is 3. The count 0x80000000 times 102 is a
// multiple of 2^32 and would become 0 in 32-bit arithmetic, so offsets need 64 bits.
TEST_F(BinaryWriteTest, HeaderCountingAbsentRecordsCountsThosePresent) {
    // After a crash the rewritten header may reach the disk while the records it counts do not.
    struct Case {
        uint32_t counted;
        int present;  // whole records in the file
        size_t tail;  // bytes of a record cut short
    } cases[] = {{3, 1, 0}, {10, 2, 50}, {2, 0, 101}, {0x80000000u, 1, 0}};
    const TickData next = MakeTick(200, 0, 3600.0);
    for (const Case& c : cases) {
        std::string records;
        for (int i = 0; i < c.present; ++i) records += RecordBytes(MakeTick(100 + i, 0, 3500.0 + i));
        WriteFileBytes(file, HeaderBytes("rb2510", "20250103", 102, c.counted, 1) + records +
                                 std::string(c.tail, '\x7f'));
        ASSERT_EQ(Write({next}), "") << c.counted;
        EXPECT_EQ(ReadFileBytes(file),
                  HeaderBytes("rb2510", "20250103", 102, static_cast<uint32_t>(c.present) + 1,
                              tick_test::FakeTimeSeconds()) +
                      records + RecordBytes(next))
            << c.counted;
    }
}

// Stands in for the step that forces the data to disk. openFailed tells the two kinds of failure
// apart and selects the message; error is the code printed in it.
bool FailToOpen(const char*, bool* openFailed, uint32_t* error) {
    *openFailed = true;
    *error = 32;
    return false;
}

// The file could be opened this time, so the failure is reported as one of flushing.
bool FailToFlush(const char*, bool* openFailed, uint32_t* error) {
    *openFailed = false;
    *error = 5;
    return false;
}

// Both hooks make the write throw although the records may already be in the file. The retry must
// then find a header that does not count them: the end result is 2 records, where a failed append
// left in place would give 3.
TEST_F(BinaryWriteTest, FailedForcedWriteLeavesEachTickOnce) {
    struct Case {
        TickDataStorage::ForceToDisk force;
        std::string error;
    } cases[] = {
        {FailToOpen, "CreateFileA失败，错误码: 32"},
        {FailToFlush, "FlushFileBuffers失败，错误码: 5"},
    };
    const TickData kept = MakeTick(100, 0, 3500.0);
    const TickData retried = MakeTick(101, 0, 3501.0);
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        WriteFileBytes(file, HeaderBytes("rb2510", "20250103", 102, 1, 1) + RecordBytes(kept));
        TickDataStorage::setForceToDisk(c.force);
        EXPECT_EQ(Write({retried}), c.error);
        EXPECT_EQ(tick_test::RecordedLogTexts(), std::vector<std::string>{"二进制写入失败：" + c.error});

        // The caller keeps the tick and writes it again: it must stand in the file once.
        TickDataStorage::setForceToDisk(nullptr);
        ASSERT_EQ(Write({retried}), "");
        EXPECT_EQ(ReadFileBytes(file),
                  HeaderBytes("rb2510", "20250103", 102, 2, tick_test::FakeTimeSeconds()) +
                      RecordBytes(kept) + RecordBytes(retried));
    }
}

}  // namespace
