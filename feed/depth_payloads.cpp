/*
 * Converts one vendor depth update into either a fixed-layout record or a single line of
 * tab-separated text. The two makers are independent: they only read the source, keep nothing
 * between calls and may run in any order. The record path clears the caller's memory first, then
 * sends texts, milliseconds and open interest through small helpers that deal with values the
 * record cannot hold, and copies the rest unchanged. The text path skips those limits and streams
 * the values in a fixed column order.
 */
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

#include "custom_md_spi.h"
#include "vendor_text.h"

namespace {

// Copies a vendor text into a record field of the same width; a text without its terminator inside the
// field cannot be copied and leaves the field empty.
template <size_t N>
void CopyText(char (&destination)[N], const char* source) {
    // The search stops after N bytes, so an unterminated field is never read past its end. N comes
    // from the destination alone; the source is a plain pointer, so the compiler does not check
    // that the widths match.
    const void* end = std::memchr(source, '\0', N);
    if (end == nullptr) return;
    // The added 1 takes the terminator along: "IF" copies 3 bytes. Whatever follows in the
    // destination stays as it was.
    std::memcpy(destination, source, static_cast<const char*>(end) - source + 1);
}

// Truncation toward zero; values without a 64-bit form give the smallest 64-bit value.
int64_t ToInt64(double value) {
    // The limit is 2^63, one above the largest int64_t; casting a value outside the range is
    // undefined. NaN needs its own test because every comparison with it is false. Exactly -2^63
    // is caught too and still gets its right value.
    if (std::isnan(value) || std::fabs(value) >= 9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// Keeps the value within 0 to 999: -5 gives 0 and 1000 gives 999. The text, XML and JSON forms
// carry the number as received.
int32_t ClampMillisec(int32_t value) {
    return value < 0 ? 0 : (value > 999 ? 999 : value);
}

}  // namespace

void FillMarketDataRecord(const CThostFtdcDepthMarketDataField* source, MarketDataRecord* destination) {
    // With either pointer null the destination is left untouched, not cleared.
    if (source == nullptr || destination == nullptr) return;
    // Must come before the copies: CopyText writes nothing for an unterminated text, and only this
    // clearing makes such a field empty. It also zeroes any padding in the record.
    std::memset(destination, 0, sizeof(MarketDataRecord));
    CopyText(destination->InstrumentID, source->InstrumentID);
    CopyText(destination->ExchangeInstID, source->ExchangeInstID);
    CopyText(destination->ExchangeID, source->ExchangeID);
    CopyText(destination->TradingDay, source->TradingDay);
    CopyText(destination->ActionDay, source->ActionDay);
    CopyText(destination->UpdateTime, source->UpdateTime);
    destination->UpdateMillisec = ClampMillisec(source->UpdateMillisec);
    destination->LastPrice = source->LastPrice;
    destination->AveragePrice = source->AveragePrice;
    destination->PreClosePrice = source->PreClosePrice;
    destination->OpenPrice = source->OpenPrice;
    destination->HighestPrice = source->HighestPrice;
    destination->LowestPrice = source->LowestPrice;
    destination->ClosePrice = source->ClosePrice;
    destination->Volume = source->Volume;
    destination->Turnover = source->Turnover;
    // The source holds open interest as a double and the record as an integer, so a fraction is
    // dropped: 1234.9 becomes 1234.
    destination->OpenInterest = ToInt64(source->OpenInterest);
    destination->PreOpenInterest = ToInt64(source->PreOpenInterest);
    destination->PreSettlementPrice = source->PreSettlementPrice;
    destination->SettlementPrice = source->SettlementPrice;
    destination->UpperLimitPrice = source->UpperLimitPrice;
    destination->LowerLimitPrice = source->LowerLimitPrice;
    destination->PreDelta = source->PreDelta;
    destination->CurrDelta = source->CurrDelta;
    destination->BandingUpperPrice = source->BandingUpperPrice;
    destination->BandingLowerPrice = source->BandingLowerPrice;
    // The numbered source fields are lined up by index so that one loop can fill the book; index 0
    // is level 1.
    const double bidPrices[5] = {source->BidPrice1, source->BidPrice2, source->BidPrice3, source->BidPrice4,
                                 source->BidPrice5};
    const int bidVolumes[5] = {source->BidVolume1, source->BidVolume2, source->BidVolume3, source->BidVolume4,
                               source->BidVolume5};
    const double askPrices[5] = {source->AskPrice1, source->AskPrice2, source->AskPrice3, source->AskPrice4,
                                 source->AskPrice5};
    const int askVolumes[5] = {source->AskVolume1, source->AskVolume2, source->AskVolume3, source->AskVolume4,
                               source->AskVolume5};
    for (int level = 0; level < 5; ++level) {
        destination->OrderBook[level].BidPrice = bidPrices[level];
        destination->OrderBook[level].BidVolume = bidVolumes[level];
        destination->OrderBook[level].AskPrice = askPrices[level];
        destination->OrderBook[level].AskVolume = askVolumes[level];
    }
}

std::string DepthDataToText(const CThostFtdcDepthMarketDataField* source) {
    if (source == nullptr) return std::string();
    // The classic locale, whatever the host program set: a point and no digit grouping.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    // With fixed, the precision of 4 counts decimals: 3512.25 prints as 3512.2500. Without it, 4
    // would count significant digits and give 3512. Integers are not affected.
    text << std::fixed;
    text.precision(4);
    const char tab = '\t';
    // Readers find values by position, so the order is part of the format: 28 columns, no tab or
    // newline at the end. reserve1 comes first and InstrumentID is column 25; UpdateTime appears
    // twice, as columns 3 and 22. Only level 1 of the book is written, and CurrDelta is not.
    text << FieldText(source->reserve1) << tab << FieldText(source->TradingDay) << tab
         << FieldText(source->UpdateTime) << tab << source->LastPrice << tab << source->AveragePrice << tab
         << source->BidPrice1 << tab << source->BidVolume1 << tab << source->AskPrice1 << tab
         << source->AskVolume1 << tab << source->PreSettlementPrice << tab << source->OpenPrice << tab
         << source->PreClosePrice << tab << source->HighestPrice << tab << source->LowestPrice << tab
         << source->Volume << tab << source->Turnover << tab << source->OpenInterest << tab
         << source->SettlementPrice << tab << source->UpperLimitPrice << tab << source->LowerLimitPrice << tab
         << source->PreDelta << tab << FieldText(source->UpdateTime) << tab << source->UpdateMillisec << tab
         << FieldText(source->ActionDay) << tab << FieldText(source->InstrumentID) << tab
         << FieldText(source->ExchangeInstID) << tab << source->BandingUpperPrice << tab
         << source->BandingLowerPrice;
    return text.str();
}
