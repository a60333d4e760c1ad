// Local calendar times of record times, through the C library's local-time conversion.
#ifndef TESSALY_LOCAL_TIME_H
#define TESSALY_LOCAL_TIME_H

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {

// The local broken-down time of seconds since 1970, without the shared buffer of std::localtime; false
// when the time has no local calendar date.
inline bool LocalTimeOf(int64_t seconds, std::tm* out) {
#if defined(_WIN32)
    // The 64-bit form: the Windows build keeps a 32-bit time_t for its thread library.
    const __time64_t time = seconds;
    return _localtime64_s(out, &time) == 0;
#else
    const std::time_t time = static_cast<std::time_t>(seconds);
    if (static_cast<int64_t>(time) != seconds) return false;
    return localtime_r(&time, out) != nullptr;
#endif
}

// Seconds since 1970 of a local date and time read as standard time (out-of-range fields are normalised);
// -1 when the conversion refuses it.
inline int64_t LocalSecondsOf(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = 0;
#if defined(_WIN32)
    return static_cast<int64_t>(_mktime64(&local));
#else
    // The same range as the Windows conversion: 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC.
    const int64_t seconds = static_cast<int64_t>(std::mktime(&local));
    return seconds < 0 || seconds > 32535215999 ? -1 : seconds;
#endif
}

// The current time in whole seconds since 1970 (UTC), 64 bits wide on every build.
inline int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace platform

#endif  // TESSALY_LOCAL_TIME_H
