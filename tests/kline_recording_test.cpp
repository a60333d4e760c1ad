// Live K-lines recorded end to end: depth updates from the simulated front through the handler into K-line
// files, across a disconnection and a reconnection.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.h"
#include "kline_test_files.h"
#include "store_settings.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;

namespace {

// The disconnection writes the open bars, and Reconnect then lets the old handler go, which writes them
// again unless they are already written: each file holds each open bar once.
TEST_F(FeedTest, OpenBarsWrittenOnceAcrossADisconnectionAndReconnect) {
    ASSERT_TRUE(ConnectAndLogin());
    object->SetStorageModes(StorageOff, StorageCallbackOnly);
    for (const char* time : {"09:30:01", "09:30:02"}) {
        tick_test::DepthFields fields;
        fields.updateTime = time;
        CThostFtdcDepthMarketDataField depth = tick_test::MakeDepth(fields);
        ASSERT_TRUE(simfront_push_depth(&depth));
    }
    ASSERT_TRUE(simfront_raise_disconnect(0x1001));
    ASSERT_EQ(object->Reconnect(nullptr), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 2));
    const fs::path binary = fs::path(dir / "data") / "KLineBinary";
    for (const char* file : {"sec5/rb2505_.sec5", "min1/rb2505.min1", "min5/rb2505.min5", "Day/rb2505.Day"}) {
        EXPECT_EQ(kline_test::ReadKlineRecords(binary / file).size(), 1u) << file;
    }
}

}  // namespace
