/*
 * Holds the fixed table of four bar periods, finds its rows by exact text in table order, and
 * passes log texts to the client callback.
 */
#include "kline_manager.h"

#include "process_state.h"

const KlinePeriodConfig g_klinePeriods[4] = {
    {"KLineS5", "sec5", 5, 7200},
    {"KLineM1", "min1", 60, 600},
    {"KLineM5", "min5", 300, 120},
    {"KLineD1", "Day", 60, 600},
};

const KlinePeriodConfig* FindKlinePeriod(const std::string& identifier) {
    for (const KlinePeriodConfig& row : g_klinePeriods) {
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
    // Loaded once, so the null test and the call use the same pointer. Callers pass text from
    // temporary strings, so it holds only during the call.
    ClientCallback callback = g_clientCallback.load(std::memory_order_relaxed);
    if (text == nullptr || callback == nullptr) return;
    callback(MSG_LOG_TEXT, 1, reinterpret_cast<TessalyValue>(text), 0);
}
