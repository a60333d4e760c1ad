/*
 * Drives GetTDXKlines and TdxKlineWriteFile with 32-byte records built in memory and compares the
 * K-lines, log messages, confirmation boxes and stored files with exact expectations. A typical
 * test builds records with TdxRecord, places them with PutTdxFile, runs Import and then looks at
 * Messages(), g_box and the target file. Name and time decoding come first, then refused input,
 * then the binary, XML and JSON output and its failures. Messages() and g_box are shared and
 * accumulate, so loops that compare them clear them before the next call.
 */
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kline_tools_support.h"
#include "local_time.h"
#include "time_zone_scope.h"

using kline_tools::KlineBytes;
using kline_tools::LocalTime;
using kline_tools::Messages;
using kline_tools::ReadFileBytes;
using kline_tools::TakeArray;
using kline_tools::WriteFileBytes;

namespace {

// The fields of one 32-byte record. The layout of word depends on the file's extension: a decimal
// date for .day, packed minutes otherwise. The rest end up in o, h, l, c, to (amount), v (volume)
// and pc (last) of the K-line, as FieldsWidenedAndMarked checks.
struct TdxFields {
    int32_t word;
    float o, h, l, c, amount;
    int32_t volume;
    int32_t last;
};

// Places the fields one by one at fixed offsets, so the file bytes do not depend on how the
// compiler lays out TdxFields. Numbers go in with the machine's own byte order.
std::string TdxRecord(const TdxFields& f) {
    std::string bytes(32, '\0');
    std::memcpy(&bytes[0], &f.word, 4);
    std::memcpy(&bytes[4], &f.o, 4);
    std::memcpy(&bytes[8], &f.h, 4);
    std::memcpy(&bytes[12], &f.l, 4);
    std::memcpy(&bytes[16], &f.c, 4);
    std::memcpy(&bytes[20], &f.amount, 4);
    std::memcpy(&bytes[24], &f.volume, 4);
    std::memcpy(&bytes[28], &f.last, 4);
    return bytes;
}

// For tests that look at the time word, the record count or the storage and not at prices: o 1, h
// 2, l 0.5, c 1.5, amount 100, volume 10, last 0.
std::string TdxRecord(int32_t word) {
    return TdxRecord({word, 1, 2, 0.5f, 1.5f, 100, 10, 0});
}

// Packs a minute: the high 16 bits hold the minutes since midnight, the low 16 bits the year since
// 2004 times 2048 plus month * 100 + day. 2024-03-15 09:31 gives high 571 and low 20 * 2048 + 315
// = 41275. The year offset has five bits, so 2004 to 2035 fit, and month * 100 + day must stay
// below 2048 or it spills into the year. Out-of-range months, days and hours are let through on
// purpose for MinuteWords.
int32_t MinuteWord(int year, int month, int day, int hour, int minute) {
    uint32_t low = (static_cast<uint32_t>(year - 2004) << 11) + static_cast<uint32_t>(month * 100 + day);
    uint32_t high = static_cast<uint32_t>(hour * 60 + minute);
    return static_cast<int32_t>((high << 16) | low);
}

// The message box answers through this handler and remembers what it was shown.
struct BoxRecord {
    int calls = 0;
    std::string text, caption;
    unsigned style = 0;
    // Yes by default, so a test that wants its file stored needs no preparation. A test that wants
    // No sets this before the import, because the handler reads it at the moment of the call.
    int answer = platform::kIdYes;
};
// Global because the handler is installed as a plain function pointer and has no object to write
// to.
BoxRecord g_box;

int RecordingBox(const char* text, const char* caption, unsigned style) {
    ++g_box.calls;
    g_box.text = text;
    g_box.caption = caption;
    g_box.style = style;
    return g_box.answer;
}

class TdxImport : public kline_tools::KlineToolsTest {
  protected:
    // The record is renewed before the handler goes in, so neither a count nor a No answer left by
    // an earlier test reaches this one.
    void SetUp() override {
        KlineToolsTest::SetUp();
        g_box = BoxRecord();
        platform::SetMessageBoxHandler(&RecordingBox);
    }

    // Writes a TDX file below the root and returns its name as a client would pass it ('\\' may separate
    // directories in the name).
    std::string PutTdxFile(std::string relativeName, const std::string& bytes) {
#if defined(_WIN32)
        // Below the root a drive colon cannot stand in a name: "C:\vipdoc" becomes the directory "C\vipdoc".
        if (relativeName.size() > 1 && relativeName[1] == ':') relativeName.erase(1, 1);
#endif
        // The directories are created from a copy with forward slashes, while the returned name
        // keeps its backslashes. The import therefore has to cope with '\\' itself, also on
        // platforms where it is an ordinary character in a file name.
        std::string onDisk = relativeName;
        for (char& c : onDisk) {
            if (c == '\\') c = '/';
        }
        WriteFileBytes(root() / onDisk, bytes);
        return root().string() + "/" + relativeName;
    }

    // Runs one import and checks the contract of the output pointer on the way: it is non-null
    // exactly when the count is positive. The array is then handed to TakeArray, so callers work
    // with a vector. Pass count when the returned number itself is under test.
    std::vector<KlineData> Import(const std::string& fileName, int storageMode, int* count = nullptr) {
        KlineData* out = nullptr;
        int n = manager.GetTDXKlines(fileName.c_str(), &out, storageMode);
        EXPECT_EQ(n > 0, out != nullptr);
        if (count != nullptr) *count = n;
        return TakeArray(out, n);
    }

    // The exact success message, which ends in the path as the platform writes it. The path given
    // here must therefore use the same separators as the store does.
    std::string Success(int count, const char* fileType, const std::filesystem::path& path) {
        return "成功:已将" + std::to_string(count) + "条K线数据以" + fileType +
               "格式写入文件: " + path.string();
    }
};

// Storing needs both a code and a period. The code is what stands between the last directory
// separator or '#' and the last dot: "47#IF1509.LC1" gives IF1509, while a '#' in a directory name
// does not count. The extension starts at the last dot of the whole name, so
// "C:\\data.old\\quotes" yields ".old\\quotes". The K-lines are returned in each of these cases; a
// missing code or period costs the stored file and the question before it.
TEST_F(TdxImport, NameGivesCodeAndPeriod) {
    struct Case {
        const char* file;                   // created below the root; '\' separates directories too
        std::vector<std::string> warnings;  // before any storage message
        const char* stored;                 // the binary file written below KLineBinary, or nullptr
    } cases[] = {
        {"C:\\vipdoc\\sh\\lday\\sh600000.day", {}, "Day/sh600000.Day"},
        {"47#IF1509.LC1", {}, "min1/IF1509.min1"},
        {"vipdoc/sz/fzline/sz000001.lc5", {}, "min5/sz000001.min5"},
        {"sh600036.DaY", {}, "Day/sh600036.Day"},
        {"dir#x/rb2505.lc1", {}, "min1/rb2505.min1"},
        {"sz000001", {"警告:文件没有扩展名，无法确定周期类型"}, nullptr},
        {"C:\\data.old\\quotes", {"警告:不支持的文件扩展名: .old\\quotes"}, nullptr},
        {"a.b#c", {"警告:不支持的文件扩展名: .b#c", "警告:无法从文件名提取有效的合约代码"}, nullptr},
        {"ab#.day", {"警告:无法从文件名提取有效的合约代码"}, nullptr},
        {"quotes.txt", {"警告:不支持的文件扩展名: .txt"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Messages().clear();
        g_box.calls = 0;
        // Without this the file stored by an earlier case would hide a wrong write in a case that
        // must store nothing.
        std::filesystem::remove_all(root() / "KLineBinary");
        // The same date word serves all names. Under a minute extension it decodes to some other
        // time, which does not matter here: the test counts the K-lines and compares the stored
        // bytes with those returned.
        std::string name = PutTdxFile(c.file, TdxRecord(20240315));
        std::vector<KlineData> klines = Import(name, StorageBinary);
        ASSERT_EQ(klines.size(), 1u);
        std::vector<std::string> expected = c.warnings;
        if (c.stored != nullptr) {
            std::filesystem::path stored = root() / "KLineBinary" / c.stored;
            stored.make_preferred();  // the store joins with the platform's separator
            EXPECT_EQ(ReadFileBytes(stored), KlineBytes(klines));
            expected.push_back(Success(1, "二进制", stored));
            EXPECT_EQ(g_box.calls, 1);
        } else {
            EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary"));
            EXPECT_EQ(g_box.calls, 0);
        }
        EXPECT_EQ(Messages(), expected);
    }
}

// The file name of the code comes from the name; only .day selects the day encoding.
TEST_F(TdxImport, EncodingFollowsTheExtension) {
    // Spelled out by hand instead of through MinuteWord, which gives a second check of the layout:
    // 571 is 9 * 60 + 31, 20 is 2024 - 2004 and 315 is March 15. Names without an extension or
    // with an unknown one fall back to this encoding.
    const int32_t minuteWord = (571 << 16) | ((20 << 11) + 315);
    struct Case {
        const char* file;
        int32_t word;
        uint64_t t;
    } cases[] = {
        {"sh600000.day", 20240315, LocalTime(2024, 3, 15)},
        {"IF1509.lc1", minuteWord, LocalTime(2024, 3, 15, 9, 31)},
        {"IF1509.lc5", minuteWord, LocalTime(2024, 3, 15, 9, 31)},
        {"IF1509", minuteWord, LocalTime(2024, 3, 15, 9, 31)},
        {"IF1509.txt", minuteWord, LocalTime(2024, 3, 15, 9, 31)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<KlineData> klines = Import(PutTdxFile(c.file, TdxRecord(c.word)), StorageOff);
        ASSERT_EQ(klines.size(), 1u);
        EXPECT_EQ(klines[0].t, c.t);
    }
}

// A day word is year * 10000 + month * 100 + day, accepted for years 1990 to 2100, months 1 to 12
// and days 1 to 31. February 31 passes these ranges and rolls over to March 3. A refused word does
// not drop its record: the K-line stays in its place with t = 0, so positions in the output still
// match those in the file.
TEST_F(TdxImport, DayWords) {
    struct Case {
        int32_t word;
        uint64_t t;  // 0 with a warning
    } cases[] = {
        {20240315, LocalTime(2024, 3, 15)},
        {19900101, LocalTime(1990, 1, 1)},
        {21001231, LocalTime(2100, 12, 31)},
        {20230231, LocalTime(2023, 3, 3)},  // the month's length is not checked
        {19891231, 0},
        {21010101, 0},
        {20241301, 0},
        {20240001, 0},
        {20240100, 0},
        {20240132, 0},
        {-20240315, 0},
    };
    std::string bytes;
    for (const Case& c : cases) bytes += TdxRecord(c.word);
    std::vector<KlineData> klines = Import(PutTdxFile("sh600000.day", bytes), StorageCallbackOnly);
    ASSERT_EQ(klines.size(), std::size(cases));
    std::vector<std::string> warnings;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(klines[i].t, cases[i].t) << cases[i].word;
        // One warning per refused record, in file order, with the word printed as a signed number.
        // Callback-only mode stores nothing, so no storage message mixes in.
        if (cases[i].t == 0) warnings.push_back("警告:无效的日线日期格式: " + std::to_string(cases[i].word));
    }
    EXPECT_EQ(Messages(), warnings);
}

// Unlike day words, minute words are not range-checked: values outside the calendar are carried
// over without a warning. Month 20 of 2024 is month 8 of 2025, and hour 24 with minute 5 is 00:05
// of the next day. Month 20 with day 1 packs as 2001, still below 2048, so the year bits stay
// intact.
TEST_F(TdxImport, MinuteWords) {
    struct Case {
        const char* what;
        int32_t word;
        uint64_t t;
    } cases[] = {
        {"plain", MinuteWord(2024, 3, 15, 9, 31), LocalTime(2024, 3, 15, 9, 31)},
        {"first year", MinuteWord(2004, 1, 1, 0, 0), LocalTime(2004, 1, 1)},
        {"last year", MinuteWord(2035, 12, 31, 23, 59), LocalTime(2035, 12, 31, 23, 59)},
        {"month 0 is December before", MinuteWord(2024, 0, 15, 10, 0), LocalTime(2023, 12, 15, 10, 0)},
        {"day 0 is the last day before", MinuteWord(2024, 3, 0, 10, 0), LocalTime(2024, 2, 29, 10, 0)},
        {"hour 24 is the next day", MinuteWord(2024, 3, 15, 24, 5), LocalTime(2024, 3, 16, 0, 5)},
        {"month 20", MinuteWord(2024, 20, 1, 0, 0), LocalTime(2025, 8, 1)},
    };
    std::string bytes;
    for (const Case& c : cases) bytes += TdxRecord(c.word);
    std::vector<KlineData> klines = Import(PutTdxFile("IF1509.lc1", bytes), StorageOff);
    ASSERT_EQ(klines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(klines[i].t, cases[i].t) << cases[i].what;
    EXPECT_TRUE(Messages().empty());
}

// Many records read in several pieces, their times across both daylight-saving changes of a year, come
// out as the C library's conversion gives them one by one.
TEST_F(TdxImport, MinuteTimesAcrossDaylightSavingChanges) {
    // Central European rules, under which the clocks change on March 30 and October 26 in 2025.
    // Both days lie inside the ranges below. The scope puts the tests' zone back on leaving, also
    // when an assertion returns early.
    TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Minute {
        int month, day, hour, minute;
    };
    std::vector<Minute> minutes;
    for (int month : {3, 10}) {
        for (int day = 24; day <= 31; ++day) {
            // Runs to 26:59, not 23:59, so the last three hours of each day also test the carry
            // into the next one. That makes 2 * 8 * 1620 = 25920 records, or 829440 bytes of file.
            for (int minute = 0; minute < 27 * 60; minute += 1)
                minutes.push_back({month, day, minute / 60, minute % 60});
        }
    }
    std::string bytes;
    for (const Minute& m : minutes) bytes += TdxRecord(MinuteWord(2025, m.month, m.day, m.hour, m.minute));
    std::vector<KlineData> klines = Import(PutTdxFile("IF1509.lc1", bytes), StorageOff);
    ASSERT_EQ(klines.size(), minutes.size());
    int differences = 0;
    for (size_t i = 0; i < minutes.size(); ++i) {
        const Minute& m = minutes[i];
        const uint64_t expected =
            static_cast<uint64_t>(platform::LocalSecondsDirect(2025, m.month, m.day, m.hour, m.minute, 0));
        // The counter moves just on a mismatch, because && skips the right side otherwise. The
        // first five are printed in detail; the check after the loop still fails for any number of
        // them.
        if (klines[i].t != expected && ++differences <= 5) {
            ADD_FAILURE() << "2025-" << m.month << "-" << m.day << " " << m.hour << ":" << m.minute << ": "
                          << klines[i].t << " instead of " << expected;
        }
    }
    EXPECT_EQ(differences, 0);
}

// Prices and amount are widened from float to double without rounding to a shorter decimal. The
// signed volume is widened to 64 bits with its sign, so -1 becomes 18446744073709551615. The last
// field goes to pc as a signed number, and tc is 8088 whatever the record holds.
TEST_F(TdxImport, FieldsWidenedAndMarked) {
    std::string bytes = TdxRecord({20240315, 12.345678f, 13.5f, 11.25f, 12.75f, 2.5e6f, -1, -42}) +
                        TdxRecord({20240318, 1, 2, 3, 4, 5, 2147483647, 7});
    std::vector<KlineData> klines = Import(PutTdxFile("sh600000.day", bytes), StorageOff);
    ASSERT_EQ(klines.size(), 2u);
    // Compared with the widened float, since the double literal 12.345678 is a different number.
    EXPECT_EQ(klines[0].o, static_cast<double>(12.345678f));
    EXPECT_EQ(klines[0].h, 13.5);
    EXPECT_EQ(klines[0].l, 11.25);
    EXPECT_EQ(klines[0].c, 12.75);
    EXPECT_EQ(klines[0].to, 2.5e6);
    EXPECT_EQ(klines[0].v, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(klines[0].pc, -42);
    EXPECT_EQ(klines[1].v, 2147483647u);
    EXPECT_EQ(klines[1].pc, 7);
    EXPECT_EQ(klines[0].tc, 8088);
    EXPECT_EQ(klines[1].tc, 8088);
}

// A file must be non-empty and a multiple of 32 bytes long; 31 and 33 test both sides of one
// record. Each refusal returns 0, gives one message, and neither asks nor creates a storage
// directory.
TEST_F(TdxImport, BadFiles) {
    struct Case {
        const char* what;
        size_t size;  // bytes of the file; SIZE_MAX: no file, SIZE_MAX - 1: a directory of its name
        std::string message;
    } cases[] = {
        {"empty", 0, "错误:通达信K线文件格式无效或损坏"},
        {"33 bytes", 33, "错误:通达信K线文件格式无效或损坏"},
        {"31 bytes", 31, "错误:通达信K线文件格式无效或损坏"},
        {"no file", SIZE_MAX, ""},
        {"a directory", SIZE_MAX - 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        std::filesystem::path path = root() / "in" / "sh600000.day";
        // Makes the path free first, which by itself sets up the "no file" case.
        std::filesystem::remove(path);
        if (c.size == SIZE_MAX - 1) {
            std::filesystem::create_directories(path);
        } else if (c.size != SIZE_MAX) {
            WriteFileBytes(path, std::string(c.size, '\x01'));
        }
        // The output pointer starts non-null, so finding nullptr afterwards proves that the import
        // cleared it and did not merely leave it alone.
        KlineData sentinel{};
        KlineData* out = &sentinel;
        EXPECT_EQ(manager.GetTDXKlines(path.string().c_str(), &out, StorageBinary), 0);
        EXPECT_EQ(out, nullptr);
        std::string message = c.message.empty() ? "错误:无法打开通达信K线文件: " + path.string() : c.message;
        EXPECT_EQ(Messages(), std::vector<std::string>{message});
        std::filesystem::remove(path);
    }
    EXPECT_EQ(g_box.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary"));

    Messages().clear();
    KlineData sentinel{};
    KlineData* out = &sentinel;
    EXPECT_EQ(manager.GetTDXKlines(nullptr, &out, StorageBinary), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(manager.GetTDXKlines("", &out, StorageBinary), 0);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"错误:GetTDXKlines 无效的文件名", "错误:GetTDXKlines 无效的文件名"}));

    Messages().clear();
    std::string good = PutTdxFile("sh600000.day", TdxRecord(20240315));
    // With no place for the result the call returns 0 silently, even for a good file: no message,
    // no question.
    EXPECT_EQ(manager.GetTDXKlines(good.c_str(), nullptr, StorageBinary), 0);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(g_box.calls, 0);
}

#if !defined(_WIN32)  // the Windows run-time writes out every byte of a grown file
// A record count beyond the signed 32-bit result is refused before anything is read or allocated.
TEST_F(TdxImport, FileTooLargeForTheCountIsNotRead) {
    const std::filesystem::path path = root() / "in" / "sh600000.day";
    WriteFileBytes(path, TdxRecord(20240315));
    // 2^31 records of 32 bytes, 64 GiB in apparent size. The count is one more than the largest
    // int32_t, 2147483647, while the size is still a multiple of 32, so the format check alone
    // would let the file pass.
    std::filesystem::resize_file(path, (uintmax_t{1} << 31) * 32);  // sparse: no disk space taken
    KlineData sentinel{};
    KlineData* out = &sentinel;
    EXPECT_EQ(manager.GetTDXKlines(path.string().c_str(), &out, StorageBinary), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Messages(), std::vector<std::string>{"错误:内存分配失败，无法读取K线数据"});
    EXPECT_EQ(g_box.calls, 0);
}
#endif

TEST_F(TdxImport, RecordCountFromTheSize) {
    for (int records : {1, 2, 240}) {
        SCOPED_TRACE(records);
        std::string bytes;
        // The remainder keeps the days within 1 to 28, so each word is a valid date even for 240
        // records.
        for (int i = 0; i < records; ++i) bytes += TdxRecord(20240101 + i % 28);
        EXPECT_EQ(Import(PutTdxFile("sh600000.day", bytes), StorageOff).size(), static_cast<size_t>(records));
    }
}

TEST_F(TdxImport, ConfirmationBox) {
    std::string bytes;
    // Adding i to the high half moves the time by i minutes, from 09:30 up to 13:29 for i = 239,
    // without touching the date bits.
    for (int i = 0; i < 240; ++i) bytes += TdxRecord(MinuteWord(2024, 3, 15, 9, 30) + (i << 16));
    std::vector<KlineData> klines = Import(PutTdxFile("IF1509.lc1", bytes), StorageBinary);
    ASSERT_EQ(klines.size(), 240u);
    // One question for the whole import, not one per record. The text names the count so that the
    // user can judge what is about to be overwritten.
    EXPECT_EQ(g_box.calls, 1);
    EXPECT_EQ(g_box.text, "即将写入240条K线数据到文件，原有的文件将被覆盖。是否继续？");
    EXPECT_EQ(g_box.caption, "确认写入");
    EXPECT_EQ(g_box.style, 0x44u);
}

// Answering No keeps the old file; modes that store nothing ask nothing.
TEST_F(TdxImport, AnswersAndModes) {
    // The returned count tells how many K-lines were read, not whether they were stored: it is 2
    // in all of these cases, including a refused or failed write. Mode 5 shows the order of steps:
    // the question comes first and the mode is rejected after a Yes, so a No hides the mode error.
    const std::filesystem::path target = BinaryKlinePath("Day", "sh600000.Day");
    const std::string oldContent(128, 'o');
    struct Case {
        const char* what;
        int mode;
        int answer;
        int boxes;
        std::vector<std::string> messages;
    } cases[] = {
        {"mode 0", StorageOff, platform::kIdYes, 0, {}},
        {"mode 1", StorageCallbackOnly, platform::kIdYes, 0, {}},
        {"negative mode", -3, platform::kIdYes, 0, {}},
        {"answer No",
         StorageBinary,
         platform::kIdNo,
         1,
         {"用户取消了文件写入操作", "警告:输出K线数据到文件失败"}},
        {"mode 5", 5, platform::kIdYes, 1, {"错误:不支持的缓存模式", "警告:输出K线数据到文件失败"}},
        {"mode 5 answered No",
         5,
         platform::kIdNo,
         1,
         {"用户取消了文件写入操作", "警告:输出K线数据到文件失败"}},
    };
    std::string name = PutTdxFile("sh600000.day", TdxRecord(20240315) + TdxRecord(20240318));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew per case, so a case that damaged the file cannot influence the next one.
        WriteFileBytes(target, oldContent);
        Messages().clear();
        g_box.calls = 0;
        g_box.answer = c.answer;
        int count = 0;
        Import(name, c.mode, &count);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(g_box.calls, c.boxes);
        EXPECT_EQ(Messages(), c.messages);
        EXPECT_EQ(ReadFileBytes(target), oldContent);
    }
}

TEST_F(TdxImport, BinaryFormReplacesTheFile) {
    const std::filesystem::path target = BinaryKlinePath("min5", "IF1509.min5");
    // The 320 old bytes would show up in the comparison if the import appended to the file instead
    // of replacing it.
    WriteFileBytes(target, std::string(64 * 5, 'o'));
    std::string bytes = TdxRecord(MinuteWord(2024, 3, 15, 9, 35)) + TdxRecord(MinuteWord(2024, 3, 15, 9, 40));
    std::vector<KlineData> klines = Import(PutTdxFile("IF1509.lc5", bytes), StorageBinary);
    ASSERT_EQ(klines.size(), 2u);
    EXPECT_EQ(ReadFileBytes(target), KlineBytes(klines));
    EXPECT_EQ(Messages(), std::vector<std::string>{Success(2, "二进制", target)});
    // Nothing but the file itself is left in its directory.
    std::vector<std::string> entries;
    // Lists the directory to catch a temporary file that a write might leave behind.
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"IF1509.min5"});
}

// Takes the creation time out of a document, checks it, and puts a fixed text in its place.
std::string FixCreateTime(std::string text, const std::string& opening, const std::string& closing,
                          int64_t before, int64_t after) {
    // Locates the value between the two markers. If the opening one is missing, the failure is
    // recorded and the text returned unchanged, because std::stoll would otherwise be run on
    // unrelated text and throw.
    size_t start = text.find(opening);
    EXPECT_NE(start, std::string::npos);
    if (start == std::string::npos) return text;
    start += opening.size();
    size_t end = text.find(closing, start);
    int64_t value = std::stoll(text.substr(start, end - start));
    // The clock was read on both sides of the import, so the stamp must lie between the two
    // readings; no exact second can be expected.
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    return text.replace(start, end - start, "CREATED");
}

// The layout is compared as a whole, line ends included. Both K-lines stand under one TradingDay
// that carries the date of the first, although the second is three days later. Prices of the first
// K have up to six significant digits (12.3457, 13.5), those of the second two fixed decimals
// (12.35, 13.50), and the amount has two decimals in both. Readers of these files may depend on
// this form.
TEST_F(TdxImport, XmlForm) {
    std::string bytes = TdxRecord({20240315, 12.345678f, 13.5f, 11.25f, 12.75f, 2500000.5f, 1500, -3}) +
                        TdxRecord({20240318, 12.345678f, 13.5f, 11.0f, 12.0f, 0, -1, 4});
    int64_t before = platform::NowSeconds();
    std::vector<KlineData> klines = Import(PutTdxFile("sh600000.day", bytes), StorageXML);
    int64_t after = platform::NowSeconds();
    ASSERT_EQ(klines.size(), 2u);
    const std::filesystem::path target = root() / "KLineXML" / "Day" / "sh600000.xml";
    EXPECT_EQ(Messages(), std::vector<std::string>{Success(2, "XML", target)});
    std::string text = FixCreateTime(ReadFileBytes(target), "createTime=\"", "\"", before, after);
    const std::string t0 = std::to_string(LocalTime(2024, 3, 15));
    const std::string t1 = std::to_string(LocalTime(2024, 3, 18));
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<KlineData instrumentID=\"sh600000\" type=\"Day\" createTime=\"CREATED\">\r\n"
        "  <TradingDay day=\"20240315\">\r\n"
        "    <K>\r\n"
        "      <t>" +
        t0 +
        "</t>\r\n"
        "      <o>12.3457</o>\r\n"
        "      <h>13.5</h>\r\n"
        "      <l>11.25</l>\r\n"
        "      <c>12.75</c>\r\n"
        "      <v>1500</v>\r\n"
        "      <to>2500000.50</to>\r\n"
        "      <pc>-3</pc>\r\n"
        "      <tc>8088</tc>\r\n"
        "    </K>\r\n"
        "    <K>\r\n"
        "      <t>" +
        t1 +
        "</t>\r\n"
        "      <o>12.35</o>\r\n"
        "      <h>13.50</h>\r\n"
        "      <l>11.00</l>\r\n"
        "      <c>12.00</c>\r\n"
        "      <v>18446744073709551615</v>\r\n"
        "      <to>0.00</to>\r\n"
        "      <pc>4</pc>\r\n"
        "      <tc>8088</tc>\r\n"
        "    </K>\r\n"
        "  </TradingDay>\r\n"
        "</KlineData>\r\n";
    EXPECT_EQ(text, expected);
}

// Codes of combination instruments hold '&'; the document stays well-formed.
TEST_F(TdxImport, XmlFormEscapesTheCode) {
    // '&' and the apostrophe are escaped in the attribute, while the file name keeps them as they
    // are.
    Import(PutTdxFile("SP a&b'1.day", TdxRecord(20240315)), StorageXML);
    std::string text = ReadFileBytes(root() / "KLineXML" / "Day" / "SP a&b'1.xml");
    EXPECT_NE(text.find("<KlineData instrumentID=\"SP a&amp;b&apos;1\" type=\"Day\" createTime=\""),
              std::string::npos)
        << text;
}

TEST_F(TdxImport, JsonForm) {
    // These values are exact in float, so the widened doubles print as short decimals such as
    // 1000.25 and the expected text can be written by hand.
    std::string bytes = TdxRecord({20240315, 12.5f, 13.5f, 11.25f, 12.0f, 1000.25f, 1500, -3}) +
                        TdxRecord({20240318, 1.0f, 2.0f, 0.5f, 1.5f, 0, 7, 4});
    int64_t before = platform::NowSeconds();
    std::vector<KlineData> klines = Import(PutTdxFile("sh600000.day", bytes), StorageJSON);
    int64_t after = platform::NowSeconds();
    ASSERT_EQ(klines.size(), 2u);
    const std::filesystem::path target = root() / "KLineJSON" / "Day" / "sh600000.json";
    EXPECT_EQ(Messages(), std::vector<std::string>{Success(2, "JSON", target)});
    std::string text = FixCreateTime(ReadFileBytes(target), "\"createTime\": ", ",", before, after);
    const std::string t0 = std::to_string(LocalTime(2024, 3, 15));
    const std::string t1 = std::to_string(LocalTime(2024, 3, 18));
    // Keys come out in alphabetical order, the default of nlohmann::json objects, and not in the
    // order of the K-line's fields. Unlike the XML form, each K-line carries its own date in Td.
    // Whole numbers keep a decimal (12.0), which marks them as floating point.
    const std::string expected =
        "{\r\n"
        "    \"createTime\": CREATED,\r\n"
        "    \"instrumentID\": \"sh600000\",\r\n"
        "    \"klines\": [\r\n"
        "        {\r\n"
        "            \"C\": 12.0,\r\n"
        "            \"H\": 13.5,\r\n"
        "            \"L\": 11.25,\r\n"
        "            \"O\": 12.5,\r\n"
        "            \"Pc\": -3,\r\n"
        "            \"T\": " +
        t0 +
        ",\r\n"
        "            \"Tc\": 8088,\r\n"
        "            \"Td\": \"20240315\",\r\n"
        "            \"To\": 1000.25,\r\n"
        "            \"V\": 1500\r\n"
        "        },\r\n"
        "        {\r\n"
        "            \"C\": 1.5,\r\n"
        "            \"H\": 2.0,\r\n"
        "            \"L\": 0.5,\r\n"
        "            \"O\": 1.0,\r\n"
        "            \"Pc\": 4,\r\n"
        "            \"T\": " +
        t1 +
        ",\r\n"
        "            \"Tc\": 8088,\r\n"
        "            \"Td\": \"20240318\",\r\n"
        "            \"To\": 0.0,\r\n"
        "            \"V\": 7\r\n"
        "        }\r\n"
        "    ],\r\n"
        "    \"type\": \"Day\"\r\n"
        "}\r\n";
    EXPECT_EQ(text, expected);
}

// A write that cannot finish leaves the old file whole and nothing beside it.
TEST_F(TdxImport, FailedWritesKeepTheOldFile) {
    // "...day" is split at its last dot into the code ".." and the extension ".day". The import
    // itself succeeds with one K-line; the writing then fails with two messages, the cause and the
    // general warning.
    struct Case {
        const char* what;
        const char* tdxName;
        int mode;
        std::filesystem::path target;
        std::string messagePrefix;
    } cases[] = {
// Windows forbids the name.
#if !defined(_WIN32)
        {"code with a drive colon", "x:y.lc1", StorageBinary, root() / "KLineBinary" / "min1" / "x:y.min1",
         "错误:TdxKlineWriteFile异常: "},
#endif
        {"code that is a parent reference", "...day", StorageXML, root() / "KLineXML" / "..xml",
         "错误:TdxKlineWriteFile异常: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        WriteFileBytes(c.target, "old");
        int count = 0;
        Import(PutTdxFile(c.tdxName, TdxRecord(20240315)), c.mode, &count);
        EXPECT_EQ(count, 1);
        ASSERT_EQ(Messages().size(), 2u) << testing::PrintToString(Messages());
        // The prefix alone is compared, as the rest of the message differs with the cause.
        EXPECT_EQ(Messages()[0].rfind(c.messagePrefix, 0), 0u) << Messages()[0];
        EXPECT_EQ(Messages()[1], "警告:输出K线数据到文件失败");
        EXPECT_EQ(ReadFileBytes(c.target), "old");
        size_t entries = 0;
        // Exactly one entry, the old file: neither a temporary file nor a new directory may remain
        // beside it.
        for (auto it = std::filesystem::directory_iterator(c.target.parent_path());
             it != std::filesystem::directory_iterator(); ++it) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
    }
}

// The Wine runs use a code page in which the name is no file name.
#if !defined(_WIN32)
// A GBK code goes into the JSON file as the JSON payload carries such a text: with replacement characters.
TEST_F(TdxImport, CodeThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    // None of these four bytes forms a valid UTF-8 sequence with its neighbour, so each is
    // replaced separately. That is why four U+FFFD characters (EF BF BD) are expected below. The
    // file name and the messages keep the raw bytes.
    const std::string code = "\xB2\xE2\xCA\xD4";  // 测试
    int count = 0;
    Import(PutTdxFile(code + ".day", TdxRecord(20240315)), StorageJSON, &count);
    EXPECT_EQ(count, 1);
    const std::filesystem::path target = root() / "KLineJSON" / "Day" / (code + ".json");
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "警告:合约 " + code + " 的K线含有非 UTF-8 文本，JSON 文件中已用替换字符代替",
                              "成功:已将1条K线数据以JSON格式写入文件: " + target.string()}));
    // The last argument turns exceptions off: malformed text gives a discarded value, which then
    // fails the is_object check instead of ending the test with a throw.
    const nlohmann::json document = nlohmann::json::parse(ReadFileBytes(target), nullptr, false);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["instrumentID"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(document["klines"].size(), 1u);
}
#endif

// A directory where the file should be cannot be replaced.
TEST_F(TdxImport, TargetThatCannotBeReplaced) {
    const std::filesystem::path target = BinaryKlinePath("min1", "IF1509.min1");
    // The inner directory keeps the target from being empty, so it cannot be removed or renamed
    // over as an empty directory could.
    std::filesystem::create_directories(target / "inside");
    int count = 0;
    Import(PutTdxFile("IF1509.lc1", TdxRecord(MinuteWord(2024, 3, 15, 9, 31))), StorageBinary, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"错误:写入二进制文件失败: " + target.string(),
                                                    "警告:输出K线数据到文件失败"}));
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

// Calls the writer directly, since GetTDXKlines would not pass such arguments on. The first four
// cases are refused before the question. An unknown period is noticed after it, hence one box.
// "day" is unknown because the lookup distinguishes upper and lower case.
TEST_F(TdxImport, WriterRefusesBadArguments) {
    KlineData k = kline_tools::MakeKline(LocalTime(2024, 3, 15), 1, 1, 1, 1);
    struct Case {
        const char* what;
        const char* code;
        const char* period;
        const KlineData* klines;
        int count;
        std::vector<std::string> messages;
        int boxes;
    } cases[] = {
        {"no K-lines", "a", "Day", nullptr, 1, {"错误:TdxKlineWriteFile 无效参数"}, 0},
        {"count 0", "a", "Day", &k, 0, {"错误:TdxKlineWriteFile 无效参数"}, 0},
        {"empty code", "", "Day", &k, 1, {"错误:TdxKlineWriteFile 无效参数"}, 0},
        {"empty period", "a", "", &k, 1, {"错误:TdxKlineWriteFile 无效参数"}, 0},
        {"unknown period", "a", "day", &k, 1, {"错误:未找到对应的周期配置 - day"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages().clear();
        g_box.calls = 0;
        EXPECT_FALSE(manager.TdxKlineWriteFile(c.code, c.period, c.klines, c.count, StorageBinary));
        EXPECT_EQ(Messages(), c.messages);
        EXPECT_EQ(g_box.calls, c.boxes);
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineBinary"));
    // A period name is as good as its key.
    Messages().clear();
    // "KLineM5" and "min5" select the same period, and the file goes below the key's directory
    // with the key as its extension.
    EXPECT_TRUE(manager.TdxKlineWriteFile("a", "KLineM5", &k, 1, StorageBinary));
    EXPECT_EQ(ReadFileBytes(BinaryKlinePath("min5", "a.min5")), KlineBytes({k}));
}

}  // namespace
