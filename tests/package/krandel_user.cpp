// Uses both conversions of the installed Krandel.
#include <cstdio>

#include "krandel.h"

int main() {
    // One day after the epoch, 1970-01-02 08:00:00, is 25570 days and 8 hours after 1899-12-30.
    DateTimeValue value = KrandelSecondsToDateTime(86400);
    int32_t seconds = KrandelDateTimeToSeconds(value);
    std::printf("%.6f %d\n", value, static_cast<int>(seconds));
    return value > 25570.33 && value < 25570.34 && seconds == 86400 ? 0 : 1;
}
