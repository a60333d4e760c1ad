/*
 * Pins the byte sizes of the exported records and the lookup of a K-line period, which takes a key
 * or a name and matches it exactly, letter case and spaces included.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "kline_manager.h"
#include "tessaly_ctp.h"

// The exported records are read by offset in client programs.
TEST(RecordLayout, SizesOfExportedRecords) {
    EXPECT_EQ(sizeof(MarketDataRecord), 470u);
    EXPECT_EQ(sizeof(OrderBookLevel), 24u);
    EXPECT_EQ(sizeof(TickData), 102u);
    EXPECT_EQ(sizeof(KlineData), 64u);
    // 446 is where the fifth level begins; its 24 bytes end at 470, the size of the whole record.
    EXPECT_EQ(offsetof(MarketDataRecord, OrderBook) + 4 * sizeof(OrderBookLevel), 446u);
}

TEST(PeriodTable, LookupByKeyOrName) {
    struct Case {
        const char* identifier;
        const char* expectedKey;  // nullptr: no row
    } cases[] = {
        {"sec5", "sec5"}, {"KLineS5", "sec5"}, {"min5", "min5"}, {"KLineM5", "min5"},
        {"Day", "Day"},   {"KLineD1", "Day"},  {"day", nullptr}, {" min1", nullptr},
    };
    for (const Case& c : cases) {
        const KlinePeriodConfig* row = FindKlinePeriod(c.identifier);
        if (c.expectedKey == nullptr) {
            EXPECT_EQ(row, nullptr) << c.identifier;
        } else {
            ASSERT_NE(row, nullptr) << c.identifier;
            EXPECT_EQ(row->key, c.expectedKey);
        }
    }
    EXPECT_EQ(FindKlinePeriod("Day")->seconds, 60);
    // The lookup by name alone does not accept a key.
    EXPECT_EQ(FindKlinePeriodByName("min1"), nullptr);
}
