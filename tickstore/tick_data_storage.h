// The tick store: turns depth updates into TickData records, caches them per instrument and trading day,
// writes tick files and reads binary tick files back.
#ifndef TESSALY_TICK_DATA_STORAGE_H
#define TESSALY_TICK_DATA_STORAGE_H

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ctp_md_api.h"
#include "tessaly_ctp.h"
#include "update_time.h"

struct TickCacheEntry {
    std::vector<TickData> ticks;
    std::chrono::system_clock::time_point lastFlushTime{};
    // The storage mode each tick of `ticks` was cached in, index for index: flushAll writes it in that mode.
    std::vector<int32_t> modes;
};

class TickDataStorage {
  public:
    using Clock = std::chrono::system_clock::time_point (*)();
    using ForceToDisk = bool (*)(const char* path, bool* openFailed, uint32_t* error);

    TickDataStorage();
    ~TickDataStorage();
    TickDataStorage(const TickDataStorage&) = delete;
    TickDataStorage& operator=(const TickDataStorage&) = delete;

    // `time`: the update's time as the handler read it for both stores; read here when not given.
    TickData convertToTickData(const CThostFtdcDepthMarketDataField& depth,
                               const UpdateSeconds* time = nullptr);
    bool fileExists(const std::string& path);

    void processDepthMarketData(const CThostFtdcDepthMarketDataField* depth,
                                const UpdateSeconds* time = nullptr);
    void processTickData(const TickData* tick, const std::pair<std::string, std::string>* ids, int32_t mode);
    void flushExpiredCaches(int32_t mode);
    void flushCache(const std::string& key, int32_t mode);
    void flushAndCloseFiles(int32_t mode);
    void flushAll();
    void logMessage(const char* text);

    std::string generateFileName(const std::string& instrumentID, const std::string& tradingDay,
                                 int32_t mode);
    bool initializeFile(const std::string& fileName, int32_t mode);
    void writeBinaryData(const std::string& fileName, const std::vector<TickData>& ticks);

    std::string tickToXml(const TickData& tick);
    std::string tickToJson(const TickData& tick);
    void writeXmlData(const std::string& fileName, const std::vector<TickData>& ticks);
    void writeJsonData(const std::string& fileName, const std::vector<TickData>& ticks);

    int readTickData(const char* instrumentID, const char* tradingDay, int maxCount, TickData** out);

    // The one clock of the store (cache ages, file header times); tests move it instead of sleeping.
    // nullptr restores the system clock.
    static void setClock(Clock clock);
    static std::chrono::system_clock::time_point now();
    // The forced write to disk after a binary append; tests replace it to make it fail.
    static void setForceToDisk(ForceToDisk force);

    std::map<std::string, int64_t, std::less<>> lastVolumes;
    std::map<std::string, TickCacheEntry> tickCache;

  private:
    void cacheTick(const std::string& key, const TickData& tick, int32_t mode);
    // The instrument's entry of lastVolumes; one it has not yet is added with `current`, and *added set.
    int64_t& lastVolumeOf(std::string_view instrument, int64_t current, bool* added);
    // The entry of a key, made when there is none.
    std::map<std::string, TickCacheEntry>::iterator enterKey(const std::string& key);
    // Adds a tick to an entry of tickCache and writes it when the interval is 0.
    void appendTick(const std::string& key, TickCacheEntry& entry, const TickData& tick, int32_t mode);
    // Writes the ticks of one entry that were cached in `cachedMode` (all of them when cachedMode < 0) in
    // `mode`, and takes them out of the entry once written.
    void flushEntry(const std::string& key, int32_t mode, int32_t cachedMode);
    void closeFiles(int32_t mode);
    // A new key whose trading day is later than any seen makes that day the current one; the emptied
    // entries of other days give back their room, and the others do so once written.
    void followTradingDay(const std::string& key);
    bool isPastDay(const std::string& key) const;
    // The XML or JSON writer. When the ticks do not all fit (a full disk), the leading ticks that fit go in
    // as whole entries and the failure is thrown; *written receives how many went in.
    void writeTextData(int32_t mode, const std::string& fileName, const std::vector<TickData>& ticks,
                       size_t* written);
    // Keeps dueOrder_ in step with an entry whose ticks or lastFlushTime are about to change.
    void leaveDueOrder(const std::string& key, const TickCacheEntry& entry);
    void enterDueOrder(const std::string& key, const TickCacheEntry& entry);

    // The entries that hold ticks, oldest lastFlushTime first, so the due ones are found at the front
    // without visiting every key. An element whose entry no longer matches it is dropped when met.
    std::set<std::pair<std::chrono::system_clock::time_point, std::string>> dueOrder_;
    // The latest trading day among the cache keys; entries of earlier days keep no room once written.
    std::string currentDay_;
    // The cache key of the update being handled, built in place when needed.
    std::string keyBuffer_;
    // What the update path has found of each instrument: its entry of lastVolumes and the cache entry of the
    // trading day it had last, null until found. Map elements stay where they are while others are added;
    // the pointers are dropped whenever either map's size is not the one they were taken at.
    struct LiveInstrument {
        int64_t* lastVolume = nullptr;
        const std::string* key = nullptr;
        TickCacheEntry* entry = nullptr;
        char day[sizeof(CThostFtdcDepthMarketDataField::TradingDay)] = {};
        size_t dayLength = 0;
    };
    LiveInstrument& liveInstrument(const char* name, size_t length);
    bool liveInStep() const;
    std::unordered_map<std::string, LiveInstrument> live_;
    size_t liveVolumes_ = 0;
    size_t liveEntries_ = 0;
    std::string liveName_;
    // The text of the XML or JSON entries of one write, kept between writes.
    std::string textBuffer_;

    static std::atomic<Clock> clock_;
    static std::atomic<ForceToDisk> forceToDisk_;
};

// Seconds since 1970 of a trading day (YYYYMMDD) at an update time (HH:MM:SS), in local standard time;
// 0 for texts that cannot be read, -1 for a time out of range.
int64_t parseTime(const std::string& tradingDay, const std::string& updateTime);

// Splits an instrument ID and trading day joined by "_" (a cache key, the stem of a tick file name) at the
// last underscore: instrument IDs may hold one, trading days never do. False when there is none.
bool SplitInstrumentAndDay(const std::string& joined, std::string* instrumentID, std::string* tradingDay);

// Orders ticks by time, then by milliseconds. Inline: the reader checks the order of every record read.
inline bool tickTimeLess(const TickData& a, const TickData& b) {
    int64_t at = a.t, bt = b.t;
    return at < bt || (at == bt && a.ms < b.ms);
}

#endif  // TESSALY_TICK_DATA_STORAGE_H
