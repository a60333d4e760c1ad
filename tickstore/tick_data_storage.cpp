#include "tick_data_storage.h"
#include "vendor_text.h"
#include "paths.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "local_time.h"
#include "platform.h"
#include "store_settings.h"

std::atomic<TickDataStorage::Clock> TickDataStorage::clock_{nullptr};
// While this is null, writeBinaryData uses platform::ForceFileToDisk.
std::atomic<TickDataStorage::ForceToDisk> TickDataStorage::forceToDisk_{nullptr};

namespace {

// Reads one piece the way the standard text-to-int conversion does: leading white space and a sign are
// accepted, reading stops at the first non-digit, and a piece without digits is an error.
bool ReadNumber(const std::string& text, size_t offset, size_t length, int* value) {
    int32_t digits = 0;
    if (platform::ReadDigitField(text, offset, length, &digits)) {
        *value = digits;
        return true;
    }
    // The copy ends the text where the piece ends: run directly on "20250102", strtol would read
    // 20250102 as the year instead of 2025.
    std::string piece = text.substr(offset, length);
    const char* begin = piece.c_str();
    char* end = nullptr;
    long number = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    *value = static_cast<int>(number);
    return true;
}

// Open interest arrives as a double; out-of-range values must not reach an undefined conversion.
uint64_t TruncateOpenInterest(double value) {
    if (!(value > 0.0)) return 0;  // also NaN
    // The bound is 2^64, the first double too large for the type. The largest uint64_t has no
    // exact double, so the comparison uses 2^64 and includes equality.
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// The mode a cached tick is written in by flushAll: its own file mode, binary for any other.
int32_t FinalWriteMode(int32_t cachedMode) {
    return cachedMode == StorageXML || cachedMode == StorageJSON ? cachedMode : StorageBinary;
}

}  // namespace

int64_t parseTime(const std::string& tradingDay, const std::string& updateTime) {
    // These lengths keep each offset below inside its text. Positions 2 and 5 of the time are
    // skipped unchecked, so "09:30:15" gives 9, 30 and 15 whatever the separators are.
    if (tradingDay.size() != 8 || updateTime.size() < 8) return 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadNumber(tradingDay, 0, 4, &year) || !ReadNumber(tradingDay, 4, 2, &month) ||
        !ReadNumber(tradingDay, 6, 2, &day) || !ReadNumber(updateTime, 0, 2, &hour) ||
        !ReadNumber(updateTime, 3, 2, &minute) || !ReadNumber(updateTime, 6, 2, &second)) {
        return 0;
    }
    return platform::LocalSecondsOf(year, month, day, hour, minute, second);
}

bool SplitInstrumentAndDay(const std::string& joined, std::string* instrumentID, std::string* tradingDay) {
    const size_t underscore = joined.rfind('_');
    if (underscore == std::string::npos) return false;
    instrumentID->assign(joined, 0, underscore);
    tradingDay->assign(joined, underscore + 1, std::string::npos);
    return true;
}

TickDataStorage::TickDataStorage() = default;

TickDataStorage::~TickDataStorage() {
    // flushAll catches what its passes throw, so no exception leaves the destructor from there.
    flushAll();
}

void TickDataStorage::setClock(Clock clock) {
    clock_.store(clock);
}

std::chrono::system_clock::time_point TickDataStorage::now() {
    // One load serves both the test and the call, so a setClock(nullptr) in between cannot lead to
    // a call through null.
    Clock clock = clock_.load();
    return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

void TickDataStorage::setForceToDisk(ForceToDisk force) {
    forceToDisk_.store(force);
}

namespace {

// Every field of a tick but its volume since the tick before.
TickData TickFields(const CThostFtdcDepthMarketDataField& depth, const UpdateSeconds* time) {
    TickData tick;
    std::memset(&tick, 0, sizeof tick);
    const UpdateSeconds read =
        time != nullptr ? *time : ReadUpdateSeconds(depth.TradingDay, depth.UpdateTime);
    tick.t = read.plain ? read.seconds : parseTime(FieldText(depth.TradingDay), FieldText(depth.UpdateTime));
    tick.ms = static_cast<uint16_t>(depth.UpdateMillisec);
    tick.lp = depth.LastPrice;
    tick.op = depth.OpenPrice;
    tick.hp = depth.HighestPrice;
    tick.lop = depth.LowestPrice;
    tick.ap = depth.AveragePrice;
    tick.oi = TruncateOpenInterest(depth.OpenInterest);
    tick.tv = static_cast<uint64_t>(static_cast<int64_t>(depth.Volume));
    tick.tt = depth.Turnover;
    tick.bp1 = depth.BidPrice1;
    tick.bv1 = depth.BidVolume1;
    tick.ap1 = depth.AskPrice1;
    tick.av1 = depth.AskVolume1;
    return tick;
}

// The first tick of an instrument (`last` null) and a falling cumulative volume (a new session) count no
// volume; the current one becomes the last.
void CountVolume(TickData& tick, int64_t current, int64_t* last) {
    const int64_t difference = last != nullptr ? current - *last : 0;
    tick.v = difference > 0 ? static_cast<uint32_t>(difference) : 0;
    if (last != nullptr) *last = current;
}

}  // namespace

TickData TickDataStorage::convertToTickData(const CThostFtdcDepthMarketDataField& depth,
                                            const UpdateSeconds* time) {
    TickData tick = TickFields(depth, time);
    const int64_t current = depth.Volume;
    const std::string_view instrument(depth.InstrumentID,
                                      strnlen(depth.InstrumentID, sizeof depth.InstrumentID));
    bool added = false;
    int64_t& last = lastVolumeOf(instrument, current, &added);
    CountVolume(tick, current, added ? nullptr : &last);
    return tick;
}

int64_t& TickDataStorage::lastVolumeOf(std::string_view instrument, int64_t current, bool* added) {
    auto last = lastVolumes.find(instrument);
    *added = last == lastVolumes.end();
    if (*added) {
        last = lastVolumes.emplace(std::string(instrument), current).first;
        // Added in step with the update path's pointers, which stay valid.
        if (liveVolumes_ + 1 == lastVolumes.size()) liveVolumes_ = lastVolumes.size();
    }
    return last->second;
}

bool TickDataStorage::fileExists(const std::string& path) {
    return std::filesystem::exists(platform::FsPath(path));
}

void TickDataStorage::logMessage(const char* text) {
    if (text == nullptr) return;
    ClientCallback callback = g_clientCallback.load();
    if (callback != nullptr) {
        // The recipient gets the caller's pointer, often into a temporary string, so the text must
        // be copied if it is needed after the callback returns.
        callback(MSG_LOG_TEXT, 1, reinterpret_cast<TessalyValue>(text), 0);
        return;
    }
    std::string line = "API消息: ";
    line += text;
    line += "\n";
    platform::DebugOutput(line.c_str());
}

void TickDataStorage::processDepthMarketData(const CThostFtdcDepthMarketDataField* depth,
                                             const UpdateSeconds* time) {
    if (depth == nullptr) {
        logMessage("错误：无效的行情数据指针");
        return;
    }
    try {
        // The instrument's entries are found through one lookup of its name; convertToTickData searches
        // lastVolumes instead.
        const size_t nameLength = strnlen(depth->InstrumentID, sizeof depth->InstrumentID);
        LiveInstrument* live = &liveInstrument(depth->InstrumentID, nameLength);
        TickData tick = TickFields(*depth, time);
        const int64_t current = depth->Volume;
        if (live->lastVolume == nullptr) {
            bool added = false;
            live->lastVolume =
                &lastVolumeOf(std::string_view(depth->InstrumentID, nameLength), current, &added);
            CountVolume(tick, current, added ? nullptr : live->lastVolume);
        } else {
            CountVolume(tick, current, live->lastVolume);
        }

        ClientCallback callback = CopyRecipient();
        if (callback != nullptr) {
            char instrument[81] = {0};
            std::memcpy(instrument, depth->InstrumentID, std::min<size_t>(nameLength, 80));
            TickData* copy = new TickData(tick);  // the client releases it
            callback(MSG_TICK_DATA, 0, reinterpret_cast<TessalyValue>(instrument),
                     reinterpret_cast<TessalyValue>(copy));
        }

        int32_t mode = g_tickStorageMode.load();
        if (mode == StorageCallbackOnly) return;
        flushExpiredCaches(mode);
        if (!liveInStep()) live = &liveInstrument(depth->InstrumentID, nameLength);
        const size_t dayLength = strnlen(depth->TradingDay, sizeof depth->TradingDay);
        if (live->entry == nullptr || live->dayLength != dayLength ||
            std::memcmp(live->day, depth->TradingDay, dayLength) != 0) {
            keyBuffer_.assign(depth->InstrumentID, nameLength);
            keyBuffer_ += '_';
            keyBuffer_.append(depth->TradingDay, dayLength);
            auto found = enterKey(keyBuffer_);
            live->key = &found->first;
            live->entry = &found->second;
            std::memcpy(live->day, depth->TradingDay, dayLength);
            live->dayLength = dayLength;
        }
        appendTick(*live->key, *live->entry, tick, mode);
    } catch (const std::exception& error) {
        logMessage((std::string("处理行情数据失败：") + error.what()).c_str());
    }
}

TickDataStorage::LiveInstrument& TickDataStorage::liveInstrument(const char* name, size_t length) {
    // Entries are never taken out of either map; anything done to them from outside shows in their sizes.
    if (!liveInStep()) {
        live_.clear();
        liveVolumes_ = lastVolumes.size();
        liveEntries_ = tickCache.size();
    }
    liveName_.assign(name, length);
    return live_[liveName_];
}

bool TickDataStorage::liveInStep() const {
    return lastVolumes.size() == liveVolumes_ && tickCache.size() == liveEntries_;
}

std::map<std::string, TickCacheEntry>::iterator TickDataStorage::enterKey(const std::string& key) {
    auto found = tickCache.find(key);
    if (found == tickCache.end()) {
        found = tickCache.emplace(key, TickCacheEntry()).first;
        if (liveEntries_ + 1 == tickCache.size()) liveEntries_ = tickCache.size();
        followTradingDay(key);
    }
    return found;
}

void TickDataStorage::processTickData(const TickData* tick, const std::pair<std::string, std::string>* ids,
                                      int32_t mode) {
    if (tick == nullptr || ids == nullptr) {
        logMessage("错误：无效的Tick数据或深度数据");
        return;
    }
    try {
        // Here the tick is cached as given: no callback for it and no volume calculation.
        cacheTick(ids->first + "_" + ids->second, *tick, mode);
    } catch (const std::exception& error) {
        logMessage((std::string("处理Tick数据失败：") + error.what()).c_str());
    }
}

void TickDataStorage::cacheTick(const std::string& key, const TickData& tick, int32_t mode) {
    // Due entries go out before this tick joins, so a tick that finds its own entry due starts the next
    // batch.
    flushExpiredCaches(mode);
    appendTick(key, enterKey(key)->second, tick, mode);
}

void TickDataStorage::appendTick(const std::string& key, TickCacheEntry& entry, const TickData& tick,
                                 int32_t mode) {
    entry.ticks.push_back(tick);
    entry.modes.push_back(mode);
    if (entry.ticks.size() == 1) {
        entry.lastFlushTime = now();
        enterDueOrder(key, entry);
    }
    if (g_cacheFlushInterval.load() == 0) flushCache(key, mode);
}

namespace {

// The trading day of a cache key: the text after its last underscore.
std::string_view KeyDay(const std::string& key) {
    const size_t underscore = key.rfind('_');
    return underscore == std::string::npos ? std::string_view()
                                           : std::string_view(key).substr(underscore + 1);
}

void GiveBackRoom(TickCacheEntry& entry) {
    std::vector<TickData>().swap(entry.ticks);
    std::vector<int32_t>().swap(entry.modes);
}

}  // namespace

bool TickDataStorage::isPastDay(const std::string& key) const {
    return !currentDay_.empty() && KeyDay(key) != currentDay_;
}

void TickDataStorage::followTradingDay(const std::string& key) {
    const std::string_view day = KeyDay(key);
    // Only a later day moves it, so instruments that disagree for a while cannot make it swing.
    if (day <= std::string_view(currentDay_)) return;
    currentDay_.assign(day.data(), day.size());
    for (auto& item : tickCache) {
        if (item.second.ticks.empty() && isPastDay(item.first)) GiveBackRoom(item.second);
    }
}

void TickDataStorage::leaveDueOrder(const std::string& key, const TickCacheEntry& entry) {
    // The element is found by the old lastFlushTime, so this must run before that time changes or
    // the ticks are cleared.
    if (!entry.ticks.empty()) dueOrder_.erase({entry.lastFlushTime, key});
}

void TickDataStorage::enterDueOrder(const std::string& key, const TickCacheEntry& entry) {
    if (!entry.ticks.empty()) dueOrder_.emplace(entry.lastFlushTime, key);
}

void TickDataStorage::flushExpiredCaches(int32_t mode) {
    int32_t interval = g_cacheFlushInterval.load();
    if (interval <= 0) return;
    auto current = now();
    auto threshold = std::chrono::seconds(interval);
    // The due entries are a front part of dueOrder_; they are written in ascending key order.
    std::vector<std::string> due;
    // With an interval of 5 seconds and a clock at 100, entries from 94 and 95 are due and one
    // from 96 ends the loop. Keys are only collected here, because flushCache erases from
    // dueOrder_ and could invalidate the iterator.
    for (auto next = dueOrder_.begin(); next != dueOrder_.end() && current - next->first >= threshold;) {
        auto found = tickCache.find(next->second);
        if (found == tickCache.end() || found->second.ticks.empty() ||
            found->second.lastFlushTime != next->first) {
            next = dueOrder_.erase(next);
            continue;
        }
        due.push_back(next->second);
        ++next;
    }
    if (due.empty()) return;
    std::sort(due.begin(), due.end());
    for (const std::string& key : due) flushCache(key, mode);
}

void TickDataStorage::flushCache(const std::string& key, int32_t mode) {
    // -1 selects all ticks whatever mode they were cached in, so a tick cached as XML goes to the
    // binary file when `mode` is binary.
    flushEntry(key, mode, -1);
}

namespace {

// Takes out of the entry the first `count` of its ticks that were cached in `cachedMode` (of all of them
// when cachedMode < 0), keeping the order of the others.
void DropLeadingTicks(TickCacheEntry& entry, size_t count, int32_t cachedMode, int32_t mode) {
    size_t kept = 0;
    size_t dropped = 0;
    for (size_t i = 0; i < entry.ticks.size(); ++i) {
        const int32_t tickMode = i < entry.modes.size() ? entry.modes[i] : mode;
        if (dropped < count && (cachedMode < 0 || FinalWriteMode(tickMode) == cachedMode)) {
            ++dropped;
            continue;
        }
        entry.ticks[kept] = entry.ticks[i];
        if (kept < entry.modes.size() && i < entry.modes.size()) entry.modes[kept] = tickMode;
        ++kept;
    }
    entry.ticks.resize(kept);
    if (entry.modes.size() > kept) entry.modes.resize(kept);
}

}  // namespace

void TickDataStorage::flushEntry(const std::string& key, int32_t mode, int32_t cachedMode) {
    auto found = tickCache.find(key);
    if (found == tickCache.end() || found->second.ticks.empty()) return;
    TickCacheEntry& entry = found->second;
    std::string instrumentID;
    std::string tradingDay;
    if (!SplitInstrumentAndDay(key, &instrumentID, &tradingDay)) {
        logMessage(("无效的缓存键：" + key).c_str());
        return;
    }
    try {
        // Usually every tick goes: then the entry's own array is written and emptied, keeping its room for
        // the next batch, with no copy.
        bool whole = true;
        for (size_t i = 0; cachedMode >= 0 && whole && i < entry.ticks.size(); ++i) {
            int32_t tickMode = i < entry.modes.size() ? entry.modes[i] : mode;
            whole = FinalWriteMode(tickMode) == cachedMode;
        }
        std::vector<TickData> batch;
        std::vector<TickData> kept;
        std::vector<int32_t> keptModes;
        if (!whole) {
            for (size_t i = 0; i < entry.ticks.size(); ++i) {
                int32_t tickMode = i < entry.modes.size() ? entry.modes[i] : mode;
                if (FinalWriteMode(tickMode) == cachedMode) {
                    batch.push_back(entry.ticks[i]);
                } else {
                    kept.push_back(entry.ticks[i]);
                    keptModes.push_back(tickMode);
                }
            }
            if (batch.empty()) return;
        }
        const std::vector<TickData>& written = whole ? entry.ticks : batch;

        std::string fileName = generateFileName(instrumentID, tradingDay, mode);
        if (!initializeFile(fileName, mode)) throw std::runtime_error("文件初始化失败");
        size_t leading = 0;
        try {
            if (mode == StorageBinary) {
                writeBinaryData(fileName, written);
            } else if (mode == StorageXML || mode == StorageJSON) {
                writeTextData(mode, fileName, written, &leading);
            }
        } catch (const std::exception&) {
            // The leading ticks that went in before the disk filled leave the cache; the rest stay, still
            // due.
            if (leading > 0) DropLeadingTicks(entry, leading, whole ? -1 : cachedMode, mode);
            throw;
        }
        leaveDueOrder(key, entry);
        if (whole && isPastDay(key)) {
            // No more ticks are coming for it: the room of its batches goes, the key stays.
            GiveBackRoom(entry);
        } else if (whole) {
            entry.ticks.clear();
            entry.modes.clear();
        } else {
            entry.ticks.swap(kept);
            entry.modes.swap(keptModes);
        }
        entry.lastFlushTime = now();
        enterDueOrder(key, entry);
    } catch (const std::exception& error) {
        logMessage((std::string("刷新缓存失败：") + error.what()).c_str());
    }
}

void TickDataStorage::flushAndCloseFiles(int32_t mode) {
    // A flush changes entries but adds or removes no key, so the iteration stays valid.
    for (auto& item : tickCache) flushCache(item.first, mode);
    closeFiles(mode);
}

void TickDataStorage::flushAll() {
    try {
        for (int32_t mode : {StorageBinary, StorageXML, StorageJSON}) {
            // Passing the mode twice limits each pass to its own ticks: those whose binary write
            // failed stay cached and do not slip into the XML file in the next pass.
            for (auto& item : tickCache) flushEntry(item.first, mode, mode);
        }
    } catch (...) {
    }
    // Each closing pass runs even when the other failed: every text file of a key seen is closed.
    for (int32_t mode : {StorageXML, StorageJSON}) {
        try {
            closeFiles(mode);
        } catch (...) {
        }
    }
}
