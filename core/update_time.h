// The time of a depth update, read from its trading day and update time once and handed to both stores.
#ifndef TESSALY_UPDATE_TIME_H
#define TESSALY_UPDATE_TIME_H

#include <cstddef>
#include <cstdint>

#include "local_time.h"

// The local seconds of an update whose texts have their plain form: a trading day of exactly eight digits
// and an update time of at least eight characters with two digits at 0, 3 and 6. For any other texts
// `plain` is false and each store reads them by its own rules, which differ only there.
struct UpdateSeconds {
    bool plain = false;
    int64_t seconds = 0;
};

namespace update_time_detail {

inline bool Digits(const char* text, size_t length, int* value) {
    int number = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        number = number * 10 + (text[i] - '0');
    }
    *value = number;
    return true;
}

}  // namespace update_time_detail

template <size_t N, size_t M>
UpdateSeconds ReadUpdateSeconds(const char (&tradingDay)[N], const char (&updateTime)[M]) {
    static_assert(N >= 8 && M >= 8, "a vendor date or time field");
    using update_time_detail::Digits;
    UpdateSeconds result;
    if (N > 8 && tradingDay[8] != '\0') return result;  // longer than eight characters
    if (updateTime[2] == '\0' || updateTime[5] == '\0') return result;
    int year, month, day, hour, minute, second;
    if (!Digits(tradingDay, 4, &year) || !Digits(tradingDay + 4, 2, &month) ||
        !Digits(tradingDay + 6, 2, &day) || !Digits(updateTime, 2, &hour) ||
        !Digits(updateTime + 3, 2, &minute) || !Digits(updateTime + 6, 2, &second)) {
        return result;
    }
    result.plain = true;
    result.seconds = platform::LocalSecondsOf(year, month, day, hour, minute, second);
    return result;
}

#endif  // TESSALY_UPDATE_TIME_H
