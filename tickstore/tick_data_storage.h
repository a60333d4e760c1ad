// The tick store: turns depth updates into TickData records, caches them per instrument and trading day,
// writes tick files and reads binary tick files back.
#ifndef TESSALY_TICK_DATA_STORAGE_H
#define TESSALY_TICK_DATA_STORAGE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ctp_md_api.h"
#include "tessaly_ctp.h"

struct TickCacheEntry {
    std::vector<TickData> ticks;
    std::chrono::system_clock::time_point lastFlushTime{};
};

class TickDataStorage {
public:
    TickDataStorage();
    ~TickDataStorage();
    TickDataStorage(const TickDataStorage&) = delete;
    TickDataStorage& operator=(const TickDataStorage&) = delete;

    void processDepthMarketData(const CThostFtdcDepthMarketDataField* depth);
    void flushAll();
    int readTickData(const char* instrumentID, const char* tradingDay, int maxCount, TickData** out);

    std::map<std::string, int64_t> lastVolumes;
    std::map<std::string, TickCacheEntry> tickCache;
};

#endif  // TESSALY_TICK_DATA_STORAGE_H
