/*
 * Holds the K-line period table with its linear lookups, and sends client messages out at once or
 * hands them to the file guard while it defers.
 */
#include "kline_manager.h"

#include "kline_file_guard.h"
#include "store_settings.h"

const KlinePeriodConfig g_klinePeriods[4] = {
    {"KLineS5", "sec5", 5, 7200},
    {"KLineM1", "min1", 60, 600},
    {"KLineM5", "min5", 300, 120},
    {"KLineD1", "Day", 60, 600},
};

const KlinePeriodConfig* FindKlinePeriod(const std::string& identifier) {
    for (const KlinePeriodConfig& row : g_klinePeriods) {
        // Case counts: "sec5" and "KLineS5" both give the first row, "day" gives none. The pointer
        // is into the global table, so callers never free it.
        if (row.key == identifier || row.name == identifier) return &row;
    }
    return nullptr;
}

const KlinePeriodConfig* FindKlinePeriodByName(const std::string& name) {
    for (const KlinePeriodConfig& row : g_klinePeriods) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

KlineManager::KlineManager() = default;

KlineManager::~KlineManager() = default;

void KlineManager::ReportKlineMessage(const char* text) {
    // A text reported while a K-line file is held reaches the client once it is given back.
    if (text != nullptr && KlineFileGuard::Deferring()) {
        KlineFileGuard::Defer(text);
        return;
    }
    // A null text comes here even while deferring.
    ReportToClient(text);
}
