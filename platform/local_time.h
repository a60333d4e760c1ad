// Local calendar times of record times, through the C library's local-time conversion.
#ifndef TESSALY_LOCAL_TIME_H
#define TESSALY_LOCAL_TIME_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// A field of a date or time text that is all decimal digits, as the texts nearly always are, read without
// the C library's conversion; false for a field cut short or holding anything else, which the callers read
// their own way. At most nine digits.
inline bool ReadDigitField(const std::string& text, size_t offset, size_t length, int32_t* value) {
    if (length > 9 || offset > text.size() || text.size() - offset < length) return false;
    int32_t number = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[offset + i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    *value = number;
    return true;
}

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
// -1 when the conversion refuses it. One call of the C library's conversion each time.
int64_t LocalSecondsDirect(int year, int month, int day, int hour, int minute, int second);

// The same results as LocalSecondsDirect without a call of the C library per conversion: the offset of
// each local day is found once, from the library's own conversions, and a day whose offset changes inside
// it is always converted directly. The zone is the one the TZ variable names; when it changes, what was
// learnt is forgotten. A cache serves one thread.
class LocalTimeCache {
  public:
    static constexpr int64_t kSecondsPerDay = 86400;
    // The range of the Windows conversion on every build: 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC.
    static int64_t WithinRange(int64_t seconds) {
#if defined(_WIN32)
        return seconds;
#else
        return seconds < 0 || seconds > 32535215999 ? -1 : seconds;
#endif
    }

    // Forgets every day when TZ has changed since the last call (or on the first call). On POSIX the
    // environment is searched only when its table of entries is no longer the one seen last: while TZ is
    // set, its entry is checked in place; while it is unset, the table is compared with a copy.
    void FollowZone();
    // Does not look at TZ: a caller that converts many times in a row calls FollowZone once before.
    int64_t Seconds(int year, int month, int day, int hour, int minute, int second);
    // The result for a local time already counted in seconds (LocalCount of its fields), when the cache
    // can give it; false when the caller must convert its fields directly.
    bool FromLocalCount(int64_t localCount, int64_t* seconds) {
        // Only days well inside the conversion's range: at its edges it answers -1 itself.
        if (localCount < kSecondsPerDay || localCount >= kLastCachedDay * kSecondsPerDay ||
            zoneLength_ == -3) {
            return false;
        }
        const int64_t dayNumber = localCount / kSecondsPerDay;
        const Day& day = days_[static_cast<size_t>(dayNumber) & (kSlots - 1)];
        const int64_t offset = day.number == dayNumber ? day.offset : Resolve(dayNumber).offset;
        if (offset == kIrregular) return false;
        *seconds = WithinRange(localCount - offset);
        return true;
    }

  private:
    struct Day {
        int64_t number = INT64_MIN;  // days since 1970-01-01 of the local date; INT64_MIN: empty slot
        int64_t offset = 0;          // local minus returned seconds, or kIrregular
    };
    static constexpr int64_t kIrregular = INT64_MIN;
    static constexpr int64_t kLastCachedDay = 376000;  // in the year 2999
    static constexpr int kSlots = 64;
    static constexpr int kZoneCapacity = 128;

    const Day& Resolve(int64_t dayNumber);
    // The zone of a TZ value (nullptr: unset); forgets every day when it is not the one followed.
    void TakeZone(const char* zone);
#if !defined(_WIN32)
    bool EnvironmentAsSeen() const;
    void SeeEnvironment();
    static constexpr int kSeenEntries = 128;
    char** seenEnvironment_ = nullptr;
    // TZ's entry and its index in the table when TZ is set; otherwise the first entries of the table, its
    // null included, when they fit (seenCount_ -1: they did not, and the table is searched every time).
    const char* zoneEntry_ = nullptr;
    int zoneIndex_ = 0;
    int seenCount_ = -1;
    char* seenEntries_[kSeenEntries] = {};
#endif
    Day days_[kSlots];
    int64_t lastOffset_ = kIrregular;  // the offset of the day resolved last: tried first on the next one
    char zone_[kZoneCapacity] = {};
    int zoneLength_ = -2;  // -2 not yet looked at, -1 TZ unset, -3 too long to remember (never cached)
};

// A local date and time counted in seconds from 1970-01-01 00:00:00 as if it were UTC, its fields
// normalised the way the conversion normalises them.
int64_t LocalCount(int year, int month, int day, int hour, int minute, int second);

// LocalSecondsDirect through a cache of the calling thread, which follows TZ on every call.
int64_t LocalSecondsOf(int year, int month, int day, int hour, int minute, int second);

// The current time in whole seconds since 1970 (UTC), 64 bits wide on every build.
inline int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace platform

#endif  // TESSALY_LOCAL_TIME_H
