/*
 * Checks the K-line file writers end to end: paths are built under a temporary root, then K-lines
 * are appended as binary, XML and JSON, and the resulting bytes, log texts and leftover files are
 * compared with exact expectations. The fixtures share a manager, a root folder and a list of
 * client events, so a test that expects particular messages clears the events first. Several tests
 * stand in for a new process by dropping the remembered file ends and creating a new KlineManager.
 * Failures are provoked with directories in the way of files, file-size limits and, outside
 * Windows, child processes killed during a write.
 */
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "file_size_limit.h"
#include "kline_file_guard.h"
#include "kline_text_forms.h"
#include "kline_live_support.h"
#include "local_time.h"
#include "paths.h"
#include "file_lock.h"
#include "xml_kline_scan.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kline_live;

namespace {

// A string of one character, so that expected paths can be put together by plain appending and
// still use the separator of the platform the test runs on. The results are compared as text,
// where a different separator would count as a mismatch.
const std::string kSep(1, platform::kPathSeparator);

// Puts a separator before a part only when something already stands in front of it, so the result
// has no leading separator. On Linux {"KLineXML", "min1", "rb2505.xml"} gives
// KLineXML/min1/rb2505.xml, and an empty first part adds nothing at all. An empty last part would
// leave a trailing separator.
std::string Joined(std::initializer_list<std::string> parts) {
    std::string path;
    for (const std::string& part : parts) {
        if (!path.empty()) path += kSep;
        path += part;
    }
    return path;
}

// Runs the body with the current directory set to the folder, and restores it.
template <typename Body>
void InDirectory(const std::filesystem::path& folder, Body body) {
    // The current directory belongs to the whole process. It is read before the change because the
    // relative paths of later code would otherwise resolve inside the folder.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    body();
    std::filesystem::current_path(saved);
}

}  // namespace

class KlinePaths : public KlineEngineTest {};

// Each row gives a mode, a key and a date with the path expected below the root. The mode picks
// the top folder and the key the folder under it. Only the sec5 rows carry the date in the file
// name, and their underscore stays when the date is empty: rb2505 with sec5 and "" gives
// rb2505_.sec5. Binary files use the key as extension, the other two modes use xml and json.
TEST_F(KlinePaths, PathsByModeKeyAndDate) {
    struct Case {
        int8_t mode;
        const char* key;
        const char* date;
        std::string relative;
    } cases[] = {
        {StorageBinary, "sec5", "20250103", Joined({"KLineBinary", "sec5", "rb2505_20250103.sec5"})},
        {StorageBinary, "sec5", "", Joined({"KLineBinary", "sec5", "rb2505_.sec5"})},
        {StorageBinary, "min1", "20250103", Joined({"KLineBinary", "min1", "rb2505.min1"})},
        {StorageBinary, "Day", "", Joined({"KLineBinary", "Day", "rb2505.Day"})},
        {StorageXML, "min1", "20250103", Joined({"KLineXML", "min1", "rb2505.xml"})},
        {StorageXML, "sec5", "20250103", Joined({"KLineXML", "sec5", "rb2505_20250103.xml"})},
        {StorageJSON, "min5", "", Joined({"KLineJSON", "min5", "rb2505.json"})},
        {StorageJSON, "sec5", "", Joined({"KLineJSON", "sec5", "rb2505_.json"})},
    };
    const std::string rootText = root().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        // A root given with or without a trailing separator must lead to the same text. Joining
        // without a check would double the separator in the second round, and the path would no
        // longer equal the expected string.
        for (const std::string& given : {rootText, rootText + kSep}) {
            SetRoot(given);
            std::string path = manager.BuildKlineFilePath("rb2505", c.key, c.mode, c.date);
            EXPECT_EQ(path, rootText + kSep + c.relative);
            // Building a path has a side effect: the parent directories exist afterwards, while
            // the file itself does not. The appends rely on the first half, since opening a file
            // does not create its folder.
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path).parent_path()));
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        // An empty root gives paths relative to the current directory.
        const std::filesystem::path cwd = root() / "cwd";
        std::filesystem::create_directories(cwd);
        SetRoot("");
        InDirectory(cwd, [&] {
            // The relative result resolves against the current directory only while the body runs,
            // so the directory check on the next line has to stay inside it too.
            EXPECT_EQ(manager.BuildKlineFilePath("rb2505", c.key, c.mode, c.date), c.relative);
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(c.relative).parent_path()));
        });
        SetRoot(rootText);
    }
}

// The exception text must be the fixed prefix followed by the refused value exactly as given: the
// stem or the date alone, not the file name composed from them. Names with a slash, a backslash, a
// colon or a line break, the names "." and "..", and an empty stem are refused on every platform,
// as no row depends on the system.
TEST_F(KlinePaths, RefusedArgumentsThrowAndCreateNothing) {
    struct Case {
        int8_t mode;
        const char* stem;
        const char* key;
        const char* date;
        const char* text;  // the exception text: the refused name alone
    } cases[] = {
        {StorageCallbackOnly, "rb2505", "min1", "", "无效的存储模式：1"},
        {5, "rb2505", "min1", "", "无效的存储模式：5"},
        {StorageOff, "rb2505", "min1", "", "无效的存储模式：0"},
        {-1, "rb2505", "min1", "", "无效的存储模式：-1"},
        {StorageBinary, "../rb2505", "min1", "", "非法的文件名：../rb2505"},
        {StorageBinary, "..", "min1", "20250103", "非法的文件名：.."},
        {StorageBinary, ".", "min1", "", "非法的文件名：."},
        {StorageBinary, "", "min1", "", "非法的文件名："},
        {StorageXML, "a/b", "min1", "", "非法的文件名：a/b"},
        {StorageXML, "a\\b", "min1", "", "非法的文件名：a\\b"},
        {StorageJSON, "C:x", "min1", "", "非法的文件名：C:x"},
        {StorageJSON, "a\nb", "min1", "", "非法的文件名：a\nb"},
        {StorageBinary, "../rb2505", "sec5", "20250103", "非法的文件名：../rb2505"},
        {StorageXML, "", "sec5", "", "非法的文件名："},
        {StorageBinary, "rb2505", "sec5", "../../x", "非法的文件名：../../x"},
        {StorageJSON, "rb2505", "sec5", "..", "非法的文件名：.."},
    };
    for (const Case& c : cases) {
        // The mode is an int8_t, a character type to a stream. Passing it through std::to_string
        // promotes it to int, so a trace shows 5 and not the control character with that code.
        SCOPED_TRACE(std::string(c.stem) + " " + c.key + " " + c.date + " " + std::to_string(c.mode));
        try {
            manager.BuildKlineFilePath(c.stem, c.key, c.mode, c.date);
            // Reached only when the call returned normally. An exception of another type is not
            // caught here either; it leaves the test body, and GoogleTest reports it as a failure.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // The rows share one root, so this also catches a folder created before the arguments were
        // checked. The refusal has to come ahead of any directory creation.
        EXPECT_TRUE(Entries().empty());
    }
    // The date takes no part in the paths of the other keys, not even one that would be refused.
    const std::string rootText = root().string();
    // The date "../x" passes here although the sec5 rows above refuse such a date. It is checked
    // only where it becomes part of the file name, so min1 and Day give the same path for all
    // three dates.
    for (const char* date : {"../x", "20250103", ""}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(manager.BuildKlineFilePath("rb2505", "min1", StorageBinary, date),
                  rootText + kSep + Joined({"KLineBinary", "min1", "rb2505.min1"}));
        EXPECT_EQ(manager.BuildKlineFilePath("rb2505", "Day", StorageJSON, date),
                  rootText + kSep + Joined({"KLineJSON", "Day", "rb2505.json"}));
    }
}

// A failure to create the directory does not stop the path builder. It still returns the path,
// prints one line to standard error and sends the client no event. The append that follows then
// fails at its open, and that failure is the one the client hears of.
TEST_F(KlinePaths, DirectoryThatCannotBeCreatedGoesToStandardError) {
    // A file holds the name of the mode's directory.
    WriteFileBytes(root() / "KLineBinary", "x");
    const std::string path = Joined({root().string(), "KLineBinary", "min1", "rb2505.min1"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(manager.BuildKlineFilePath("rb2505", "min1", StorageBinary, ""), path);
    std::string written = testing::internal::GetCapturedStderr();
    // A search with rfind from position 0 can match only at the start, so this tests the prefix
    // without looking through the rest of the text.
    EXPECT_EQ(written.rfind("创建目录失败: ", 0), 0u) << written;
    // Needed for the next check to mean anything. With an empty text, find would give npos and
    // size() - 1 would wrap to the same value, so the comparison would pass although nothing was
    // printed.
    ASSERT_FALSE(written.empty());
    // The first line break is also the last character, so the message is exactly one line.
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    EXPECT_TRUE(Events().empty());

    // The append goes on and its open fails.
    testing::internal::CaptureStderr();
    manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
    written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.rfind("创建目录失败: ", 0), 0u) << written;
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"错误:无法打开或创建文件: " + path}));
}

TEST_F(KlinePaths, FileExistsForFilesAndDirectories) {
    WriteFileBytes(root() / "a" / "file.min1", "x");
    EXPECT_TRUE(KlineManager::FileExists((root() / "a" / "file.min1").string()));
    EXPECT_TRUE(KlineManager::FileExists((root() / "a").string()));
    EXPECT_FALSE(KlineManager::FileExists((root() / "a" / "missing").string()));
    // The path runs through a regular file as if it were a folder. The answer has to be a plain
    // false, as for a missing name, and not an exception.
    EXPECT_FALSE(KlineManager::FileExists((root() / "a" / "file.min1" / "below").string()));
    EXPECT_FALSE(KlineManager::FileExists(""));
}

class BinaryKlineFiles : public KlineEngineTest {};

// Every append must be on disk when the call returns, so the size is read after each one: 64, 128
// and so on up to 320 bytes. Reading the records back then shows that their order and contents
// survived. The date passed for KLineM5 does not show in the file name, whereas KLineS5 gets one
// file for each date.
TEST_F(BinaryKlineFiles, AppendsGoOnInOrder) {
    std::vector<KlineData> written;
    for (int i = 0; i < 5; ++i) {
        KlineData k = MakeKline(1000 + i, 1.5 + i, 2, 1, 1.75, 10 + i, 99.5, -i, i);
        written.push_back(k);
        manager.AppendKlineBinary("KLineM5", "rb2505", "20250103", k);
        EXPECT_EQ(std::filesystem::file_size(root() / "KLineBinary" / "min5" / "rb2505.min5"),
                  static_cast<uintmax_t>(64 * (i + 1)));
    }
    std::vector<KlineData> records = ReadKlineRecords(root() / "KLineBinary" / "min5" / "rb2505.min5");
    ASSERT_EQ(records.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) EXPECT_TRUE(SameKline(records[i], written[i])) << i;

    manager.AppendKlineBinary("KLineS5", "rb2505", "20250103", written[0]);
    manager.AppendKlineBinary("KLineS5", "rb2505", "20250106", written[1]);
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "sec5" / "rb2505_20250103.sec5").size(), 1u);
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "sec5" / "rb2505_20250106.sec5").size(), 1u);
    EXPECT_TRUE(LogTexts().empty());
}

// The file starts with two whole records and 23 bytes of a third, 2 * 64 + 23 = 151 bytes. The
// append must drop the 23 odd bytes before it writes, which gives 128 + 64 = 192. Writing straight
// at byte 151 would shift the new record off the 64-byte grid, and readers would take wrong bytes
// for each record from there on.
TEST_F(BinaryKlineFiles, RecordTornByAFailedAppendIsCutOff) {
    const KlineData earlier[] = {MakeKline(1, 1, 1, 1, 1), MakeKline(2, 2, 2, 2, 2)};
    // The file format is the memory image of the records, so a valid file can be made by copying
    // the bytes of the array.
    std::string bytes(reinterpret_cast<const char*>(earlier), sizeof(earlier));
    bytes += std::string(reinterpret_cast<const char*>(&earlier[0]), 23);
    WriteFileBytes(root() / "KLineBinary" / "min1" / "rb2505.min1", bytes);
    const KlineData next = MakeKline(3, 3, 3, 3, 3, 9, 9.5, -1, 4);
    manager.AppendKlineBinary("KLineM1", "rb2505", "", next);
    std::vector<KlineData> records = ReadKlineRecords(root() / "KLineBinary" / "min1" / "rb2505.min1");
    EXPECT_EQ(std::filesystem::file_size(root() / "KLineBinary" / "min1" / "rb2505.min1"), 3u * 64u);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(SameKline(records[0], earlier[0]));
    EXPECT_TRUE(SameKline(records[1], earlier[1]));
    EXPECT_TRUE(SameKline(records[2], next));
    EXPECT_TRUE(LogTexts().empty());
}

// A record that does not reach the file on a full disk is reported and leaves no part of itself behind.
TEST_F(BinaryKlineFiles, FailedAppendLeavesTheFileAsItWas) {
    if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
    const std::filesystem::path path = root() / "KLineBinary" / "min1" / "rb2505.min1";
    manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
    // Starts the log afresh, so that what is compared below comes from the limited append alone.
    Events().clear();
    {
        // The limit of 84 bytes lets 20 bytes of the second record through at most, where 128
        // would be needed. The block ends the limit before the third append, which has to succeed
        // and to start at byte 64, right behind the record with t = 1.
        FileSizeLimit limit(64 + 20);
        manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(2, 2, 2, 2, 2));
    }
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"错误:写入K线数据失败: " + path.string()}));
    EXPECT_EQ(std::filesystem::file_size(path), 64u);
    manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(3, 3, 3, 3, 3));
    std::vector<KlineData> records = ReadKlineRecords(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].t, 1u);
    EXPECT_EQ(records[1].t, 3u);
}

// AppendKlineBinaryLocked expects its caller to hold fileMutex and does not take it itself.
// Because std::mutex is not recursive, calling the plain form inside this block would try to lock
// a mutex the thread already owns. The second append shows that the locked form left the mutex to
// its owner.
TEST_F(BinaryKlineFiles, LockedFormRunsUnderTheCallersHold) {
    {
        std::lock_guard<std::mutex> hold(manager.fileMutex);
        manager.AppendKlineBinaryLocked("KLineD1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
    }
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "Day" / "rb2505.Day").size(), 1u);
    // The mutex is free again for the form that takes it.
    manager.AppendKlineBinary("KLineD1", "rb2505", "", MakeKline(2, 1, 1, 1, 1));
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "Day" / "rb2505.Day").size(), 2u);
}

// The append looks a period up by its name, such as KLineM1, and not by its folder key min1. The
// row "klinem1" shows that case counts. An unknown name gives one line on standard error, no file
// or folder, and no event for the client.
TEST_F(BinaryKlineFiles, KeyInsteadOfNameWritesNothing) {
    for (const char* given : {"min1", "Day", "klinem1", ""}) {
        SCOPED_TRACE(given);
        testing::internal::CaptureStderr();
        manager.AppendKlineBinary(given, "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("未找到对应周期配置: ") + given + "\n");
        EXPECT_TRUE(Entries().empty());
    }
    EXPECT_TRUE(Events().empty());
}

// Goes through the ways an append can fail in turn: the open, the write, a refused name, and a
// failure with nobody to report to. The directory made first keeps the name of the min1 file
// occupied to the end of the test, which the last append depends on.
TEST_F(BinaryKlineFiles, FailuresAreReportedToTheClient) {
    // A directory where the file should be cannot be opened for appending.
    std::filesystem::create_directories(root() / "KLineBinary" / "min1" / "rb2505.min1");
    manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
    const std::string path = Joined({root().string(), "KLineBinary", "min1", "rb2505.min1"});
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"错误:无法打开或创建文件: " + path}));

#if !defined(_WIN32)
    // A full disk shows only when the record is flushed out.
    if (std::filesystem::exists("/dev/full")) {
        Events().clear();
        std::filesystem::create_directories(root() / "KLineBinary" / "min5");
        // A link under the expected name sends the record to a device whose writes fail for lack
        // of space, although its open succeeds. The message must carry the path the manager built,
        // not the target of the link.
        std::filesystem::create_symlink("/dev/full", root() / "KLineBinary" / "min5" / "rb2505.min5");
        manager.AppendKlineBinary("KLineM5", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
        const std::string full = Joined({root().string(), "KLineBinary", "min5", "rb2505.min5"});
        EXPECT_EQ(LogTexts(), (std::vector<std::string>{"错误:写入K线数据失败: " + full}));
    }
#endif

    // An instrument ID that would leave the root is refused before anything is created.
    Events().clear();
    // Two levels up from KLineBinary/min1 is the root itself, so an unchecked name would create
    // evil.min1 there. The text logged is the one the path builder throws for a refused name,
    // passed on without a prefix.
    manager.AppendKlineBinary("KLineM1", "../../evil", "", MakeKline(1, 1, 1, 1, 1));
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"非法的文件名：../../evil"}));
    EXPECT_FALSE(std::filesystem::exists(root() / "evil.min1"));
    EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "evil.min1"));

    // Without a callback the failures are dropped.
    Events().clear();
    // The min1 path is still a directory, so this append fails as the first one did. It has to
    // check for the null callback and return quietly.
    g_clientCallback.store(nullptr);
    manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
    EXPECT_TRUE(Events().empty());
}

namespace {

// The K-line lines of one record as the XML file holds them.
std::string RecordLines(const char* t, const char* o, const char* h, const char* l, const char* c,
                        const char* v, const char* to, const char* pc, const char* tc) {
    // The fields come in as text, so a test spells out the number format it expects and does not
    // repeat the writer's own conversion. Each line ends in CRLF, with four blanks before K and
    // six before its fields; the comparisons are byte for byte, so these strings fix the layout of
    // the file.
    return std::string("    <K>\r\n") + "      <t>" + t + "</t>\r\n" + "      <o>" + o + "</o>\r\n" +
           "      <h>" + h + "</h>\r\n" + "      <l>" + l + "</l>\r\n" + "      <c>" + c + "</c>\r\n" +
           "      <v>" + v + "</v>\r\n" + "      <to>" + to + "</to>\r\n" + "      <pc>" + pc + "</pc>\r\n" +
           "      <tc>" + tc + "</tc>\r\n" + "    </K>\r\n";
}

// The createTime attribute of an XML K-line file, or -1.
int64_t XmlCreateTime(const std::string& content) {
    const std::string marker = "createTime=\"";
    size_t at = content.find(marker);
    if (at == std::string::npos) return -1;
    // The conversion stops at the first character that is not part of a number, here the closing
    // quote, so createTime="17"> gives 17. There must be digits after the marker, since stoll
    // throws without them.
    return std::stoll(content.substr(at + marker.size()));
}

// Parses the file as one document; the TradingDay days and the K counts under each.
std::vector<std::pair<std::string, int>> XmlDays(const std::string& content) {
    // The days are returned in document order and equal dates are not merged, so a date that was
    // opened twice appears twice. The expectations inside make the call a check of its own: a
    // caller may drop the result and still learn whether the text is one well-formed document with
    // the right element names.
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(content.c_str(), content.size()), tinyxml2::XML_SUCCESS) << content;
    std::vector<std::pair<std::string, int>> days;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) return days;
    EXPECT_STREQ(root->Name(), "KlineData");
    for (const tinyxml2::XMLElement* day = root->FirstChildElement(); day != nullptr;
         day = day->NextSiblingElement()) {
        EXPECT_STREQ(day->Name(), "TradingDay");
        int count = 0;
        for (const tinyxml2::XMLElement* k = day->FirstChildElement("K"); k != nullptr;
             k = k->NextSiblingElement("K")) {
            ++count;
        }
        days.emplace_back(day->Attribute("day") ? day->Attribute("day") : "", count);
    }
    return days;
}

// The result of the lookup is dereferenced without a check, so the name has to be one the period
// table holds. The XML and JSON appends take the row as an argument beside the name.
const KlinePeriodConfig& Row(const char* name) {
    return *FindKlinePeriodByName(name);
}

}  // namespace

class XmlKlineFiles : public KlineEngineTest {
  protected:
    // The heads of a file, two records and the closing lines, as the appends write them.
    const std::string heads =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<KlineData instrumentID=\"rb2505\" type=\"KLineM1\" createTime=\"17\">\r\n";
    const std::string one = RecordLines("1", "1", "1", "1", "1", "0", "0.00", "0", "0");
    const std::string record = RecordLines("2", "2", "2", "2", "2", "0", "0.00", "0", "0");
    const std::string closing = "  </TradingDay>\r\n</KlineData>\r\n";

    std::filesystem::path XmlPath(const char* key = "min1", const char* file = "rb2505.xml") const {
        return root() / "KLineXML" / key / file;
    }
};

// Compares the whole file after the appends. A record for the last day goes in front of the
// closing lines, and another date closes the element and opens a new one. Only the last day
// counts: the final append for 20250103 opens a third element and does not go back to the first
// one.
TEST_F(XmlKlineFiles, DaysOpenTheirOwnElementsAndTheDocumentStaysWhole) {
    // The creation time comes from the clock, so it can only be bounded by readings before and
    // after the append. It is then cut out of the first file and reused, because later appends
    // must leave it unchanged.
    const int64_t before = platform::NowSeconds();
    const KlineData first = MakeKline(1735866000, 12.5, 12.0, 2500000, 3501.25, 40, 12.345, -3, 7);
    const KlineData second = MakeKline(1735866060, 0.1, 1e-5, 123456789, 3500, 0, 0, 0, 0);
    manager.AppendKlineXml("KLineM1", "rb2505", "20250103", first, Row("KLineM1"));
    const std::string head = ReadFileBytes(XmlPath());
    const int64_t created = XmlCreateTime(head);
    EXPECT_GE(created, before);
    EXPECT_LE(created, static_cast<int64_t>(platform::NowSeconds()));
    const std::string written =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<KlineData instrumentID=\"rb2505\" type=\"KLineM1\" createTime=\"" +
        std::to_string(created) + "\">\r\n";
    // The fields o to c have at most six significant digits: 2500000 becomes 2.5e+06 and 123456789
    // becomes 1.23457e+08. The field to has two fixed decimals, so 12.345 is written as 12.35 and
    // 0 as 0.00.
    const std::string firstLines =
        RecordLines("1735866000", "12.5", "12", "2.5e+06", "3501.25", "40", "12.35", "-3", "7");
    const std::string secondLines =
        RecordLines("1735866060", "0.1", "1e-05", "1.23457e+08", "3500", "0", "0.00", "0", "0");
    EXPECT_EQ(head, written + "  <TradingDay day=\"20250103\">\r\n" + firstLines + closing);

    manager.AppendKlineXml("KLineM1", "rb2505", "20250103", second, Row("KLineM1"));
    EXPECT_EQ(ReadFileBytes(XmlPath()),
              written + "  <TradingDay day=\"20250103\">\r\n" + firstLines + secondLines + closing);

    manager.AppendKlineXml("KLineM1", "rb2505", "20250106", first, Row("KLineM1"));
    manager.AppendKlineXml("KLineM1", "rb2505", "20250106", second, Row("KLineM1"));
    manager.AppendKlineXml("KLineM1", "rb2505", "20250103", first, Row("KLineM1"));
    const std::string content = ReadFileBytes(XmlPath());
    EXPECT_EQ(content, written + "  <TradingDay day=\"20250103\">\r\n" + firstLines + secondLines +
                           "  </TradingDay>\r\n  <TradingDay day=\"20250106\">\r\n" + firstLines +
                           secondLines + "  </TradingDay>\r\n  <TradingDay day=\"20250103\">\r\n" +
                           firstLines + closing);
    EXPECT_EQ(XmlDays(content),
              (std::vector<std::pair<std::string, int>>{{"20250103", 2}, {"20250106", 2}, {"20250103", 1}}));
    EXPECT_TRUE(LogTexts().empty());
}

// Sends the limits of each field's type through the file. The value 18446744073709551615 is the
// largest unsigned 64-bit number and would change if it passed through a double or a signed type.
// The pair 100000 and 1e+06 marks where six significant digits switch to the exponent form, and
// -0.004 keeps its sign when rounded to -0.00.
TEST_F(XmlKlineFiles, RecordFieldsReadBack) {
    manager.AppendKlineXml("KLineS5", "rb2505", "20250103",
                           MakeKline(18446744073709551615ull, -1.5, 100000, 1e6, 0, 18446744073709551615ull,
                                     -0.004, -2147483647 - 1, 2147483647),
                           Row("KLineS5"));
    tinyxml2::XMLDocument document;
    const std::string content = ReadFileBytes(XmlPath("sec5", "rb2505_20250103.xml"));
    ASSERT_EQ(document.Parse(content.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* k =
        document.RootElement()->FirstChildElement("TradingDay")->FirstChildElement("K");
    ASSERT_NE(k, nullptr);
    struct Case {
        const char* element;
        const char* text;
    } cases[] = {
        {"t", "18446744073709551615"},
        {"o", "-1.5"},
        {"h", "100000"},
        {"l", "1e+06"},
        {"c", "0"},
        {"v", "18446744073709551615"},
        {"to", "-0.00"},
        {"pc", "-2147483648"},
        {"tc", "2147483647"},
    };
    for (const Case& c : cases) {
        const tinyxml2::XMLElement* field = k->FirstChildElement(c.element);
        ASSERT_NE(field, nullptr) << c.element;
        EXPECT_STREQ(field->GetText(), c.text) << c.element;
    }
    EXPECT_STREQ(document.RootElement()->Attribute("type"), "KLineS5");
}

// Turnovers of any size are written whole, however many digits their fixed form has.
TEST_F(XmlKlineFiles, TurnoverOfAnySizeIsWrittenWhole) {
    for (double to : {1e300, -1e300, 1e60, 1.5e17}) {
        SCOPED_TRACE(to);
        // Each value needs a file of its own; otherwise the search and the first K element could
        // find the record of an earlier round.
        std::filesystem::remove_all(root() / "KLineXML");
        manager.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1, 0, to),
                               Row("KLineM1"));
        // 1e300 has 301 digits in fixed form. With a sign, the point, two decimals and the final
        // zero that makes 306 characters, so 400 are enough for every value of the loop. A writer
        // with a small fixed buffer would cut the text, and the closing tag searched for below
        // would not follow the number.
        std::vector<char> fixed(400);
        std::snprintf(fixed.data(), fixed.size(), "%.2f", to);
        const std::string content = ReadFileBytes(XmlPath());
        EXPECT_NE(content.find("      <to>" + std::string(fixed.data()) + "</to>\r\n"), std::string::npos)
            << content;
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(content.c_str(), content.size()), tinyxml2::XML_SUCCESS);
        const char* text = document.RootElement()
                               ->FirstChildElement("TradingDay")
                               ->FirstChildElement("K")
                               ->FirstChildElement("to")
                               ->GetText();
        ASSERT_NE(text, nullptr);
        EXPECT_DOUBLE_EQ(std::strtod(text, nullptr), to);
    }
}

// Lines another writer put before the closing lines are no torn append: the next append keeps them and puts
// its record after them.
TEST_F(XmlKlineFiles, ForeignLinesBeforeTheClosingLinesStay) {
    // The repair of a torn append cuts unfinished text off the end, and this test marks its limit:
    // lines that are complete stay, even in a form the appends do not write. The day holds two K
    // elements after the comment row, the old and the new one, and three after the other row.
    const std::string day = "  <TradingDay day=\"20250103\">\r\n";
    struct Case {
        const char* name;
        std::string foreign;
        int records;  // in the day after the append
    } cases[] = {
        {"comment", "  <!-- checked by hand -->\r\n", 2},
        {"record on one line",
         "    <K><t>5</t><o>1</o><h>1</h><l>1</l><c>1</c><v>0</v><to>0.00</to><pc>0</pc><tc>0</tc></K>\r\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(XmlPath(), heads + day + one + c.foreign + closing);
        // Drops what is remembered about file ends, so together with the new manager the append
        // has to find the end from the text in the file.
        KlineFileGuard::ForgetFileEnds();
        KlineManager next;
        next.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(2, 2, 2, 2, 2), Row("KLineM1"));
        const std::string content = ReadFileBytes(XmlPath());
        EXPECT_EQ(content, heads + day + one + c.foreign + record + closing);
        EXPECT_EQ(XmlDays(content), (std::vector<std::pair<std::string, int>>{{"20250103", c.records}}));
    }
    EXPECT_TRUE(LogTexts().empty());
}

// The instrument and the day both end up in attributes, where a raw quote or angle bracket would
// break the document. The odd day text is accepted because KLineM5 has no date in its file name.
// Parsing the result must give the original strings back.
TEST_F(XmlKlineFiles, TextsAreEscaped) {
    // The instrument ID is also the file name, where Windows refuses < > and ".
#if defined(_WIN32)
    const std::string instrument = "SP a&b'";
    const std::string escaped = "SP a&amp;b&apos;";
#else
    const std::string instrument = "SP a&b<\"'>";
    const std::string escaped = "SP a&amp;b&lt;&quot;&apos;&gt;";
#endif
    const std::string day = "2025&<\"'>01";
    const KlineData k = MakeKline(1, 1, 1, 1, 1);
    manager.AppendKlineXml("KLineM5", instrument, day, k, Row("KLineM5"));
    manager.AppendKlineXml("KLineM5", instrument, day, k, Row("KLineM5"));
    const std::string content = ReadFileBytes(XmlPath("min5", (instrument + ".xml").c_str()));
    EXPECT_NE(content.find("instrumentID=\"" + escaped + "\""), std::string::npos) << content;
    EXPECT_NE(content.find("<TradingDay day=\"2025&amp;&lt;&quot;&apos;&gt;01\">"), std::string::npos)
        << content;
    // The escaped day reads as the same day: no second element for it.
    EXPECT_EQ(XmlDays(content), (std::vector<std::pair<std::string, int>>{{day, 2}}));
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(content.c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_STREQ(document.RootElement()->Attribute("instrumentID"), instrument.c_str());
}

// Shows what an append does with an end that is not its own. It goes back to the last complete
// line, drops a record that was not finished, and continues the last day if that is still open or
// if both closing lines are there. If the day is closed but the root is open or cut, the closed
// day stays as it is and a second element with the same date follows it.
TEST_F(XmlKlineFiles, ExistingFilesInOtherShapesBecomeWholeDocuments) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"closing lines lost", heads + "  <TradingDay day=\"20250103\">\r\n" + one,
         heads + "  <TradingDay day=\"20250103\">\r\n" + one + record + closing},
        {"LF line ends and blanks after the root",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one + "  </TradingDay>\n</KlineData>\n\n",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one + record + closing},
        {"root closed without a day", heads + "</KlineData>\r\n",
         heads + "  <TradingDay day=\"20250103\">\r\n" + record + closing},
        {"day closed, root open", heads + "  <TradingDay day=\"20250103\">\r\n" + one + "  </TradingDay>\r\n",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one +
             "  </TradingDay>\r\n  <TradingDay day=\"20250103\">\r\n" + record + closing},
        {"empty file", "", ""},
        // What a crash leaves of an append that did not finish.
        {"record cut",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one + "    <K>\r\n      <t>9</t>\r\n      <o>9",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one + record + closing},
        {"closing cut", heads + "  <TradingDay day=\"20250103\">\r\n" + one + "  </TradingDay>\r\n</Kline",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one +
             "  </TradingDay>\r\n  <TradingDay day=\"20250103\">\r\n" + record + closing},
        {"new day cut",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one + "  </TradingDay>\r\n  <TradingD",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one +
             "  </TradingDay>\r\n  <TradingDay day=\"20250103\">\r\n" + record + closing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same manager is used for all rows, so what it remembers from the previous row
        // describes a file that has since been overwritten. It must notice that and look at the
        // new text.
        WriteFileBytes(XmlPath(), c.before);
        manager.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(2, 2, 2, 2, 2), Row("KLineM1"));
        const std::string content = ReadFileBytes(XmlPath());
        // The heads written into an empty file hold the current time, so there is no fixed text to
        // compare with; the start and the day list are checked in its place.
        if (c.before.empty()) {
            // An empty file gets the heads of a new document.
            EXPECT_EQ(content.rfind("<?xml", 0), 0u);
            EXPECT_EQ(XmlDays(content), (std::vector<std::pair<std::string, int>>{{"20250103", 1}}));
        } else {
            EXPECT_EQ(content, c.after);
            // The result is dropped on purpose: the call checks that the text parses as one
            // document.
            XmlDays(content);
        }
    }
}

// A kill can stop an append's write after any byte. Whatever it left, the next process's append gives one
// document holding every bar written before, the cut bar at most once and the new bar.
TEST_F(XmlKlineFiles, AppendCutAfterAnyByteIsRepairedByTheNextAppend) {
    // The first write of a file, an append on the same day, and one opening a new day's element.
    for (const char* day : {"", "20250103", "20250106"}) {
        SCOPED_TRACE(day);
        // The empty string marks the round without an earlier file. The loop variable is then set
        // to a real date, which both appends of that round use, and the text before stays empty.
        const bool first = day[0] == '\0';
        if (first) day = "20250103";
        std::filesystem::remove_all(root() / "KLineXML");
        std::string before, after;
        {
            KlineManager appender;
            if (!first) {
                appender.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1),
                                        Row("KLineM1"));
                before = ReadFileBytes(XmlPath());
            }
            appender.AppendKlineXml("KLineM1", "rb2505", day, MakeKline(2, 2, 2, 2, 2), Row("KLineM1"));
            after = ReadFileBytes(XmlPath());
        }
        // Bytes that are equal in the old and the new file cannot show how far the write got, so
        // the cuts start at the first difference. In the round without an earlier file this is 0,
        // and the first cut is an empty file.
        size_t common = 0;
        while (common < before.size() && common < after.size() && before[common] == after[common]) ++common;
        // The last round, with written equal to the new size, is an append that finished just
        // before the kill. Its bar must then be kept, which the check at the end of the loop
        // demands.
        for (size_t written = common; written <= after.size(); ++written) {
            SCOPED_TRACE(written - common);
            // The new bytes go over the old end in place: what they did not reach is still there.
            std::string cut = after.substr(0, written);
            // Say the old file has 100 bytes and the new one 150. A write stopped after byte 80
            // leaves the first 80 bytes of the new text and the last 20 of the old; from byte 100
            // on, nothing of the old text is left.
            if (written < before.size()) cut += before.substr(written);
            WriteFileBytes(XmlPath(), cut);
            Events().clear();
            KlineFileGuard::ForgetFileEnds();  // the next process
            KlineManager next;
            next.AppendKlineXml("KLineM1", "rb2505", day, MakeKline(3, 3, 3, 3, 3), Row("KLineM1"));
            EXPECT_TRUE(LogTexts().empty());

            const std::string content = ReadFileBytes(XmlPath());
            tinyxml2::XMLDocument document;
            ASSERT_EQ(document.Parse(content.c_str(), content.size()), tinyxml2::XML_SUCCESS) << content;
            std::vector<std::string> times;
            for (const tinyxml2::XMLElement* d = document.RootElement()->FirstChildElement("TradingDay");
                 d != nullptr; d = d->NextSiblingElement("TradingDay")) {
                for (const tinyxml2::XMLElement* k = d->FirstChildElement("K"); k != nullptr;
                     k = k->NextSiblingElement("K")) {
                    int fields = 0;
                    for (const tinyxml2::XMLElement* f = k->FirstChildElement(); f != nullptr;
                         f = f->NextSiblingElement()) {
                        ++fields;
                    }
                    // A record that was cut short must be removed whole. One that stayed with
                    // fewer than its nine fields would still parse, so the parse alone would not
                    // reveal it.
                    EXPECT_EQ(fields, 9) << content;
                    const tinyxml2::XMLElement* t = k->FirstChildElement("t");
                    times.push_back(t != nullptr && t->GetText() != nullptr ? t->GetText() : "");
                }
            }
            // The bar with t = 1 exists only when there was an earlier file; the bar with t = 3
            // comes from the repairing append.
            std::vector<std::string> expected{"1", "3"};
            if (first) expected.erase(expected.begin());
            // The bar with t = 2 is demanded when its write was complete. After a cut it is
            // accepted but not required, and only directly before the last one: {1, 2, 3} has one
            // entry more than {1, 3} and "2" in second-to-last place, so "2" is inserted there.
            // Any other extra, double or misplaced bar makes the comparison fail.
            if (written == after.size() ||
                (times.size() == expected.size() + 1 && times[times.size() - 2] == "2")) {
                expected.insert(expected.end() - 1, "2");
            }
            EXPECT_EQ(times, expected) << content;
        }
    }
}

// The first append of a process reads the end of the file, not all of it; every prefix of these files (all
// that a crash may leave), read from tails of any length, gives what the whole text gives.
TEST_F(XmlKlineFiles, EndReadFromTheTailIsWhatTheWholeFileGives) {
    // Three texts are cut at every length: one as the appends write it, one with LF line ends and
    // other blanks, and one with lines that only look like days or records, such as a date without
    // quotes or a day element inside a K line. For each prefix the scan of the whole text is the
    // reference, and the reader that starts at the tail has to agree with it.
    const std::string two = RecordLines("22", "2.5", "2", "2", "2", "10", "1.25", "-1", "3");
    const std::vector<std::pair<const char*, std::string>> files = {
        {"days as the appends write them", heads + "  <TradingDay day=\"20250103\">\r\n" + one + two + one +
                                               "  </TradingDay>\r\n  <TradingDay day=\"20250106\">\r\n" +
                                               two + one + "  </TradingDay>\r\n</KlineData>\r\n"},
        {"LF line ends, tabs and blanks after the root",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KlineData type=\"KLineM1\">\n\t<TradingDay "
         "day=\"20250103\">\n" +
             one + "\t</TradingDay>\n \t<TradingDay day=\"20250104\">\n" + two +
             "\t</TradingDay>\n</KlineData>\n\n  \n"},
        {"lines an append never writes",
         heads + "  <TradingDay day=\"20250103\">\r\n" + one + "  <TradingDay day=20250104>\r\n" + two +
             "    <K><TradingDay day=\"20250105\">\r\n" + one + "  </TradingDay>\r\n" + two +
             "  <TradingDay day=\"20250107\"></TradingDay>\r\n" + one +
             "</KlineData>\r\ntext after the root\r\n"},
    };
    const std::filesystem::path path = XmlPath();
    int ownEnds = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        const std::string& text = file.second;
        for (size_t length = 0; length <= text.size(); ++length) {
            SCOPED_TRACE(length);
            const std::string prefix = text.substr(0, length);
            WriteFileBytes(path, prefix);
            const xmlkline::XmlFileState whole = xmlkline::ScanXmlFile(prefix);
            // The day line with its indentation and CRLF takes 31 bytes, so windows of 1 to 17
            // bytes cannot hold one and the reader has to go further back than its first read. The
            // last window is at least as long as any prefix and covers it in one read.
            for (size_t window : {size_t{1}, size_t{2}, size_t{5}, size_t{17}, size_t{40}, size_t{111},
                                  size_t{300}, text.size()}) {
                SCOPED_TRACE(window);
                xmlkline::XmlFileState tail;
                bool empty = true;
                ASSERT_TRUE(xmlkline::ReadXmlFileState(path.string(), window, &tail, &empty));
                EXPECT_EQ(empty, prefix.empty());
                // For an empty file only the flag counts; the state beside it is not compared.
                if (prefix.empty()) continue;
                EXPECT_EQ(tail.keep, whole.keep);
                EXPECT_EQ(tail.lastDay, whole.lastDay);
                EXPECT_EQ(tail.dayOpen, whole.dayOpen);
                EXPECT_EQ(tail.read, whole.read);
                EXPECT_EQ(tail.noDocument, whole.noDocument);
            }
            // A file that ends as the appends leave it is read from its last day's line on: the same state.
            platform::FileWriteLock lock;
            // ReadOwnXmlEnd reads through the lock that was acquired for the path. The lock lives
            // for one round only, so it is gone before the next round writes the file anew.
            ASSERT_TRUE(lock.Acquire(path.string()));
            xmlkline::XmlFileState own;
            // A false result is allowed here and means that the end is not in the form the appends
            // leave. When it is true, the state has to match the full scan, including the place
            // and the text of the last day's line, and the day must count as open although its
            // closing line is present.
            if (xmlkline::ReadOwnXmlEnd(lock, &own)) {
                ++ownEnds;
                EXPECT_EQ(own.keep, whole.keep);
                EXPECT_EQ(own.lastDay, whole.lastDay);
                EXPECT_TRUE(whole.dayOpen);
                EXPECT_EQ(own.dayLine, whole.dayLine);
                EXPECT_EQ(own.dayLineText, whole.dayLineText);
            }
        }
    }
    // Of all the prefixes only the complete first text ends with a day and a root closed by CRLF
    // lines. The second text uses LF, and the third has no closed day right before its root end. A
    // higher count would mean that the quick check accepts ends it should pass on to the scan.
    EXPECT_EQ(ownEnds, 1);
    xmlkline::XmlFileState state;
    bool empty = false;
    EXPECT_FALSE(xmlkline::ReadXmlFileState((root() / "missing.xml").string(), 64, &state, &empty));
}

// Files longer than the end first read: the last day's element opens far from the end, or near it.
TEST_F(XmlKlineFiles, FirstAppendToALongFileGoesOnItsLastDay) {
    // Three MiB of identical records put the day line far from the end in the first three rows.
    // The last two rows add a short day behind them, so its line is near the end.
    std::string many;
    while (many.size() < 3 * 1024 * 1024) many += one;
    const std::string oneLongDay = heads + "  <TradingDay day=\"20250103\">\r\n" + many;
    const std::string shortLastDay =
        oneLongDay + "  </TradingDay>\r\n  <TradingDay day=\"20250106\">\r\n" + one;
    struct Case {
        const char* name;
        std::string before;
        const char* day;
        std::string after;
    } cases[] = {
        {"one long day, same day", oneLongDay + closing, "20250103", oneLongDay + record + closing},
        {"one long day, next day", oneLongDay + closing, "20250106",
         oneLongDay + "  </TradingDay>\r\n  <TradingDay day=\"20250106\">\r\n" + record + closing},
        {"one long day, record cut", oneLongDay + "    <K>\r\n      <t>9", "20250103",
         oneLongDay + record + closing},
        {"short last day, same day", shortLastDay + closing, "20250106", shortLastDay + record + closing},
        {"short last day, earlier day", shortLastDay + closing, "20250103",
         shortLastDay + "  </TradingDay>\r\n  <TradingDay day=\"20250103\">\r\n" + record + closing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(XmlPath(), c.before);
        KlineManager first;
        first.AppendKlineXml("KLineM1", "rb2505", c.day, MakeKline(2, 2, 2, 2, 2), Row("KLineM1"));
        // Compares with == inside EXPECT_TRUE because EXPECT_EQ would print both texts on a
        // mismatch, more than 3 MiB each.
        EXPECT_TRUE(ReadFileBytes(XmlPath()) == c.after);
        EXPECT_TRUE(LogTexts().empty());
    }
}

// First a directory occupies the name of the file, then the instrument itself is refused. With
// "..", the name would have been ".." plus ".xml", hence the three dots in the last check. Both
// cases give the client one message and leave nothing new behind.
TEST_F(XmlKlineFiles, FileThatCannotBeOpenedIsReported) {
    std::filesystem::create_directories(XmlPath());
    manager.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM1"));
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"无法打开XML文件: " + XmlPath().string()}));
    EXPECT_TRUE(std::filesystem::is_directory(XmlPath()));

    Events().clear();
    manager.AppendKlineXml("KLineM1", "..", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM1"));
    EXPECT_EQ(LogTexts().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(root() / "KLineXML" / "min1" / "...xml"));
}

// A record that does not reach the file on a full disk is reported, and the file is left as it was, closing
// lines included; the next append goes on from there.
TEST_F(XmlKlineFiles, FailedAppendIsReportedAndLeavesTheFileAsItWas) {
    if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
    for (const char* day : {"20250103", "20250106"}) {  // the same day, and a day opening a new element
        SCOPED_TRACE(day);
        std::filesystem::remove_all(root() / "KLineXML");
        manager.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM1"));
        const std::string before = ReadFileBytes(XmlPath());
        Events().clear();
        {
            // The file would have to grow by a whole record, which is far more than 30 bytes, so
            // the write hits the limit after it has begun to replace the closing lines. Putting
            // those lines back is therefore part of handling the failure, not just cutting the
            // file to its old size.
            FileSizeLimit limit(before.size() + 30);
            manager.AppendKlineXml("KLineM1", "rb2505", day, MakeKline(2, 2, 2, 2, 2), Row("KLineM1"));
        }
        EXPECT_EQ(LogTexts(), (std::vector<std::string>{"错误:写入XML K线失败: " + XmlPath().string()}));
        EXPECT_EQ(ReadFileBytes(XmlPath()), before);
        manager.AppendKlineXml("KLineM1", "rb2505", day, MakeKline(3, 3, 3, 3, 3), Row("KLineM1"));
        const bool sameDay = std::string(day) == "20250103";
        // The bar with t = 2 failed and must not be counted. For the same day the file holds the
        // first and the third bar in one element; for the later day it holds one bar in each of
        // two.
        EXPECT_EQ(XmlDays(ReadFileBytes(XmlPath())),
                  sameDay ? (std::vector<std::pair<std::string, int>>{{"20250103", 2}})
                          : (std::vector<std::pair<std::string, int>>{{"20250103", 1}, {day, 1}}));
    }
    // The first append of a new file leaves no file behind.
    Events().clear();
    {
        // The two head lines alone take about 114 bytes, so a limit of 100 stops the write before
        // any record. The file did not exist earlier, so leaving it as it was means removing it
        // again.
        FileSizeLimit limit(100);
        manager.AppendKlineXml("KLineM1", "cu2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM1"));
    }
    const std::filesystem::path fresh = XmlPath("min1", "cu2505.xml");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"错误:写入XML K线失败: " + fresh.string()}));
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

class JsonKlineFiles : public KlineEngineTest {
  protected:
    std::filesystem::path JsonPath(const char* key = "min5", const char* file = "rb2505.json") const {
        return root() / "KLineJSON" / key / file;
    }

    // Parses the text with the stream operator and returns the library's message, or an empty
    // string if it parses. The expected log line is built from it, so the test does not depend on
    // the exact wording of the JSON library. The operator stops after the first value, so text
    // behind it is no error.
    static std::string ParseErrorOf(const std::string& text) {
        std::istringstream in(text);
        nlohmann::json ignored;
        try {
            in >> ignored;
        } catch (const nlohmann::json::exception& e) {
            return e.what();
        }
        return "";
    }

    // Lists the names in the folder of the target to show that no temporary file or journal stayed
    // beside it. The iterator promises no order; the callers compare with a single name, for which
    // that does not matter.
    std::vector<std::string> FilesInDirectory() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(JsonPath().parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

// The first append fixes the layout: four blanks for each level, CRLF, and members sorted by name
// as the JSON library keeps them, so klines stands before type and the new objects are not at the
// end of the file. A double with a whole value is printed with .0, while integers are not.
TEST_F(JsonKlineFiles, AppendsKeepTheirOrderAndTheFirstCreateTime) {
    const int64_t before = platform::NowSeconds();
    manager.AppendKlineJson("KLineM5", "rb2505", "20250103",
                            MakeKline(1735866000, 3500, 3510.5, 3490, 3505, 40, 12.0, -3, 7), Row("KLineM5"));
    const std::string first = ReadFileBytes(JsonPath());
    nlohmann::json document = nlohmann::json::parse(first);
    const int64_t created = document["createTime"].get<int64_t>();
    EXPECT_GE(created, before);
    EXPECT_LE(created, static_cast<int64_t>(platform::NowSeconds()));
    const std::string expected =
        "{\r\n"
        "    \"createTime\": " +
        std::to_string(created) +
        ",\r\n"
        "    \"instrumentID\": \"rb2505\",\r\n"
        "    \"klines\": [\r\n"
        "        {\r\n"
        "            \"C\": 3505.0,\r\n"
        "            \"H\": 3510.5,\r\n"
        "            \"L\": 3490.0,\r\n"
        "            \"O\": 3500.0,\r\n"
        "            \"Pc\": -3,\r\n"
        "            \"T\": 1735866000,\r\n"
        "            \"Tc\": 7,\r\n"
        "            \"Td\": \"20250103\",\r\n"
        "            \"To\": 12.0,\r\n"
        "            \"V\": 40\r\n"
        "        }\r\n"
        "    ],\r\n"
        "    \"type\": \"KLineM5\"\r\n"
        "}\r\n";
    EXPECT_EQ(first, expected);

    // A createTime of the file stays whatever later appends do.
    document["createTime"] = 17;
    std::string kept = document.dump(4);
    WriteFileBytes(JsonPath(), kept);
    // The name KLineRenamed differs from the row it comes with. The file is still found under
    // min5, the key of the row, and the type already stored in the document stays KLineM5.
    manager.AppendKlineJson("KLineRenamed", "rb2505", "20250106",
                            MakeKline(1735866300, 1, 1, 1, 1.1, 18446744073709551615ull, 0.1, 0, 1),
                            Row("KLineM5"));
    manager.AppendKlineJson("KLineM5", "rb2505", "20250106", MakeKline(1735866600, 2, 2, 2, 2),
                            Row("KLineM5"));
    document = nlohmann::json::parse(ReadFileBytes(JsonPath()));
    EXPECT_EQ(document["createTime"], 17);
    EXPECT_EQ(document["instrumentID"], "rb2505");
    EXPECT_EQ(document["type"], "KLineM5");
    ASSERT_EQ(document["klines"].size(), 3u);
    EXPECT_EQ(document["klines"][0]["T"], 1735866000u);
    EXPECT_EQ(document["klines"][1]["T"], 1735866300u);
    // The largest unsigned 64-bit value must come back exactly; as a double it would be rounded to
    // 18446744073709551616.
    EXPECT_EQ(document["klines"][1]["V"], 18446744073709551615ull);
    EXPECT_EQ(document["klines"][1]["C"], 1.1);
    EXPECT_EQ(document["klines"][1]["Td"], "20250106");
    EXPECT_EQ(document["klines"][2]["T"], 1735866600u);
    EXPECT_EQ(FilesInDirectory(), (std::vector<std::string>{"rb2505.json"}));
    EXPECT_TRUE(LogTexts().empty());
}

// A klines member that is missing is added, and a null document becomes an object, so each row
// ends with one K-line. The strict parse used for checking would throw on trailing text, so it
// also proves that the text behind the first value is gone after the append.
TEST_F(JsonKlineFiles, EmptyKlinesAndTrailingText) {
    struct Case {
        const char* name;
        std::string before;
        size_t klines;
    } cases[] = {
        {"text after the first value", "{\"createTime\": 5, \"klines\": [], \"type\": \"x\"} trailing {", 1},
        {"no klines member", "{\"createTime\": 5}", 1},
        {"null document", "null", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(JsonPath(), c.before);
        manager.AppendKlineJson("KLineM5", "rb2505", "", MakeKline(1, 1, 1, 1, 1), Row("KLineM5"));
        nlohmann::json document = nlohmann::json::parse(ReadFileBytes(JsonPath()));
        EXPECT_EQ(document["klines"].size(), c.klines);
        EXPECT_EQ(document["klines"][0]["Td"], "");
    }
    EXPECT_TRUE(LogTexts().empty());
}

// When the content cannot be extended, the append must leave every byte in place and not start a
// new document over it. An empty file counts as broken here, unlike an empty XML file, which gets
// new heads.
TEST_F(JsonKlineFiles, FilesThatCannotTakeTheKlineStayUnchanged) {
    struct Case {
        const char* name;
        std::string content;
        bool parseError;
    } cases[] = {
        {"empty", "", true},
        {"broken", "{\"createTime\": 5, \"klines\": [", true},
        {"garbage", "K-lines", true},
        {"array document", "[1, 2]", false},
        {"number document", "42", false},
        {"klines not an array", "{\"klines\": {\"T\": 1}}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events().clear();
        WriteFileBytes(JsonPath(), c.content);
        // The append is made twice to show that the first refusal leaves no remembered state that
        // would let the second one through: both must report and neither may write.
        for (int i = 0; i < 2; ++i) {
            manager.AppendKlineJson("KLineM5", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1),
                                    Row("KLineM5"));
        }
        EXPECT_EQ(ReadFileBytes(JsonPath()), c.content);
        std::vector<std::string> texts = LogTexts();
        ASSERT_EQ(texts.size(), 2u);
        for (const std::string& text : texts) {
            // Text that does not parse is reported with the message of the JSON library. A
            // document that parses but has the wrong shape has no such message, so only the path
            // is looked for.
            if (c.parseError) {
                EXPECT_EQ(text, "读取JSON文件失败: " + ParseErrorOf(c.content));
            } else {
                EXPECT_NE(text.find(JsonPath().string()), std::string::npos) << text;
            }
        }
        EXPECT_EQ(FilesInDirectory(), (std::vector<std::string>{"rb2505.json"}));
    }
}

// A document nested deeper than a K-line file could be is refused before it is read: parsing and printing
// it would go one call deeper per level, enough to overflow a small thread stack.
TEST_F(JsonKlineFiles, DeeplyNestedFileIsRefusedAndStaysUnchanged) {
    struct Case {
        const char* name;
        int levels;
        bool refused;
    } cases[] = {{"at the limit", 32, false}, {"one level too deep", 33, true}, {"very deep", 100000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events().clear();
        // {"a":[[...]],"klines":[]} with `levels` levels in all
        const std::string content =
            "{\"a\":" + std::string(c.levels - 1, '[') + std::string(c.levels - 1, ']') + ",\"klines\":[]}";
        WriteFileBytes(JsonPath(), content);
        manager.AppendKlineJson("KLineM5", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM5"));
        if (c.refused) {
            EXPECT_EQ(ReadFileBytes(JsonPath()), content);
            EXPECT_EQ(LogTexts(), (std::vector<std::string>{"读取JSON文件失败: 嵌套层数超过32层: " +
                                                            JsonPath().string()}));
        } else {
            EXPECT_TRUE(LogTexts().empty());
            EXPECT_EQ(nlohmann::json::parse(ReadFileBytes(JsonPath())).at("klines").size(), 1u);
        }
    }
    // Text after the first value is not read, however deep.
    Events().clear();
    // The first value is two levels deep and the 100 brackets come after it. A depth count that
    // ran over the whole file would refuse this one.
    WriteFileBytes(JsonPath(), "{\"klines\":[]}\n" + std::string(100, '['));
    manager.AppendKlineJson("KLineM5", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM5"));
    EXPECT_TRUE(LogTexts().empty());
}

// As the JSON payload carries a GBK text: each byte that is not UTF-8 becomes U+FFFD.
TEST_F(JsonKlineFiles, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    manager.AppendKlineJson("KLineM5", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM5"));
    // The two bytes do not form a UTF-8 sequence, so each is replaced on its own and Td holds
    // U+FFFD twice, six bytes in all. The bar is still written, and the client gets one warning
    // for it, none for the append before.
    manager.AppendKlineJson("KLineM5", "rb2505", "\xB0\xA1", MakeKline(2, 2, 2, 2, 2), Row("KLineM5"));
    EXPECT_EQ(LogTexts(), std::vector<std::string>{
                              "警告:合约 rb2505 的K线含有非 UTF-8 文本，JSON 文件中已用替换字符代替"});
    // Parsing without exceptions gives a discarded value on an error. That is not an object, so
    // the assertion on the next line ends the test in an orderly way.
    const nlohmann::json document = nlohmann::json::parse(ReadFileBytes(JsonPath()), nullptr, false);
    ASSERT_TRUE(document.is_object());
    ASSERT_EQ(document["klines"].size(), 2u);
    EXPECT_EQ(document["klines"][1]["Td"], "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(FilesInDirectory(), (std::vector<std::string>{"rb2505.json"}));
}

TEST_F(JsonKlineFiles, FileThatCannotBeWrittenIsReported) {
    // The temporary file beside the target cannot be created where a directory holds its name: the message
    // names it.
    const std::string scratch = JsonPath().string() + ".tmp";
    std::filesystem::create_directories(scratch);
    manager.AppendKlineJson("KLineM5", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM5"));
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"无法打开JSON文件: " + JsonPath().string() +
                                                    " (临时文件的位置被目录占用: " + scratch + ")"}));
    EXPECT_FALSE(std::filesystem::exists(JsonPath()));
}

// An appender remembers where its last XML or JSON record ended and goes on there without reading the file;
// whatever happened to the file in between, the bytes are those of a fresh appender that reads it whole.
class RememberedFileEnds : public KlineEngineTest {
  protected:
    struct Root {
        std::filesystem::path path;
        std::string text;
    };
    // Two roots: one appended to by the test's manager throughout, one by a new manager each time.
    Root remembered() const { return {root() / "remembered", (root() / "remembered").string()}; }
    Root fresh() const { return {root() / "fresh", (root() / "fresh").string()}; }

    static std::filesystem::path FileOf(const Root& at, int mode) {
        return mode == StorageXML ? at.path / "KLineXML" / "min1" / "rb2505.xml"
                                  : at.path / "KLineJSON" / "min1" / "rb2505.json";
    }

    // Sets the root before every call, since the tests alternate between two roots and the manager
    // takes no root as an argument. The root stays set to the last one used.
    void Append(KlineManager& appender, const Root& at, int mode, const std::string& day,
                const KlineData& k) {
        SetRoot(at.text);
        if (mode == StorageXML) {
            appender.AppendKlineXml("KLineM1", "rb2505", day, k, Row("KLineM1"));
        } else {
            appender.AppendKlineJson("KLineM1", "rb2505", day, k, Row("KLineM1"));
        }
    }

    // The creation time is the clock's at the first write, which the two roots need not share.
    static std::string WithoutCreateTime(std::string text) {
        // Replaces the number after either form of the key by T, so createTime="1735866000"
        // becomes createTime="T". A key that does not occur is skipped, which lets one function
        // serve both formats. A minus sign is taken along with the digits.
        for (const char* key : {"createTime=\"", "\"createTime\": "}) {
            const size_t at = text.find(key);
            if (at == std::string::npos) continue;
            const size_t start = at + std::strlen(key);
            size_t end = start;
            while (end < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
                ++end;
            }
            text.replace(start, end - start, "T");
        }
        return text;
    }
};

// Each step may first change the file in both roots in the same way and then appends the same bar
// to both. One manager goes through all steps and may use what it remembers; the other side
// forgets its file and starts with a new manager. Equal bytes after every step show that the
// shortcut is not visible in the result.
TEST_F(RememberedFileEnds, BytesEqualTheWholeFileFormWhateverHappensBetween) {
    using Change = void (*)(const std::filesystem::path& file);
    struct Step {
        const char* what;
        const char* day;
        Change change;  // done to the file in both roots before the append, or nullptr
    } steps[] = {
        {"first", "20250103", nullptr},
        {"same day", "20250103", nullptr},
        {"same day again", "20250103", nullptr},
        {"next day", "20250106", nullptr},
        {"earlier day again", "20250103", nullptr},
        {"text added by another writer", "20250106",
         [](const std::filesystem::path& file) {
             std::ofstream(file, std::ios::binary | std::ios::app) << "\r\n";
         }},
        {"after the other writer", "20250106", nullptr},
        {"replaced by a copy of itself", "20250106",
         [](const std::filesystem::path& file) {
             // Copying the file and renaming the copy over it keeps the bytes but puts another
             // file under the name, so the remembered end belongs to a file that is no longer
             // there.
             const std::filesystem::path copy = file.string() + ".copy";
             std::filesystem::copy_file(file, copy);
             std::filesystem::rename(copy, file);
         }},
        {"cut to its first half", "20250107",
         [](const std::filesystem::path& file) {
             // The XML append repairs such a cut. A JSON document cut in half no longer parses, so
             // there the step checks that both files stay as they were until the next step removes
             // them. The test does not look at the log, since these refusals are reported.
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
         }},
        {"removed", "20250107", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
        {"after removal", "20250107", nullptr},
        {"directory removed", "20250108",
         [](const std::filesystem::path& file) { std::filesystem::remove_all(file.parent_path()); }},
        {"after the directory", "20250108", nullptr},
    };
    for (int mode : {StorageXML, StorageJSON}) {
        KlineManager appender;
        int n = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(mode == StorageXML ? "XML: " : "JSON: ") + step.what);
            for (const Root& at : {remembered(), fresh()}) {
                if (step.change != nullptr && std::filesystem::exists(FileOf(at, mode)))
                    step.change(FileOf(at, mode));
            }
            // Most fields depend on n, so a bar that is lost, doubled or put in the wrong place
            // changes the text. The counter goes up once per step, and both roots get the same
            // bar.
            const KlineData k = MakeKline(1735866000 + 60 * n, 3500 + n, 3510.5, 3490 - n * 0.25, 3505,
                                          40 + n, 12.345 * n, n % 3 - 1, n);
            ++n;
            Append(appender, remembered(), mode, step.day, k);
            // Forgets the file of the fresh root alone. The end remembered for the other root has
            // to survive, as it is what the test compares against.
            KlineFileGuard::ForgetFileEnd(FileOf(fresh(), mode).string());
            KlineManager once;
            Append(once, fresh(), mode, step.day, k);
            const std::string written = ReadFileBytes(FileOf(remembered(), mode));
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(WithoutCreateTime(written), WithoutCreateTime(ReadFileBytes(FileOf(fresh(), mode))));
        }
    }
}

// Another writer changes the file behind the appender and keeps its size and modification time, in place or
// by putting a new file in its place: the appender sees it, and writes what an appender that reads the file
// whole writes.
TEST_F(RememberedFileEnds, ChangeThatKeepsSizeAndStampIsSeen) {
    // Same-size edits: the last day's date, or the instrument one letter shorter and the type one longer.
    using Edit = std::string (*)(std::string text);
    // The edit functions must not change the length of the text, and nextDay is the date of the
    // two appends that follow. For XML it equals the edited date, so an appender that still
    // believed in 20250106 would open another element.
    struct Case {
        const char* name;
        int mode;
        bool replaced;
        Edit edit;
        const char* nextDay;
    } cases[] = {
        {"XML day, in place", StorageXML, false,
         [](std::string text) {
             text.replace(text.rfind("20250106"), 8, "20250107");
             return text;
         },
         "20250107"},
        {"XML day, replaced", StorageXML, true,
         [](std::string text) {
             text.replace(text.rfind("20250106"), 8, "20250107");
             return text;
         },
         "20250107"},
        {"JSON members, in place", StorageJSON, false,
         [](std::string text) {
             // The instrument loses one character and the type gains one, so the size is unchanged
             // while everything between them, the klines array included, moves one byte forward in
             // the file. A splice at the remembered position would be off by one.
             text.replace(text.find("\"rb2505\""), 8, "\"rb250\"");
             text.replace(text.rfind("\"KLineM1\""), 9, "\"KLineM1x\"");
             return text;
         },
         "20250106"},
        {"JSON members, replaced", StorageJSON, true,
         [](std::string text) {
             text.replace(text.find("\"rb2505\""), 8, "\"rb250\"");
             text.replace(text.rfind("\"KLineM1\""), 9, "\"KLineM1x\"");
             return text;
         },
         "20250106"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Root& at : {remembered(), fresh()}) std::filesystem::remove_all(at.path);
        KlineManager appender;
        int n = 0;
        // Appends one bar to both roots: through the long-lived manager, and through a new one
        // after forgetting that file. The captured counter runs on across calls, so the bars of a
        // case all differ.
        auto appendBoth = [&](const char* day) {
            const KlineData k =
                MakeKline(1735866000 + 60 * n, 3500 + n, 3510.5, 3490, 3505, 40 + n, 12.5 * n);
            ++n;
            Append(appender, remembered(), c.mode, day, k);
            KlineFileGuard::ForgetFileEnd(FileOf(fresh(), c.mode).string());
            KlineManager once;
            Append(once, fresh(), c.mode, day, k);
        };
        appendBoth("20250103");
        appendBoth("20250106");
        appendBoth("20250106");
        for (const Root& at : {remembered(), fresh()}) {
            const std::filesystem::path file = FileOf(at, c.mode);
            const std::string before = ReadFileBytes(file);
            const std::string changed = c.edit(before);
            ASSERT_EQ(changed.size(), before.size());
            // Read before the edit and put back after it, so neither the size nor the time gives
            // the change away.
            const auto stamp = std::filesystem::last_write_time(file);
            if (c.replaced) {
                WriteFileBytes(file.string() + ".new", changed);
                std::filesystem::rename(file.string() + ".new", file);
            } else {
                // Opening for reading and writing keeps the file and overwrites it in place; for
                // writing alone it would be emptied first. The stream closes at the end of this
                // block, before the time is set back, because a later flush would move the time
                // again.
                std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
                out.write(changed.data(), static_cast<std::streamsize>(changed.size()));
            }
            std::filesystem::last_write_time(file, stamp);
        }
        // The first of these appends has to notice the change, and the second goes on from the end
        // the first one left.
        appendBoth(c.nextDay);
        appendBoth(c.nextDay);
        const std::string written = ReadFileBytes(FileOf(remembered(), c.mode));
        EXPECT_EQ(WithoutCreateTime(written), WithoutCreateTime(ReadFileBytes(FileOf(fresh(), c.mode))));
        if (c.mode == StorageXML) {
            // The edit turned the two bars of 20250106 into bars of 20250107, and the two new ones
            // join them in the same element, which makes four.
            EXPECT_EQ(XmlDays(written),
                      (std::vector<std::pair<std::string, int>>{{"20250103", 1}, {"20250107", 4}}));
        } else {
            EXPECT_EQ(nlohmann::json::parse(written).at("klines").size(), 5u);
        }
    }
    EXPECT_TRUE(LogTexts().empty());
}

// The first append of a process to a JSON file reads its head and end only when both are as this library
// prints them; whichever way it goes, the file is then what printing the whole document with the new object
// gives.
TEST_F(RememberedFileEnds, FirstJsonAppendOfAProcessWritesWhatTheWholeDocumentPrints) {
    // Gives the text the library is expected to write: four blanks per level, a final line break
    // and CR before each LF. Line breaks inside strings are printed as escapes by dump, so only
    // real line ends are changed.
    auto printed = [](const nlohmann::json& document) {
        std::string text;
        for (char c : document.dump(4) + "\n") {
            if (c == '\n') text += '\r';
            text += c;
        }
        return text;
    };
    auto withKlines = [](int count) {
        nlohmann::json document = {{"createTime", 5}, {"instrumentID", "rb2505"}, {"type", "KLineM1"}};
        document["klines"] = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            document["klines"].push_back(
                KlineJsonObject("20250103", MakeKline(100 + i, 1.5, 2, 1, 1.25, 7, 0.5)));
        }
        return document;
    };
    struct Case {
        const char* name;
        nlohmann::json document;
        bool compact;  // written without indentation
    } cases[] = {
        {"as the appends print it", withKlines(3), false},
        {"one K-line", withKlines(1), false},
        {"no K-line yet", withKlines(0), false},
        {"plain members after the array", withKlines(2), false},
        {"a structured member after the array", withKlines(2), false},
        {"an instrument with escaped characters", withKlines(2), false},
        {"printed on one line", withKlines(2), true},
    };
    // These lines refer to the rows above by index, so a row added or moved there needs the
    // numbers adjusted. The names zeta, tz and zz all sort behind klines and type, which puts them
    // into the end of the file that a quick append would have to take over. The instrument stands
    // before the array and so belongs to the head.
    cases[3].document["zeta"] = "kept";
    cases[3].document["tz"] = -8;
    cases[4].document["zz"] = {1, 2};
    cases[5].document["instrumentID"] = "a\"b\\c/\xC3\xA9";
    const std::filesystem::path file = FileOf({root(), root().string()}, StorageJSON);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The compact form holds the same document on one line, so it is not in the library's own
        // layout. The append must then print the whole document anew, and the result is the
        // indented form all the same.
        WriteFileBytes(file, c.compact ? c.document.dump() : printed(c.document));
        KlineFileGuard::ForgetFileEnds();  // a new process
        const KlineData k = MakeKline(200, 3505.5, 3510, 3490.25, 3500, 40, 12.5, -1, 9);
        KlineManager fresh;
        fresh.AppendKlineJson("KLineM1", "rb2505", "20250106", k, Row("KLineM1"));
        // The expected text comes from the document in memory with one object added, so it does
        // not depend on how the append got there.
        nlohmann::json expected = c.document;
        expected["klines"].push_back(KlineJsonObject("20250106", k));
        EXPECT_EQ(ReadFileBytes(file), printed(expected));
    }
    EXPECT_TRUE(LogTexts().empty());
}

// Both roots start from the same text with the creation time 5, so the files can be compared
// without masking it. They begin on one line; the first append brings them into the printed
// layout, and the later ones show whether going on from the remembered end gives the same bytes as
// reading the file.
TEST_F(RememberedFileEnds, JsonDocumentWithMoreMembersIsExtendedAlike) {
    // Members that sort after "klines" follow its last object; a structured one sends every append through
    // the whole document.
    for (const char* extra : {"\"note\": \"kept\"", "\"zz\": [1, {\"a\": 2}]"}) {
        SCOPED_TRACE(extra);
        KlineManager appender;
        for (const Root& at : {remembered(), fresh()}) {
            WriteFileBytes(FileOf(at, StorageJSON),
                           std::string("{\"createTime\": 5, \"instrumentID\": \"rb2505\", "
                                       "\"klines\": [], \"type\": \"KLineM1\", ") +
                               extra + "}");
        }
        for (int n = 0; n < 4; ++n) {
            const KlineData k = MakeKline(1735866000 + 60 * n, 3500, 3510, 3490, 3505 + n);
            Append(appender, remembered(), StorageJSON, "20250103", k);
            KlineFileGuard::ForgetFileEnd(FileOf(fresh(), StorageJSON).string());
            KlineManager once;
            Append(once, fresh(), StorageJSON, "20250103", k);
            EXPECT_EQ(ReadFileBytes(FileOf(remembered(), StorageJSON)),
                      ReadFileBytes(FileOf(fresh(), StorageJSON)));
        }
    }
}

// The manager still remembers files and folders that were deleted behind it. Two rounds make sure
// that it does so for all three formats before the last appends. Each file then holds exactly one
// record, so neither an old position nor an old folder was relied on.
TEST_F(RememberedFileEnds, DirectoryRemovedBehindTheAppenderIsMadeAgain) {
    KlineManager appender;
    for (int round = 0; round < 2; ++round) {
        appender.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
        appender.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM1"));
        appender.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(1, 1, 1, 1, 1), Row("KLineM1"));
        for (const char* folder : {"KLineBinary", "KLineXML", "KLineJSON"})
            std::filesystem::remove_all(root() / folder);
    }
    appender.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(2, 2, 2, 2, 2));
    EXPECT_EQ(ReadKlineRecords(root() / "KLineBinary" / "min1" / "rb2505.min1").size(), 1u);
    appender.AppendKlineXml("KLineM1", "rb2505", "20250103", MakeKline(2, 2, 2, 2, 2), Row("KLineM1"));
    EXPECT_EQ(XmlDays(ReadFileBytes(root() / "KLineXML" / "min1" / "rb2505.xml")),
              (std::vector<std::pair<std::string, int>>{{"20250103", 1}}));
    appender.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(2, 2, 2, 2, 2), Row("KLineM1"));
    EXPECT_EQ(
        nlohmann::json::parse(ReadFileBytes(root() / "KLineJSON" / "min1" / "rb2505.json"))["klines"].size(),
        1u);
    EXPECT_TRUE(LogTexts().empty());
}

#if !defined(_WIN32)
// A process killed in the middle of splicing a record into a JSON file leaves it torn; the next append, in
// the next process, puts the old end back first, so no bar written before is lost.
TEST_F(RememberedFileEnds, JsonAppendKilledMidWriteIsUndoneByTheNextAppend) {
    // The three appends run before the fork, so the child inherits a copy of the manager and of
    // the remembered end, and its append is a splice into the existing file.
    KlineManager appender;
    const std::filesystem::path file = FileOf({root(), root().string()}, StorageJSON);
    for (int n = 0; n < 3; ++n) {
        appender.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(100 + n, 1, 1, 1, 1),
                                 Row("KLineM1"));
    }
    const std::string before = ReadFileBytes(file);
    // Text still in the buffer would be copied into the child by the fork and could be printed
    // twice.
    std::cout.flush();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit a few bytes past the end kills the process inside its write.
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit of the child changes. With 10 bytes to spare, the write of a whole
        // K-line object is bound to cross it.
        limit.rlim_cur = static_cast<rlim_t>(before.size() + 10);
        setrlimit(RLIMIT_FSIZE, &limit);
        // The default action of this signal ends the process. If it were ignored or handled, the
        // write would return an error and the append could tidy up after itself, which is not the
        // case under test.
        std::signal(SIGXFSZ, SIG_DFL);
        appender.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(103, 1, 1, 1, 1), Row("KLineM1"));
        // Reached only if the write was not stopped; the parent then sees a normal exit and its
        // assertion fails. Leaving through _exit keeps the child from running the rest of the test
        // and the cleanup of the shared folder.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    // Confirms that the kill came at the right moment: the file has already been changed, and the
    // journal needed to undo it is still there.
    EXPECT_NE(ReadFileBytes(file), before);
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".journal"));

    KlineFileGuard::ForgetFileEnds();  // the next process
    KlineManager next;
    next.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(104, 1, 1, 1, 1), Row("KLineM1"));
    nlohmann::json document = nlohmann::json::parse(ReadFileBytes(file));
    std::vector<uint64_t> times;
    for (const nlohmann::json& k : document["klines"]) times.push_back(k["T"].get<uint64_t>());
    // The bar with T = 103 was cut off and is undone as a whole, while the three before it are all
    // present. The journal must be gone once it has been used.
    EXPECT_EQ(times, (std::vector<uint64_t>{100, 101, 102, 104}));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".journal"));
    EXPECT_TRUE(LogTexts().empty());
}

// A journal left beside the file that does not belong to the file as it is now (one of an older state of the
// file, one whose new size was changed) is never applied: the file is neither cut nor rolled back, and the
// journal is reported.
TEST_F(RememberedFileEnds, JournalThatDoesNotBelongIsLeftAlone) {
    // Each row takes a journal through four stages: a killed splice leaves it, its bytes are
    // saved, the next append uses and removes it, and the saved bytes are put back beside a file
    // that has moved on. Applying it then would take away the bar added in between.
    struct Case {
        const char* name;
        bool hugeNewSize;
    } cases[] = {{"from an older state of the file", false}, {"with a huge new size", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root() / "KLineJSON");
        Events().clear();
        const std::filesystem::path file = FileOf({root(), root().string()}, StorageJSON);
        {
            KlineManager appender;
            for (int n = 0; n < 3; ++n) {
                appender.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(100 + n, 1, 1, 1, 1),
                                         Row("KLineM1"));
            }
        }
        // A long bar, killed in the middle of its splice, leaves a journal.
        std::cout.flush();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Its first append reads the file; the next one is spliced in.
            KlineManager killed;
            killed.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(103, 1, 1, 1, 1),
                                   Row("KLineM1"));
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(file) + 40);
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_DFL);
            // Long numbers make this object much longer than the 40 bytes left, so the write is
            // stopped inside it. The bar with T = 103 was appended before the limit was set and
            // therefore belongs to the file for good.
            killed.AppendKlineJson(
                "KLineM1", "rb2505", "20250103",
                MakeKline(18446744073709551615ull, 3505.123456789, 3510.987654321, 3490.5, 3505.25,
                          18446744073709551615ull, 123456789.125, -2000000000, 2000000000),
                Row("KLineM1"));
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The journal is found as the one other entry in the folder, so this test does not rely on
        // its name.
        std::vector<std::filesystem::path> journals;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
            if (entry.path() != file) journals.push_back(entry.path());
        }
        ASSERT_EQ(journals.size(), 1u);
        std::string journal = ReadFileBytes(journals[0]);
        // The next append undoes the cut splice and adds a short bar.
        {
            KlineFileGuard::ForgetFileEnds();  // the next process
            KlineManager next;
            // Adding the bar with T = 104 after the undo gives the file a state that the saved
            // journal does not describe.
            next.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(104, 1, 1, 1, 1), Row("KLineM1"));
        }
        ASSERT_FALSE(std::filesystem::exists(journals[0]));
        if (c.hugeNewSize) {
            ASSERT_GE(journal.size(), 28u);
            // Overwrites the eight bytes from offset 20 to 27 with a single 1 in the sixth; read
            // with the low byte first that is 2 to the power of 40. The size check before it keeps
            // the last index, 27, inside the string. A file resized to such a value would grow
            // enormously.
            for (int i = 0; i < 8; ++i) journal[20 + i] = i == 5 ? '\x01' : '\0';
        }
        // The journal comes back, as if it had never been removed.
        WriteFileBytes(journals[0], journal);
        const std::string kept = ReadFileBytes(file);
        Events().clear();
        KlineFileGuard::ForgetFileEnds();  // the next process
        KlineManager later;
        later.AppendKlineJson("KLineM1", "rb2505", "20250103", MakeKline(105, 1, 1, 1, 1), Row("KLineM1"));
        const std::string after = ReadFileBytes(file);
        // Finds the line end in front of the bracket that closes the klines array. A new object
        // goes in behind this point, so everything before it has to be the same in both texts,
        // whereas the rest may move.
        const size_t last = kept.rfind("\r\n    ]");
        EXPECT_EQ(after.compare(0, last, kept, 0, last), 0);
        const nlohmann::json document = nlohmann::json::parse(after);
        std::vector<uint64_t> times;
        for (const nlohmann::json& k : document["klines"]) times.push_back(k["T"].get<uint64_t>());
        // All the bars stay, including the 104 that the old journal would have rolled back, and
        // 105 is added. The long bar of the killed child is absent because its splice was undone
        // earlier.
        EXPECT_EQ(times, (std::vector<uint64_t>{100, 101, 102, 103, 104, 105}));
        EXPECT_EQ(LogTexts().size(), 1u);
        // The count check before this line does not stop the test when it fails, so the first text
        // is read only if there is one.
        if (!LogTexts().empty()) {
            EXPECT_NE(LogTexts()[0].find(journals[0].string()), std::string::npos) << LogTexts()[0];
        }
        std::filesystem::remove(journals[0]);
    }
}
#endif
