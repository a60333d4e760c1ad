/*
 * Fills a tick directory through a TickDataStorage of its own, then reads and converts those ticks
 * through numbered slots of the fixture's object, and passes other slots arrays built in the test.
 * Later steps lean on earlier ones: the minute bars come from the stored ticks, and slot 20 reads
 * after slot 21 has written the minute file. Each array a slot hands out goes back through slot 15
 * before the next slot call that yields one.
 */
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "feed_fixture.h"
#include "store_settings.h"
#include "tick_data_storage.h"

namespace fs = std::filesystem;

// The read and conversion slots forward to the object's own stores and hand out arrays for ReleaseArray.
TEST_F(FeedTest, ReadSlotsWorkBeforeInitializeAndForwardTheirArguments) {
    std::strcpy(g_tickDir, dir.path().c_str());
    {
        TickDataStorage writer;
        g_tickStorageMode.store(StorageBinary);
        g_cacheFlushInterval.store(0);
        // Two ticks fall in 09:00 and one in 09:01, hence the two minute bars expected from slot
        // 21.
        const char* times[] = {"09:00:01", "09:00:02", "09:01:05"};
        for (int i = 0; i < 3; ++i) {
            CThostFtdcDepthMarketDataField depth = RbDepth(times[i], 3500 + i);
            depth.Volume = 10 * (i + 1);
            writer.processDepthMarketData(&depth);
        }
    }
    TickData* ticks = nullptr;
    ASSERT_EQ(CallSlot<int>(object, 19, "rb2505", "20250103", 0, &ticks), 3);
    EXPECT_EQ(double{ticks[2].lp}, 3502.0);
    CallSlot<void>(object, 15, static_cast<void*>(ticks));

    // Only the low byte of the write flag counts.
    const std::string minuteFile = dir / "KLineBinary/min1/rb2505.min1";
    KlineData* klines = nullptr;
    ASSERT_EQ(CallSlot<int>(object, 21, "rb2505", "20250103", "min1", &klines, int32_t{256}), 2);
    CallSlot<void>(object, 15, static_cast<void*>(klines));
    EXPECT_FALSE(fs::exists(minuteFile));
    ASSERT_EQ(CallSlot<int>(object, 21, "rb2505", "20250103", "min1", &klines, int32_t{0x101}), 2);
    CallSlot<void>(object, 15, static_cast<void*>(klines));
    ASSERT_TRUE(fs::exists(minuteFile));
    EXPECT_EQ(fs::file_size(minuteFile), 2 * sizeof(KlineData));
    ASSERT_EQ(CallSlot<int>(object, 21, "rb2505", "20250103", "min1", &klines, int32_t{1}), 2);
    CallSlot<void>(object, 15, static_cast<void*>(klines));
    // A second write adds to the file: two bars from the 0x101 call plus two more make four
    // records.
    EXPECT_EQ(fs::file_size(minuteFile), 4 * sizeof(KlineData));
    // A NULL period is the empty text, which the conversion refuses.
    EXPECT_EQ(CallSlot<int>(object, 21, "rb2505", "20250103", static_cast<const char*>(nullptr), &klines,
                            int32_t{1}),
              0);

    KlineData* read = nullptr;
    ASSERT_EQ(CallSlot<int>(object, 20, "rb2505", static_cast<const char*>(nullptr), "KLineM1", 1, &read), 1);
    CallSlot<void>(object, 15, static_cast<void*>(read));

    KlineData* merged = nullptr;
    KlineData source[2] = {};
    source[0].t = 300;
    source[1].t = 600;
    ASSERT_EQ(CallSlot<int>(object, 24, static_cast<const KlineData*>(source), 2, 10, &merged), 1);
    CallSlot<void>(object, 15, static_cast<void*>(merged));

    TickData supplied[2] = {};
    supplied[0].t = 100;
    supplied[1].t = 101;
    KlineData* converted = nullptr;
    ASSERT_EQ(CallSlot<int>(object, 22, "sec5", static_cast<const TickData*>(supplied), 2, &converted), 1);
    CallSlot<void>(object, 15, static_cast<void*>(converted));

    // Starts non-null so that the check below proves the slot clears the pointer when the import
    // fails; a null start would pass even if it were left alone.
    KlineData* imported = reinterpret_cast<KlineData*>(1);
    EXPECT_EQ(CallSlot<int>(object, 23, "missing.day", &imported, 0), 0);
    EXPECT_EQ(imported, nullptr);
}
