#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kline_manager.h"
#include "vendor_text.h"
#include "local_time.h"
#include "store_settings.h"

namespace {

// Reads the field at [pos, pos + len) of a text the way strtol reads base 10; the field is cut short where
// the text ends. False when it holds no number or the number does not fit 32 bits.
bool ReadField(const std::string& text, size_t pos, size_t len, int32_t* value) {
    if (pos >= text.size()) return false;
    if (platform::ReadDigitField(text, pos, len, value)) return true;
    std::string field = text.substr(pos, len);
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

// Open interest as a whole unsigned number; values the type cannot hold (negative, NaN, too large) are
// clamped, since converting them is undefined.
uint64_t WholeOpenInterest(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

// A change of open interest cut toward zero to 32 bits, clamped where it does not fit.
int32_t WholeChange(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The bar's change of open interest grown by one update's, held at the 32-bit limits instead of overflowing.
int32_t SaturatedSum(int32_t sum, int32_t change) {
    const int64_t total = static_cast<int64_t>(sum) + change;
    if (total > INT32_MAX) return INT32_MAX;
    if (total < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(total);
}

int32_t KlineMessageCode(int32_t seconds) {
    switch (seconds) {
        case 5:
            return MSG_KLINE_S5;
        case 60:
            return MSG_KLINE_M1;
        case 300:
            return MSG_KLINE_M5;
        default:
            return 0;
    }
}

// The start of the bar of the given length that holds the time: whole seconds cut toward zero, less their
// remainder (which keeps the sign of the seconds).
KlineTimePoint AlignedStart(KlineTimePoint now, int32_t periodSeconds) {
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    int64_t start = seconds - seconds % periodSeconds;
    return KlineTimePoint(std::chrono::milliseconds(start * 1000));
}

void OpenBar(KlineBarState& state, KlineTimePoint start, const CThostFtdcDepthMarketDataField& md,
             int32_t tc) {
    state.valid = true;
    state.startTime = start;
    state.open = state.high = state.low = state.close = md.LastPrice;
    state.baseVolume = static_cast<int64_t>(md.Volume);
    state.volume = 0;
    state.baseTurnover = md.Turnover;
    state.turnover = 0;
    state.lastOpenInterest = WholeOpenInterest(md.OpenInterest);
    state.pc = 0;
    state.tc = tc;
}

std::optional<KlineTimePoint> TickTimePoint(const std::string& day, const std::string& time,
                                            int32_t milliseconds) {
    int32_t year, month, dayOfMonth, hour, minute, second;
    if (!ReadField(day, 0, 4, &year) || !ReadField(day, 4, 2, &month) || !ReadField(day, 6, 2, &dayOfMonth) ||
        !ReadField(time, 0, 2, &hour) || !ReadField(time, 3, 2, &minute) || !ReadField(time, 6, 2, &second)) {
        return std::nullopt;
    }
    const int64_t seconds = platform::LocalSecondsOf(year, month, dayOfMonth, hour, minute, second);
    return KlineTimePoint(std::chrono::milliseconds(seconds * 1000 + milliseconds));
}

}  // namespace

std::optional<KlineTimePoint> KlineManager::MakeTickTimePoint(const char* tradingDay, const char* updateTime,
                                                              int32_t milliseconds) {
    if (tradingDay == nullptr || updateTime == nullptr) return std::nullopt;
    return TickTimePoint(tradingDay, updateTime, milliseconds);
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

void KlineManager::UpdateRealtimeKlines(const CThostFtdcDepthMarketDataField* md, const UpdateSeconds* time) {
    static_assert(sizeof(g_klinePeriods) / sizeof(g_klinePeriods[0]) == kLiveRows, "one live bar per row");
    if (md == nullptr) return;
    try {
        const UpdateSeconds read =
            time != nullptr ? *time : ReadUpdateSeconds(md->TradingDay, md->UpdateTime);
        std::optional<KlineTimePoint> now;
        if (read.plain) {
            now = KlineTimePoint(std::chrono::milliseconds(read.seconds * 1000 + md->UpdateMillisec));
        } else {
            // The texts end at their first NUL, as the C strings that MakeTickTimePoint reads do.
            now = TickTimePoint(FieldText(md->TradingDay), FieldText(md->UpdateTime), md->UpdateMillisec);
        }
        if (!now) return;
        std::string& instrumentId = liveInstrument_;
        std::string& tradingDay = liveDay_;
        instrumentId.assign(md->InstrumentID, strnlen(md->InstrumentID, sizeof md->InstrumentID));
        tradingDay.assign(md->TradingDay, strnlen(md->TradingDay, sizeof md->TradingDay));

        // The instrument's bars are found once through their instrument; their keys are built only to add
        // them. A map changed from outside since the last update is looked up again.
        if (barStates.size() != liveBarsSeen_) liveBars_.clear();
        KlineBarState** bars = liveBars_[instrumentId].states;
        for (size_t rowIndex = 0; rowIndex < kLiveRows; ++rowIndex) {
            const KlinePeriodConfig& row = g_klinePeriods[rowIndex];
            if (bars[rowIndex] == nullptr) {
                std::string& key = liveKey_;
                key.assign(instrumentId);
                key += '_';
                key += row.name;
                auto found = barStates.find(key);
                if (found == barStates.end()) {
                    KlineBarState& added = barStates[key];
                    liveBarsSeen_ = barStates.size();
                    bars[rowIndex] = &added;
                    OpenBar(added, AlignedStart(*now, row.seconds), *md, 0);
                    continue;
                }
                bars[rowIndex] = &found->second;
            }
            KlineBarState& state = *bars[rowIndex];
            if (*now >= state.startTime + std::chrono::seconds(row.seconds)) {
                const KlineData kline = BarStateToKline(state.startTime, state);
                ClientCallback callback = CopyRecipient();
                if (callback != nullptr) {
                    char instrument[81] = {};
                    std::strncpy(instrument, instrumentId.c_str(), sizeof(instrument) - 1);
                    // The client owns the copy and gives it back with ReleaseRecord.
                    KlineData* copy = new (std::nothrow) KlineData(kline);
                    if (copy != nullptr) {
                        callback(KlineMessageCode(row.seconds), 0, reinterpret_cast<TessalyValue>(instrument),
                                 reinterpret_cast<TessalyValue>(copy));
                    }
                }
                switch (g_klineStorageMode.load(std::memory_order_relaxed)) {
                    case StorageBinary:
                        AppendKlineBinary(row.name, instrumentId, tradingDay, kline);
                        break;
                    case StorageXML:
                        AppendKlineXml(row.name, instrumentId, tradingDay, kline, row);
                        break;
                    case StorageJSON:
                        AppendKlineJson(row.name, instrumentId, tradingDay, kline, row);
                        break;
                    default:
                        break;
                }
                OpenBar(state, AlignedStart(*now, row.seconds), *md, 1);
                continue;
            }
            state.close = md->LastPrice;
            if (md->LastPrice > state.high) state.high = md->LastPrice;
            if (md->LastPrice < state.low) state.low = md->LastPrice;
            state.volume = static_cast<int64_t>(md->Volume) - state.baseVolume;
            state.turnover = md->Turnover - state.baseTurnover;
            state.pc = SaturatedSum(
                state.pc, WholeChange(md->OpenInterest - static_cast<double>(state.lastOpenInterest)));
            state.lastOpenInterest = WholeOpenInterest(md->OpenInterest);
            state.tc += 1;
        }
    } catch (...) {
        // Runs on the vendor's thread: nothing may escape.
    }
}

void KlineManager::FlushPendingKlines() {
    try {
        std::lock_guard<std::mutex> hold(fileMutex);
        for (const auto& entry : barStates) {
            if (!entry.second.valid) continue;
            const std::string& key = entry.first;
            size_t split = key.rfind('_');
            if (split == std::string::npos) continue;
            const std::string instrumentId = key.substr(0, split);
            const std::string periodName = key.substr(split + 1);
            if (FindKlinePeriodByName(periodName) == nullptr) continue;
            const KlineData kline = BarStateToKline(entry.second.startTime, entry.second);
            auto flushed = flushedBars.find(key);
            if (flushed != flushedBars.end() && std::memcmp(&flushed->second, &kline, sizeof kline) == 0)
                continue;
            if (AppendKlineBinaryLocked(periodName, instrumentId, "", kline)) flushedBars[key] = kline;
        }
        for (auto& stream : fileStreams) {
            if (stream.second.is_open()) stream.second.flush();
        }
    } catch (...) {
        // Runs in the disconnect event and in the handler's destructor.
    }
}

void KlineManager::CloseKlineStreams() {
    try {
        std::lock_guard<std::mutex> hold(fileMutex);
        for (auto& stream : fileStreams) {
            if (stream.second.is_open()) stream.second.close();
        }
        fileStreams.clear();
    } catch (...) {
    }
}
