/*
 * Checks the two other forms of a depth update: the fixed-layout MarketDataRecord filled by
 * FillMarketDataRecord and the tab-separated line returned by DepthDataToText. ReadAt fetches
 * values by byte offset, which pins the layout itself and not just the member names, and SplitTabs
 * cuts the line so that columns can be counted and compared. The forms treat odd input
 * differently: the record limits milliseconds, cuts open interest to a whole number and empties an
 * unterminated time, while the text prints the numbers as received and the unterminated time in
 * full.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custom_md_spi.h"

namespace {

// The volumes of levels 2 to 5 run from 12 to 19, one value per field, so a volume read from the
// wrong level shows. Fields not set here, such as SettlementPrice and the prices of those levels,
// stay zero, which the text test expects as "0.0000".
CThostFtdcDepthMarketDataField SampleDepth() {
    CThostFtdcDepthMarketDataField depth;
    std::memset(&depth, 0, sizeof depth);
    std::strcpy(depth.TradingDay, "20250103");
    std::strcpy(depth.reserve1, "rb2505");
    std::strcpy(depth.ExchangeID, "SHFE");
    std::strcpy(depth.InstrumentID, "rb2505");
    std::strcpy(depth.ExchangeInstID, "rb2505");
    std::strcpy(depth.ActionDay, "20250103");
    std::strcpy(depth.UpdateTime, "09:30:15");
    depth.UpdateMillisec = 500;
    depth.LastPrice = 3512;
    depth.AveragePrice = 3510.5;
    depth.PreClosePrice = 3500;
    depth.OpenPrice = 3505;
    depth.HighestPrice = 3520;
    depth.LowestPrice = 3498;
    depth.ClosePrice = 0;
    depth.Volume = 1200;
    depth.Turnover = 42126000.0;
    depth.OpenInterest = 12345.9;
    depth.PreOpenInterest = 12000;
    depth.PreSettlementPrice = 3501;
    depth.UpperLimitPrice = 3800;
    depth.LowerLimitPrice = 3200;
    depth.BidPrice1 = 3511;
    depth.BidVolume1 = 11;
    depth.AskPrice1 = 3513;
    depth.AskVolume1 = 7;
    depth.BidVolume2 = 12;
    depth.AskVolume2 = 13;
    depth.BidVolume3 = 14;
    depth.AskVolume3 = 15;
    depth.BidVolume4 = 16;
    depth.AskVolume4 = 17;
    depth.BidVolume5 = 18;
    depth.AskVolume5 = 19;
    depth.BandingUpperPrice = 3700;
    depth.BandingLowerPrice = 3300;
    return depth;
}

// Copies the bytes because offsets such as 202 or 270 are not multiples of 8, and reading a double
// or int64_t through a cast pointer there would be misaligned. The caller must keep offset plus
// the size of T inside the record.
template <typename T>
T ReadAt(const MarketDataRecord& record, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof value);
    return value;
}

std::vector<std::string> SplitTabs(const std::string& text) {
    // Starting with one empty field makes n tabs give n + 1 fields and keeps empty columns:
    // "a\t\tb" gives "a", "" and "b", and an empty text gives one empty field.
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == '\t') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

// The null check has to come before the record is cleared, or the 0xAB pattern would be gone.
TEST(FillMarketDataRecord, NullSourceLeavesDestinationUntouched) {
    MarketDataRecord record;
    std::memset(&record, 0xAB, sizeof record);
    FillMarketDataRecord(nullptr, &record);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) ASSERT_EQ(bytes[i], 0xAB) << i;
}

// The offsets are packed: the time at 189 takes 9 bytes, the milliseconds follow at 198 and the
// last price at 202 with no padding. Inserting, resizing or reordering a member shifts everything
// after it and fails here.
TEST(FillMarketDataRecord, FieldsLandAtTheirOffsets) {
    CThostFtdcDepthMarketDataField depth = SampleDepth();
    MarketDataRecord record;
    std::memset(&record, 0xAB, sizeof record);
    FillMarketDataRecord(&depth, &record);
    EXPECT_STREQ(record.InstrumentID, "rb2505");
    EXPECT_STREQ(reinterpret_cast<const char*>(&record) + 162, "SHFE");
    EXPECT_STREQ(reinterpret_cast<const char*>(&record) + 189, "09:30:15");
    EXPECT_EQ(ReadAt<int32_t>(record, 198), 500);
    EXPECT_EQ(ReadAt<double>(record, 202), 3512.0);
    EXPECT_EQ(ReadAt<int32_t>(record, 258), 1200);
    EXPECT_EQ(ReadAt<int64_t>(record, 270), 12345);  // truncated toward zero
    EXPECT_EQ(ReadAt<int64_t>(record, 278), 12000);
    EXPECT_EQ(ReadAt<double>(record, 342), 3300.0);
    EXPECT_EQ(ReadAt<double>(record, 350), 3511.0);
    EXPECT_EQ(ReadAt<int32_t>(record, 358), 11);
    EXPECT_EQ(ReadAt<int32_t>(record, 370), 7);  // level-1 ask volume
    // A level takes 24 bytes, two 8-byte prices and two 4-byte volumes, so each list advances by
    // 24. Index 0 is level 2; index 3 is level 5, whose volumes are 12 + 6 = 18 and 13 + 6 = 19.
    const size_t bidVolumeOffsets[] = {382, 406, 430, 454};
    const size_t askVolumeOffsets[] = {394, 418, 442, 466};
    for (int level = 0; level < 4; ++level) {
        EXPECT_EQ(ReadAt<int32_t>(record, bidVolumeOffsets[level]), 12 + 2 * level) << level;
        EXPECT_EQ(ReadAt<int32_t>(record, askVolumeOffsets[level]), 13 + 2 * level) << level;
    }
    // The bytes after a text's terminator are zero: the record was cleared first.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&record)[80], 0);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&record)[469], 0);  // high byte of the last ask volume
}

// Milliseconds are held to 0..999 and open interest is truncated toward zero, so -2.7 gives -2.
// NaN and values outside int64_t give INT64_MIN; a bare cast of those would be undefined. The last
// two rows sit on the edge: 9223372036854775808.0 is 2^63, one past the maximum, and
// 9223372036854774784.0 is the largest double below it.
TEST(FillMarketDataRecord, MillisecondsAndOpenInterestLimits) {
    struct Case {
        int millisec;
        int32_t expectedMillisec;
        double openInterest;
        int64_t expectedOpenInterest;
    } cases[] = {
        {-5, 0, -2.7, -2},
        {1500, 999, 12345.9, 12345},
        {999, 999, std::nan(""), INT64_MIN},
        {0, 0, DBL_MAX, INT64_MIN},
        {1, 1, -DBL_MAX, INT64_MIN},
        {2, 2, 9223372036854775808.0, INT64_MIN},
        {3, 3, 9223372036854774784.0, 9223372036854774784LL},
    };
    for (const Case& c : cases) {
        CThostFtdcDepthMarketDataField depth = SampleDepth();
        depth.UpdateMillisec = c.millisec;
        depth.OpenInterest = c.openInterest;
        MarketDataRecord record;
        FillMarketDataRecord(&depth, &record);
        // The braces copy the member first, since EXPECT_EQ takes references and this member lies
        // at an unaligned offset.
        EXPECT_EQ(int32_t{record.UpdateMillisec}, c.expectedMillisec) << c.millisec;
        EXPECT_EQ(int64_t{record.OpenInterest}, c.expectedOpenInterest) << c.openInterest;
    }
}

TEST(FillMarketDataRecord, FullWidthAndUnterminatedTexts) {
    CThostFtdcDepthMarketDataField depth = SampleDepth();
    // 80 characters and a terminator fill the 81-byte field exactly and must arrive uncut.
    std::memset(depth.InstrumentID, 'x', 80);
    depth.InstrumentID[80] = '\0';
    std::memset(depth.UpdateTime, '9', sizeof depth.UpdateTime);  // no terminator inside the field
    MarketDataRecord record;
    FillMarketDataRecord(&depth, &record);
    EXPECT_EQ(std::string(record.InstrumentID), std::string(80, 'x'));
    // A time without a terminator gives an empty text, not its first eight characters.
    EXPECT_STREQ(record.UpdateTime, "");
    EXPECT_STREQ(record.TradingDay, "20250103");  // the neighbours are filled as usual
    EXPECT_STREQ(record.ActionDay, "20250103");
}

// A null source gives no columns at all, unlike an all-zero record, which still gives 28.
TEST(DepthDataToText, NullSourceGivesEmptyText) {
    EXPECT_EQ(DepthDataToText(nullptr), "");
}

// Doubles print with four decimals and integers bare. Open interest keeps its fraction and 1500
// milliseconds is not limited, unlike in the record. The update time fills two columns, 2 and 21.
TEST(DepthDataToText, ColumnsInOrder) {
    CThostFtdcDepthMarketDataField depth = SampleDepth();
    depth.UpdateMillisec = 1500;
    std::vector<std::string> fields = SplitTabs(DepthDataToText(&depth));
    ASSERT_EQ(fields.size(), 28u);
    const std::vector<std::string> expected = {
        "rb2505",    "20250103",  "09:30:15",  "3512.0000",     "3510.5000",  "3511.0000",
        "11",        "3513.0000", "7",         "3501.0000",     "3505.0000",  "3500.0000",
        "3520.0000", "3498.0000", "1200",      "42126000.0000", "12345.9000", "0.0000",
        "3800.0000", "3200.0000", "0.0000",    "09:30:15",      "1500",       "20250103",
        "rb2505",    "rb2505",    "3700.0000", "3300.0000"};
    EXPECT_EQ(fields, expected);
}

TEST(DepthDataToText, EmptyRecordStillHas28Fields) {
    CThostFtdcDepthMarketDataField depth;
    std::memset(&depth, 0, sizeof depth);
    depth.UpdateMillisec = -5;
    std::string text = DepthDataToText(&depth);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '\t');  // empty reserve1
    std::vector<std::string> fields = SplitTabs(text);
    EXPECT_EQ(fields.size(), 28u);
    EXPECT_EQ(fields[22], "-5");
    // The line carries no line end of its own.
    EXPECT_NE(text.back(), '\n');
}

// A text filled to its last byte gives all of its own bytes and none of the next field's.
TEST(DepthDataToText, UnterminatedTextsStopAtTheirFieldWidth) {
    CThostFtdcDepthMarketDataField depth = SampleDepth();
    std::memset(depth.reserve1, 'r', sizeof depth.reserve1);          // followed by ExchangeID
    std::memset(depth.InstrumentID, 'x', sizeof depth.InstrumentID);  // followed by ExchangeInstID
    std::memset(depth.UpdateTime, '9', sizeof depth.UpdateTime);  // followed by padding and UpdateMillisec
    std::vector<std::string> fields = SplitTabs(DepthDataToText(&depth));
    ASSERT_EQ(fields.size(), 28u);
    // The expected lengths 31, 9 and 81 are the full widths of the fields, one more than a
    // terminated text could have.
    EXPECT_EQ(fields[0], std::string(31, 'r'));
    EXPECT_EQ(fields[2], std::string(9, '9'));
    EXPECT_EQ(fields[21], std::string(9, '9'));
    EXPECT_EQ(fields[24], std::string(81, 'x'));
    EXPECT_EQ(fields[25], "rb2505");
}

TEST(DepthDataToText, LargestDoubleInFixedNotation) {
    CThostFtdcDepthMarketDataField depth = SampleDepth();
    depth.LastPrice = DBL_MAX;
    depth.AveragePrice = 0.5;
    std::vector<std::string> fields = SplitTabs(DepthDataToText(&depth));
    ASSERT_EQ(fields.size(), 28u);
    const std::string& largest = fields[3];
    // DBL_MAX has 309 digits before the point, and ".0000" adds 5, so the column is 314 characters
    // wide. Space sized for ordinary prices would not hold it.
    ASSERT_EQ(largest.size(), 309u + 5u);
    EXPECT_EQ(largest.substr(0, 6), "179769");
    EXPECT_EQ(largest.substr(309), ".0000");
    EXPECT_EQ(largest.find('e'), std::string::npos);
    EXPECT_EQ(fields[4], "0.5000");
}
