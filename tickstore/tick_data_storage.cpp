#include "tick_data_storage.h"

// Placeholder until the tick store lands: the handler and the exported object already own one.
TickDataStorage::TickDataStorage() = default;

TickDataStorage::~TickDataStorage() { flushAll(); }

void TickDataStorage::processDepthMarketData(const CThostFtdcDepthMarketDataField* depth) { (void)depth; }

void TickDataStorage::flushAll() {}

int TickDataStorage::readTickData(const char* instrumentID, const char* tradingDay, int maxCount, TickData** out) {
    (void)instrumentID, (void)tradingDay, (void)maxCount;
    if (out != nullptr) *out = nullptr;
    return 0;
}
