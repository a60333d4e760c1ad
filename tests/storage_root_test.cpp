// A storage root whose name holds Chinese characters, as on the users' machines: 8-bit GBK texts that every
// file operation of the stores must read in the system's ANSI code page.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feed_fixture.h"
#include "kline_manager.h"
#include "paths.h"
#include "store_settings.h"
#include "tick_data_storage.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(FeedTest, ChineseStorageRootHoldsTicksAndKlines) {
    const std::string root = dir.path() + platform::kPathSeparator + "\xCA\xFD\xBE\xDD";  // "数据"
    int initialized =
        object->Initialize((dir / "flow").c_str(), root.c_str(), recorder::Callback, 1, nullptr);
    ASSERT_TRUE(Succeeded(initialized)) << initialized << " " << Hex(root);
    EXPECT_EQ(std::string(g_tickDir), root);

    g_tickStorageMode.store(StorageBinary);
    g_cacheFlushInterval.store(0);
    {
        TickDataStorage store;
        const char* times[] = {"09:00:01", "09:00:02", "09:00:03"};
        for (int i = 0; i < 3; ++i) {
            CThostFtdcDepthMarketDataField depth = RbDepth(times[i]);
            depth.Volume = 10 * (i + 1);
            store.processDepthMarketData(&depth);
        }
    }
    TickData* ticks = nullptr;
    EXPECT_EQ(object->ReadTickData("rb2505", "20250103", 0, &ticks), 3);
    object->ReleaseArray(ticks);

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

    for (const std::string& message : recorder::Messages()) {
        EXPECT_EQ(message.find("失败"), std::string::npos) << Hex(message);
        EXPECT_EQ(message.find("错误"), std::string::npos) << Hex(message);
    }
}
