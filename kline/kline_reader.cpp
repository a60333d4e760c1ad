#include "kline_manager.h"

// Placeholder until reading K-line files lands.
int KlineManager::ReadKlineFile(const char* instrumentId, const char* date, const char* period, int maxCount,
                                KlineData** out) {
    (void)instrumentId, (void)date, (void)period, (void)maxCount;
    if (out != nullptr) *out = nullptr;
    return 0;
}
