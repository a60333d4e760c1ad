#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kline_manager.h"

namespace {

// Reads the field at [pos, pos + len) of a text the way strtol reads base 10; the field is cut short where
// the text ends. False when it holds no number or the number does not fit 32 bits.
bool ReadField(const char* text, size_t pos, size_t len, int* value) {
    size_t textLen = std::strlen(text);
    if (pos >= textLen) return false;
    std::string field(text + pos, std::min(len, textLen - pos));
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    *value = static_cast<int>(parsed);
    return true;
}

}  // namespace

std::optional<KlineTimePoint> KlineManager::MakeTickTimePoint(const char* tradingDay, const char* updateTime,
                                                              int32_t milliseconds) {
    if (tradingDay == nullptr || updateTime == nullptr) return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!ReadField(tradingDay, 0, 4, &year) || !ReadField(tradingDay, 4, 2, &month) ||
        !ReadField(tradingDay, 6, 2, &day) || !ReadField(updateTime, 0, 2, &hour) ||
        !ReadField(updateTime, 3, 2, &minute) || !ReadField(updateTime, 6, 2, &second)) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = 0;
    int64_t seconds = static_cast<int64_t>(std::mktime(&local));
    return KlineTimePoint(std::chrono::milliseconds(seconds * 1000 + milliseconds));
}

std::string KlineManager::MakeBarKey(const std::string& instrumentId, const std::string& periodName) {
    return instrumentId + "_" + periodName;
}

KlineData KlineManager::BarStateToKline(KlineTimePoint time, const KlineBarState& state) {
    KlineData kline{};
    kline.t = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
    kline.o = state.open;
    kline.h = state.high;
    kline.l = state.low;
    kline.c = state.close;
    kline.v = static_cast<uint64_t>(state.volume);
    kline.to = state.turnover;
    kline.pc = state.pc;
    kline.tc = state.tc;
    return kline;
}

// Placeholders until the live K-lines land.
void KlineManager::UpdateRealtimeKlines(const CThostFtdcDepthMarketDataField* md) { (void)md; }

void KlineManager::FlushPendingKlines() {}

void KlineManager::CloseKlineStreams() {}
