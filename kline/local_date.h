// Local calendar dates of record times, without the shared buffer of std::localtime.
#ifndef TESSALY_LOCAL_DATE_H
#define TESSALY_LOCAL_DATE_H

#include <cstdint>
#include <ctime>

// The local broken-down time of seconds since 1970; false when the time has no local calendar date.
inline bool LocalTimeOf(int64_t seconds, std::tm* out) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    if (static_cast<int64_t>(time) != seconds) return false;
#if defined(_WIN32)
    return localtime_s(out, &time) == 0;
#else
    return localtime_r(&time, out) != nullptr;
#endif
}

#endif  // TESSALY_LOCAL_DATE_H
