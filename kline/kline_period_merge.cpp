#include "kline_manager.h"

// Placeholder until period merging lands.
int KlineManager::ConvertKlinePeriod(const KlineData* source, int count, int targetPeriod, KlineData** out) {
    (void)source, (void)count, (void)targetPeriod, (void)out;
    return 0;
}
