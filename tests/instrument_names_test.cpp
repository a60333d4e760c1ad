// Instrument IDs as exchanges and vendors give them: with underscores (combinations, some exchanges' codes)
// and with GBK bytes (Chinese names). Every storage form files them under their own name and reads back.
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "kline_manager.h"
#include "paths.h"
#include "store_settings.h"
#include "tick_data_storage.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;

namespace {

// The label stands in for the id in trace output, because the id may hold bytes that are not valid
// UTF-8.
struct NameCase {
    const char* what;
    std::string id;
};

// Tick files are named id, underscore, day, so a_b_c2505_20250103 goes wrong for code that cuts at
// the first underscore. The GBK literals are split before 2505 because a hex escape swallows every
// hex digit after it: \xD42505 would be read as one oversized character.
const NameCase kNames[] = {
    {"plain", "rb2505"},
    {"one underscore", "ab_c2505"},
    {"two underscores", "a_b_c2505"},
    {"GBK",
     "\xB2\xE2\xCA\xD4"
     "2505"},  // 测试2505
    {"GBK and an underscore",
     "\xB2\xE2_\xCA\xD4"
     "2505"},
};

const char kDay[] = "20250103";

// Where the files of one storage mode go.
struct StorageForm {
    // The mode goes into the global storage setting; the folder lies directly under the store's
    // root, and the extension includes its dot.
    int mode;
    const char* folder;
    const char* extension;
};

// The names of the entries of a directory.
std::set<fs::path> Entries(const std::string& directory) {
    std::set<fs::path> names;
    // With the error code, opening a missing directory yields an empty set instead of an
    // exception, so the caller's comparison reports it. The set also makes the unspecified order
    // of directory entries irrelevant.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(platform::FsPath(directory), error))
        names.insert(entry.path().filename());
    return names;
}

// A name as the store's 8-bit text gives it to the file system.
std::set<fs::path> Named(const std::string& name) {
    // One expected name only: comparing it with Entries also fails on a stray second entry, such
    // as a folder made from part of an id.
    return {platform::FsPath(name)};
}

// Joins plain 8-bit text, so the bytes of a GBK id stay as they are until platform::FsPath turns
// the result into a path.
std::string Join(const fs::path& root, std::initializer_list<std::string> parts) {
    std::string path = root.string();
    for (const std::string& part : parts) path += platform::kPathSeparator + part;
    return path;
}

bool IsAscii(const std::string& text) {
    // The unsigned type matters: where plain char is signed, 0xB2 would be negative and never
    // reach 0x80.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Adds the K-line storage mode to what the base fixture looks after. The mode is a process-wide
// global that the K-line test changes, so it is saved after the base set-up and restored before
// the base tear-down.
class InstrumentNamesTest : public tick_test::TickStoreTest {
  protected:
    void SetUp() override {
        tick_test::TickStoreTest::SetUp();
        savedKlineMode = g_klineStorageMode.load();
    }
    void TearDown() override {
        g_klineStorageMode.store(savedKlineMode);
        tick_test::TickStoreTest::TearDown();
    }

    // The price follows from the volume, so a stored price tells which update it came from: volume
    // 20 gives 3520, volume 30 gives 3530.
    static CThostFtdcDepthMarketDataField Depth(const std::string& id, const char* time, int volume) {
        tick_test::DepthFields fields;
        fields.instrument = id;
        fields.tradingDay = kDay;
        fields.updateTime = time;
        fields.volume = volume;
        fields.lastPrice = 3500.0 + volume;
        return tick_test::MakeDepth(fields);
    }

    int32_t savedKlineMode = 0;
};

TEST_F(InstrumentNamesTest, TicksAreFiledUnderTheirOwnNameAndReadBack) {
    const StorageForm forms[] = {{StorageBinary, "TickBinary", ".tick"},
                                 {StorageXML, "TickXML", ".xml"},
                                 {StorageJSON, "TickJSON", ".json"}};
    for (const auto& form : forms) {
        for (int interval : {0, -1}) {  // each tick at once; all of them at the end
            for (const NameCase& name : kNames) {
                SCOPED_TRACE(std::string(form.folder) + " interval " + std::to_string(interval) + ", " +
                             name.what);
                // Each round needs an empty folder, since the checks below expect exactly one
                // instrument folder with one file in it.
                fs::remove_all(root / form.folder);
                tick_test::ClearRecordedEvents();
                g_tickStorageMode.store(form.mode);
                g_cacheFlushInterval.store(interval);
                {
                    TickDataStorage storage;
                    const char* times[] = {"09:30:15", "09:30:16", "09:30:17"};
                    for (int i = 0; i < 3; ++i) {
                        CThostFtdcDepthMarketDataField depth = Depth(name.id, times[i], 10 * (i + 1));
                        storage.processDepthMarketData(&depth);
                    }
                    // With interval -1 the three ticks are still cached here and this call writes
                    // them. The cache may keep the instrument's entry afterwards, but its tick
                    // list must be empty.
                    storage.flushAll();
                    EXPECT_TRUE(storage.tickCache.empty() || storage.tickCache.begin()->second.ticks.empty());
                }
                const std::string folder = Join(root, {form.folder});
                EXPECT_EQ(Entries(folder), Named(name.id));
                const std::string file = name.id + "_" + kDay + form.extension;
                EXPECT_EQ(Entries(Join(root, {form.folder, name.id})), Named(file));
                const std::string path = Join(root, {form.folder, name.id, file});
                // Exactly these volumes in this order: no tick lost, written twice or moved,
                // whichever interval was used.
                EXPECT_EQ(tick_test::TickVolumesInFile(path, form.mode), (std::vector<uint64_t>{10, 20, 30}));
                if (form.mode == StorageBinary) {
                    TickDataStorage reader;
                    // The reader allocates the array and the caller owns it, hence the delete[]
                    // below.
                    TickData* ticks = nullptr;
                    ASSERT_EQ(reader.readTickData(name.id.c_str(), kDay, 0, &ticks), 3)
                        << ::testing::PrintToString(tick_test::RecordedLogTexts());
                    // Copied out: the record is packed, so its fields cannot be bound by reference.
                    const uint64_t volume = ticks[2].tv;
                    const double price = ticks[2].lp;
                    EXPECT_EQ(volume, 30u);
                    EXPECT_DOUBLE_EQ(price, 3530.0);
                    delete[] ticks;
                }
                // Fails the round on any logged failure text, even when the files themselves look
                // right.
                for (const std::string& text : tick_test::RecordedLogTexts()) {
                    EXPECT_EQ(text.find("失败"), std::string::npos) << text;
                }
            }
        }
    }
}

TEST_F(InstrumentNamesTest, LiveKlinesAreFiledUnderTheirOwnNameAndReadBack) {
    g_tickStorageMode.store(StorageOff);
    const StorageForm forms[] = {{StorageBinary, "KLineBinary", ".min1"},
                                 {StorageXML, "KLineXML", ".xml"},
                                 {StorageJSON, "KLineJSON", ".json"}};
    for (const auto& form : forms) {
        for (const NameCase& name : kNames) {
            SCOPED_TRACE(std::string(form.folder) + ", " + name.what);
            fs::remove_all(root / form.folder);
            tick_test::ClearRecordedEvents();
            g_klineStorageMode.store(form.mode);
            {
                KlineManager manager;
                // Two minute bars close: 09:30 and 09:31.
                const char* times[] = {"09:30:15", "09:30:45", "09:31:15", "09:32:15"};
                // The closing prices are 3510, 3520, 3530 and 3540. The update at 09:32:15 is
                // there to close the 09:31 bar; its own bar is still open when the manager is
                // destroyed and is not expected in the file.
                for (int i = 0; i < 4; ++i) {
                    CThostFtdcDepthMarketDataField depth = Depth(name.id, times[i], 10 * (i + 1));
                    manager.UpdateRealtimeKlines(&depth);
                }
            }
            // Unlike tick files, a K-line file sits in a folder for its period and carries no day
            // in its name.
            const std::string path = Join(root, {form.folder, "min1", name.id + form.extension});
            EXPECT_TRUE(fs::exists(platform::FsPath(path))) << path;
            const std::string bytes = tick_test::ReadFileBytes(platform::FsPath(path));
            std::vector<double> closes;
            if (form.mode == StorageBinary) {
                KlineManager reader;
                KlineData* klines = nullptr;
                // A null day and a count of 0 set no limit here: both bars come back. If nothing
                // is read, the loop is skipped and deleting the null pointer does nothing.
                const int count = reader.ReadKlineFile(name.id.c_str(), nullptr, "min1", 0, &klines);
                for (int i = 0; i < count; ++i) closes.push_back(klines[i].c);
                delete[] klines;
            } else if (form.mode == StorageXML) {
                tinyxml2::XMLDocument document;
                ASSERT_EQ(document.Parse(bytes.c_str(), bytes.size()), tinyxml2::XML_SUCCESS) << bytes;
                const tinyxml2::XMLElement* list = document.FirstChildElement("KlineData");
                ASSERT_NE(list, nullptr);
                // The XML form keeps the id byte for byte, GBK included, as tinyxml2 does not
                // check that text is UTF-8.
                EXPECT_STREQ(list->Attribute("instrumentID"), name.id.c_str());
                for (const tinyxml2::XMLElement* day = list->FirstChildElement("TradingDay"); day;
                     day = day->NextSiblingElement("TradingDay")) {
                    for (const tinyxml2::XMLElement* k = day->FirstChildElement("K"); k;
                         k = k->NextSiblingElement("K")) {
                        closes.push_back(k->FirstChildElement("c")->DoubleText());
                    }
                }
            } else {
                // With exceptions off, malformed text gives a discarded value that is not an
                // object, so the assertion fails and prints the bytes.
                const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
                ASSERT_TRUE(document.is_object()) << bytes;
                const std::string stored = document.value("instrumentID", std::string());
                if (IsAscii(name.id)) {
                    EXPECT_EQ(stored, name.id);
                } else {
                    // As the JSON payload carries such a name: each byte that is not UTF-8 becomes U+FFFD.
                    EXPECT_NE(stored.find("\xEF\xBF\xBD"), std::string::npos) << stored;
                    // The ASCII tail must survive the replacement; the number of replacement
                    // characters before it is left open.
                    EXPECT_EQ(stored.compare(stored.size() - 4, 4, "2505"), 0) << stored;
                }
                // JSON uses the key C where the XML element is c; at() throws if either key is
                // absent.
                for (const nlohmann::json& kline : document.at("klines")) closes.push_back(kline.at("C"));
            }
            // Only the JSON form alters such a name, so only there is a warning expected, and it
            // quotes the id in its original bytes.
            if (form.mode == StorageJSON && !IsAscii(name.id)) {
                EXPECT_TRUE(
                    HasLog("警告:合约 " + name.id + " 的K线含有非 UTF-8 文本，JSON 文件中已用替换字符代替"));
            }
            // The bar of the 09:30 minute closed at the second update's price, the 09:31 one at the third's.
            EXPECT_EQ(closes, (std::vector<double>{3520.0, 3530.0}));
            // The replacement warning does not contain this word, so it passes the check.
            for (const std::string& text : tick_test::RecordedLogTexts()) {
                EXPECT_EQ(text.find("失败"), std::string::npos) << text;
            }
        }
    }
}

}  // namespace
