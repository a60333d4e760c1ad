// A storage root whose name holds Chinese characters, as on the users' machines: 8-bit GBK texts that every
// file operation of the stores must read in the system's ANSI code page.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feed_fixture.h"
#include "kline_manager.h"
#include "paths.h"
#include "store_settings.h"
#include "tick_data_storage.h"

namespace {

// A file that can't be opened gives an empty string, so a missing file shows up in the checks on
// its content. Binary mode keeps the bytes as stored, with no line-end translation.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The names in a folder, as the file system holds them.
std::set<std::filesystem::path> Entries(const std::string& folder) {
    std::set<std::filesystem::path> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(platform::FsPath(folder), error))
        names.insert(entry.path().filename());
    return names;
}

std::set<std::filesystem::path> Named(std::initializer_list<std::string> names) {
    std::set<std::filesystem::path> paths;
    for (const std::string& name : names) paths.insert(platform::FsPath(name));
    return paths;
}

// Records three binary ticks of the instrument below the storage root in place and reads them back.
void RecordAndReadBackTicks(TessalyClass* object, const std::string& instrument) {
    g_tickStorageMode.store(StorageBinary);
    g_cacheFlushInterval.store(0);
    {
        TickDataStorage store;
        const char* times[] = {"09:00:01", "09:00:02", "09:00:03"};
        for (int i = 0; i < 3; ++i) {
            CThostFtdcDepthMarketDataField depth = RbDepth(times[i]);
            std::snprintf(depth.InstrumentID, sizeof depth.InstrumentID, "%s", instrument.c_str());
            depth.Volume = 10 * (i + 1);
            store.processDepthMarketData(&depth);
        }
    }
    TickData* ticks = nullptr;
    EXPECT_EQ(object->ReadTickData(instrument.c_str(), "20250103", 0, &ticks), 3) << Hex(instrument);
    object->ReleaseArray(ticks);
}

void ExpectNoFailureReported() {
    for (const std::string& message : recorder::Messages()) {
        EXPECT_EQ(message.find("失败"), std::string::npos) << Hex(message);
        EXPECT_EQ(message.find("错误"), std::string::npos) << Hex(message);
    }
}

}  // namespace

TEST_F(FeedTest, ChineseStorageRootHoldsTicksAndKlines) {
    const std::string root = dir.path() + platform::kPathSeparator + "\xCA\xFD\xBE\xDD";  // "数据"
    int initialized =
        object->Initialize((dir / "flow").c_str(), root.c_str(), recorder::Callback, 1, nullptr);
    ASSERT_TRUE(Succeeded(initialized)) << initialized << " " << Hex(root);
    EXPECT_EQ(std::string(g_tickDir), root);

    RecordAndReadBackTicks(object, "rb2505");

    KlineManager engine;
    KlineData bar{};
    bar.t = 1735866000;
    bar.o = bar.h = bar.l = bar.c = 3500;
    for (int i = 0; i < 2; ++i) {
        engine.AppendKlineBinary("KLineM1", "rb2505", "20250103", bar);
        engine.AppendKlineXml("KLineM1", "rb2505", "20250103", bar, g_klinePeriods[1]);
        engine.AppendKlineJson("KLineM1", "rb2505", "20250103", bar,
                               g_klinePeriods[1]);  // rewritten in place
    }
    KlineData* read = nullptr;
    EXPECT_EQ(object->ReadKlineFile("rb2505", nullptr, "min1", 0, &read), 2);
    object->ReleaseArray(read);

    const char sep = platform::kPathSeparator;
    nlohmann::json document = nlohmann::json::parse(
        ReadAll(root + sep + "KLineJSON" + sep + "min1" + sep + "rb2505.json"), nullptr, false);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["klines"].size(), 2u);
    const std::string xml = ReadAll(root + sep + "KLineXML" + sep + "min1" + sep + "rb2505.xml");
    EXPECT_NE(xml.find("</KlineData>"), std::string::npos);

    ExpectNoFailureReported();
}

// Characters whose second byte is 0x5C, the byte of '\\', as 淺 (9C 5C) is: the folder tree of such a root
// is exactly its own folders, and the files, instrument names with such characters among them, go below it.
TEST_F(FeedTest, RootWhoseCharactersEndInTheSeparatorByteHoldsExactlyItsOwnFolders) {
#if !defined(_WIN32)
    GTEST_SKIP() << "outside Windows a byte 0x5C is a separator wherever it stands";
#endif
    const struct {
        const char* what;
        std::vector<std::string> levels;
    } cases[] = {
        {"inside a name", {"\xD0\xD0\xC7\xE9\x9C\x5C\xB8\xF9\xC4\xBF\xC2\xBC"}},  // 行情淺根目录
        {"at the end of a name", {"\xD0\xD0\xC7\xE9\x9C\x5C"}},                   // 行情淺
        {"two levels", {"\x9C\x5C", "\xCA\xFD\x9C\x5C"}},                         // 淺, 数淺
    };
    const char sep = platform::kPathSeparator;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder::Reset();
        const std::string base = dir / ("case" + std::to_string(round++));
        std::filesystem::create_directories(base);
        std::string root = base;
        for (const std::string& level : c.levels) root += sep + level;
        int initialized =
            object->Initialize((dir / "flow").c_str(), root.c_str(), recorder::Callback, 1, nullptr);
        ASSERT_TRUE(Succeeded(initialized)) << initialized << " " << Hex(root);
        EXPECT_EQ(std::string(g_tickDir), root);

        const std::string instrument =
            "\x9C\x5C"
            "2505";  // 淺2505
        RecordAndReadBackTicks(object, instrument);
        KlineManager engine;
        KlineData bar{};
        bar.t = 1735866000;
        bar.o = bar.h = bar.l = bar.c = 3500;
        engine.AppendKlineBinary("KLineM1", instrument, "20250103", bar);
        KlineData* read = nullptr;
        EXPECT_EQ(object->ReadKlineFile(instrument.c_str(), nullptr, "min1", 0, &read), 1);
        object->ReleaseArray(read);

        std::string folder = base;
        for (const std::string& level : c.levels) {
            EXPECT_EQ(Entries(folder), Named({level})) << Hex(folder);
            folder += sep + level;
        }
        // The store's end closes the text files of its keys too, and building their paths makes their
        // folders.
        EXPECT_EQ(Entries(root), Named({"KLineBinary", "TickBinary", "TickJSON", "TickXML"}));
        EXPECT_EQ(Entries(root + sep + "TickBinary"), Named({instrument}));
        EXPECT_EQ(Entries(root + sep + "TickBinary" + sep + instrument),
                  Named({instrument + "_20250103.tick"}));
        EXPECT_EQ(Entries(root + sep + "KLineBinary" + sep + "min1"), Named({instrument + ".min1"}));
        ExpectNoFailureReported();
    }
}
