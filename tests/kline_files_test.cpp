#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "kline_live_support.h"
#include "paths.h"

using namespace kline_live;

namespace {

const std::string kSep(1, platform::kPathSeparator);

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
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    body();
    std::filesystem::current_path(saved);
}

}  // namespace

class KlinePaths : public KlineEngineTest {};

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
        for (const std::string& given : {rootText, rootText + kSep}) {
            SetRoot(given);
            std::string path = manager.BuildKlineFilePath("rb2505", c.key, c.mode, c.date);
            EXPECT_EQ(path, rootText + kSep + c.relative);
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path).parent_path()));
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        // An empty root gives paths relative to the current directory.
        const std::filesystem::path cwd = root() / "cwd";
        std::filesystem::create_directories(cwd);
        SetRoot("");
        InDirectory(cwd, [&] {
            EXPECT_EQ(manager.BuildKlineFilePath("rb2505", c.key, c.mode, c.date), c.relative);
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(c.relative).parent_path()));
        });
        SetRoot(rootText);
    }
}

TEST_F(KlinePaths, RefusedArgumentsThrowAndCreateNothing) {
    struct Case {
        int8_t mode;
        const char* stem;
        const char* key;
        const char* date;
        const char* text;  // the exception text, or empty for the refusal of a name
    } cases[] = {
        {StorageCallbackOnly, "rb2505", "min1", "", "无效的存储模式：1"},
        {5, "rb2505", "min1", "", "无效的存储模式：5"},
        {StorageOff, "rb2505", "min1", "", "无效的存储模式：0"},
        {-1, "rb2505", "min1", "", "无效的存储模式：-1"},
        {StorageBinary, "../rb2505", "min1", "", ""},
        {StorageBinary, "..", "min1", "", ""},
        {StorageBinary, ".", "min1", "", ""},
        {StorageBinary, "", "min1", "", ""},
        {StorageXML, "a/b", "min1", "", ""},
        {StorageXML, "a\\b", "min1", "", ""},
        {StorageJSON, "C:x", "min1", "", ""},
        {StorageJSON, "a\nb", "min1", "", ""},
        {StorageBinary, "rb2505", "sec5", "../../x", ""},
        {StorageBinary, "rb2505", "sec5", "..", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stem) + " " + std::to_string(c.mode));
        try {
            manager.BuildKlineFilePath(c.stem, c.key, c.mode, c.date);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            if (c.text[0] != '\0') {
                EXPECT_STREQ(e.what(), c.text);
            }
        }
        EXPECT_TRUE(Entries().empty());
    }
    // The date takes no part in the paths of the other keys.
    EXPECT_NO_THROW(manager.BuildKlineFilePath("rb2505", "min1", StorageBinary, "../x"));
}

TEST_F(KlinePaths, FileExistsForFilesAndDirectories) {
    WriteFileBytes(root() / "a" / "file.min1", "x");
    EXPECT_TRUE(KlineManager::FileExists((root() / "a" / "file.min1").string()));
    EXPECT_TRUE(KlineManager::FileExists((root() / "a").string()));
    EXPECT_FALSE(KlineManager::FileExists((root() / "a" / "missing").string()));
    EXPECT_FALSE(KlineManager::FileExists((root() / "a" / "file.min1" / "below").string()));
    EXPECT_FALSE(KlineManager::FileExists(""));
}

class BinaryKlineFiles : public KlineEngineTest {};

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

TEST_F(BinaryKlineFiles, FailuresAreReportedToTheClient) {
    // A directory where the file should be cannot be opened for appending.
    std::filesystem::create_directories(root() / "KLineBinary" / "min1" / "rb2505.min1");
    manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
    const std::string path = Joined({root().string(), "KLineBinary", "min1", "rb2505.min1"});
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"错误:无法打开或创建文件: " + path}));

    // An instrument ID that would leave the root is refused before anything is created.
    Events().clear();
    manager.AppendKlineBinary("KLineM1", "../../evil", "", MakeKline(1, 1, 1, 1, 1));
    ASSERT_EQ(LogTexts().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(root() / "evil.min1"));
    EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "evil.min1"));

    // Without a callback the failures are dropped.
    Events().clear();
    g_clientCallback.store(nullptr);
    manager.AppendKlineBinary("KLineM1", "rb2505", "", MakeKline(1, 1, 1, 1, 1));
    EXPECT_TRUE(Events().empty());
}
