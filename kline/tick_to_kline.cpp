#include "kline_manager.h"

// Placeholders until the tick-to-K-line conversion lands.
int KlineManager::GetTickToKlines(const char* instrumentId, const char* tradingDay, const std::string& period,
                                  KlineData** out, bool write) {
    (void)instrumentId, (void)tradingDay, (void)period, (void)out, (void)write;
    return 0;
}

int KlineManager::DataTicksToKlines(const char* period, const TickData* ticks, int count, KlineData** out) {
    (void)period, (void)ticks, (void)count;
    if (out != nullptr) *out = nullptr;
    return 0;
}

bool KlineManager::convertTicksToKline(const TickData* const* ticks, int count, const KlinePeriodConfig& row,
                                       std::vector<KlineData>& output) {
    (void)ticks, (void)count, (void)row, (void)output;
    return false;
}

bool KlineManager::tickPtrTimeLess(const TickData* a, const TickData* b) { return a->t < b->t; }
