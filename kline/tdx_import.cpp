#include "kline_manager.h"

// Placeholders until the TDX import lands.
int KlineManager::GetTDXKlines(const char* fileName, KlineData** out, int storageMode) {
    (void)fileName, (void)storageMode;
    if (out != nullptr) *out = nullptr;
    return 0;
}

bool KlineManager::TdxKlineWriteFile(const std::string& instrumentId, const std::string& periodType,
                                     const KlineData* klines, int count, int storageMode) {
    (void)instrumentId, (void)periodType, (void)klines, (void)count, (void)storageMode;
    return false;
}
