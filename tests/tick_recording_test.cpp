// Recording ticks end to end: depth updates from the simulated front through the handler into tick files,
// read back through the exported object.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "feed_fixture.h"
#include "store_settings.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;

namespace {

// Pushes depth updates through the simulated front and compares what the tick files hold with the
// ticks the client was handed. Update numbers the updates, so index 2 has the price 3502 and the
// time 09:30:12. Each test logs in, sets the storage mode and flush interval, pushes, and then
// reads back: binary files through the exported object, text files by parsing them.
CThostFtdcDepthMarketDataField Update(int index) {
    tick_test::DepthFields fields;
    fields.volume = 100 + 3 * index;
    fields.lastPrice = 3500.0 + index;
    // The seconds form a valid time only for indexes 0 to 49; the tests go up to 4.
    fields.updateTime = "09:30:" + std::to_string(10 + index);
    return tick_test::MakeDepth(fields);
}

// Each tick the client received, as bytes.
std::vector<std::string> TicksHandedToTheClient() {
    std::vector<std::string> ticks;
    for (const RecordedCall& call : recorder::CallsWithCode(MSG_TICK_DATA)) {
        ticks.emplace_back(call.data.begin(), call.data.end());
    }
    return ticks;
}

// Reads the ticks of rb2505 through slot 19 and releases the array through slot 15.
std::vector<std::string> ReadThroughTheObject(TessalyClass* object) {
    TickData* array = nullptr;
    int count = CallSlot<int>(object, 19, "rb2505", "20250103", 0, &array);
    std::vector<std::string> ticks;
    // The records are copied out as raw bytes before slot 15 releases the array, which makes them
    // directly comparable with the messages the client received.
    for (int i = 0; i < count; ++i)
        ticks.emplace_back(reinterpret_cast<const char*>(array + i), sizeof(TickData));
    CallSlot<void>(object, 15, static_cast<void*>(array));
    return ticks;
}

// The last prices of a text tick file, parsed as one document.
std::vector<double> PricesInTextFile(const std::string& path, int mode) {
    const std::string text = tick_test::ReadFileBytes(path);
    std::vector<double> prices;
    if (mode == StorageXML) {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << text;
        const tinyxml2::XMLElement* list = document.FirstChildElement("TickDataList");
        // Without the expected root element the loop starts at null and the result is empty, so
        // the caller's comparison fails instead of the helper crashing.
        for (const tinyxml2::XMLElement* tick = list ? list->FirstChildElement("tick") : nullptr;
             tick != nullptr; tick = tick->NextSiblingElement("tick")) {
            prices.push_back(tick->FirstChildElement("lp")->DoubleText());
        }
    } else {
        // The last argument turns exceptions off: broken text gives a discarded value, which is
        // not an array, and the test reports the text itself.
        nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
        EXPECT_TRUE(document.is_array()) << text;
        if (document.is_array()) {
            for (const nlohmann::json& tick : document) prices.push_back(tick.at("lp").get<double>());
        }
    }
    return prices;
}

TEST_F(FeedTest, BinaryRecordingWithIntervalZeroIsReadBackWhole) {
    ASSERT_TRUE(ConnectAndLogin());
    object->SetStorageModes(StorageBinary, StorageOff);
    object->SetCacheFlushInterval(0);
    const std::string file = dir / "data/TickBinary/rb2505/rb2505_20250103.tick";
    for (int i = 0; i < 5; ++i) {
        CThostFtdcDepthMarketDataField depth = Update(i);
        ASSERT_TRUE(simfront_push_depth(&depth));
        // With interval zero a tick is in the file before the push returns. The size is a 170-byte
        // header plus 102 bytes for each tick: 272 after the first and 680 after the fifth.
        EXPECT_EQ(fs::file_size(file), 170u + (i + 1) * 102u);
    }
    std::vector<std::string> handed = TicksHandedToTheClient();
    ASSERT_EQ(handed.size(), 5u);
    EXPECT_EQ(ReadThroughTheObject(object), handed);
}

TEST_F(FeedTest, RecordingSurvivesDisconnectReconnectAndDelete) {
    const std::string binary = dir / "data/TickBinary/rb2505/rb2505_20250103.tick";
    const std::string xml = dir / "data/TickXML/rb2505/rb2505_20250103.xml";
    const std::string json = dir / "data/TickJSON/rb2505/rb2505_20250103.json";
    for (int mode : {StorageBinary, StorageXML, StorageJSON}) {
        // Each mode starts without the recorded calls, front state and files of the previous one;
        // otherwise ticks would be counted twice and the checks for files that must not exist
        // would fail.
        ResetProcessState();
        simfront_reset();
        fs::remove_all(dir / "data");
        ASSERT_TRUE(ConnectAndLogin()) << mode;
        object->SetStorageModes(mode, StorageOff);
        object->SetCacheFlushInterval(-1);  // everything waits for the flushes at the ends of the connection
        int index = 0;
        // The index runs on across the disconnect: updates 0 to 2 go out before it, 3 and 4 after
        // the new login, and all five must end up in one file.
        for (; index < 3; ++index) {
            CThostFtdcDepthMarketDataField depth = Update(index);
            ASSERT_TRUE(simfront_push_depth(&depth));
        }
        ASSERT_TRUE(simfront_raise_disconnect(0x1001));
        ASSERT_EQ(object->Reconnect(nullptr), 0) << mode;
        ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 2)) << mode;
        for (; index < 5; ++index) {
            CThostFtdcDepthMarketDataField depth = Update(index);
            ASSERT_TRUE(simfront_push_depth(&depth));
        }
        // Collected while the first object still exists; its ticks are the reference for the file
        // that is read after its deletion.
        std::vector<std::string> handed = TicksHandedToTheClient();
        ASSERT_EQ(handed.size(), 5u);

        DeleteMdClass(object);  // also ends the handler, which writes what is still cached
        // A fresh object has no ticks of its own, so what it returns must come from the file.
        object = CreateMdClass();
        ASSERT_NE(object, nullptr);
        if (mode == StorageBinary) {
            EXPECT_EQ(ReadThroughTheObject(object), handed);
            // Only the form of the chosen mode may be on disk; the text branch below checks the
            // same for the binary file.
            EXPECT_FALSE(fs::exists(xml));
        } else {
            EXPECT_EQ(PricesInTextFile(mode == StorageXML ? xml : json, mode),
                      (std::vector<double>{3500, 3501, 3502, 3503, 3504}))
                << mode;
            EXPECT_FALSE(fs::exists(binary)) << mode;
        }
    }
}

}  // namespace
