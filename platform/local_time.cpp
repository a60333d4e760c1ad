#include "local_time.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace platform {

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date, month 1 to 12.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
    days += 719468;
    const int64_t era = FloorDiv(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shifted = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

// The conversion itself, without the range the callers see: on POSIX any value mktime gives.
int64_t RawMktime(int year, int month, int day, int hour, int minute, int second) {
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
    return static_cast<int64_t>(std::mktime(&local));
#endif
}

// True when the local time of `seconds` is exactly that date and time, in standard time.
bool IsStandardLocal(int64_t seconds, int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    if (!LocalTimeOf(seconds, &local)) return false;
    return local.tm_isdst == 0 && local.tm_year == year - 1900 && local.tm_mon == month - 1 &&
           local.tm_mday == day && local.tm_hour == hour && local.tm_min == minute && local.tm_sec == second;
}

void ResetZone() {
#if defined(_WIN32)
    _tzset();
#else
    tzset();
#endif
}

}  // namespace

int64_t LocalCount(int year, int month, int day, int hour, int minute, int second) {
    // Linear, as in the conversion: months into years, then days, hours, minutes and seconds as counts.
    const int64_t monthIndex = static_cast<int64_t>(month) - 1;
    const int64_t years = FloorDiv(monthIndex, 12);
    return (DaysFromCivil(static_cast<int64_t>(year) + years, monthIndex - years * 12 + 1, 1) +
            static_cast<int64_t>(day) - 1) *
               LocalTimeCache::kSecondsPerDay +
           static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

int64_t LocalSecondsDirect(int year, int month, int day, int hour, int minute, int second) {
    return LocalTimeCache::WithinRange(RawMktime(year, month, day, hour, minute, second));
}

void LocalTimeCache::TakeZone(const char* zone) {
    int length = -1;
    if (zone != nullptr) {
        const size_t size = std::strlen(zone);
        length = size < static_cast<size_t>(kZoneCapacity) ? static_cast<int>(size) : -3;
    }
    if (length == zoneLength_ && (length < 0 || std::memcmp(zone, zone_, static_cast<size_t>(length)) == 0)) {
        return;
    }
    if (length > 0) std::memcpy(zone_, zone, static_cast<size_t>(length));
    zoneLength_ = length;
    for (Day& slot : days_) slot = Day();
    lastOffset_ = kIrregular;
    // The reverse conversion reads the zone only when told to.
    ResetZone();
}

#if defined(_WIN32)

void LocalTimeCache::FollowZone() {
    TakeZone(std::getenv("TZ"));
}

#else

// Every change of the environment through setenv, unsetenv or putenv either writes a pointer into its table
// or gives it a new table (and a putenv string may be changed in place, which the check of TZ's text
// sees), so a table that holds the pointers seen last holds the same TZ.
bool LocalTimeCache::EnvironmentAsSeen() const {
    char** const table = environ;
    if (zoneLength_ == -2 || zoneLength_ == -3 || table != seenEnvironment_ || table == nullptr) return false;
    if (zoneEntry_ != nullptr) {
        if (table[zoneIndex_] != zoneEntry_) return false;
        const size_t length = static_cast<size_t>(zoneLength_);
        return std::memcmp(zoneEntry_, "TZ=", 3) == 0 && std::memcmp(zoneEntry_ + 3, zone_, length) == 0 &&
               zoneEntry_[3 + length] == '\0';
    }
    return seenCount_ >= 0 &&
           std::memcmp(table, seenEntries_, (static_cast<size_t>(seenCount_) + 1) * sizeof(char*)) == 0;
}

void LocalTimeCache::SeeEnvironment() {
    char** const table = environ;
    seenEnvironment_ = table;
    zoneEntry_ = nullptr;
    seenCount_ = -1;
    if (table == nullptr) {
        TakeZone(nullptr);
        return;
    }
    // The first entry named TZ, as getenv finds it.
    int count = 0;
    for (; table[count] != nullptr; ++count) {
        if (zoneEntry_ == nullptr && std::strncmp(table[count], "TZ=", 3) == 0) {
            zoneEntry_ = table[count];
            zoneIndex_ = count;
        }
    }
    if (zoneEntry_ == nullptr && count < kSeenEntries) {
        std::memcpy(seenEntries_, table, (static_cast<size_t>(count) + 1) * sizeof(char*));
        seenCount_ = count;
    }
    TakeZone(zoneEntry_ != nullptr ? zoneEntry_ + 3 : nullptr);
}

void LocalTimeCache::FollowZone() {
    if (!EnvironmentAsSeen()) SeeEnvironment();
}

#endif

const LocalTimeCache::Day& LocalTimeCache::Resolve(int64_t dayNumber) {
    Day& slot = days_[static_cast<size_t>(dayNumber) & (kSlots - 1)];
    if (slot.number == dayNumber) return slot;
    int year, month, day;
    CivilFromDays(dayNumber, &year, &month, &day);
    const int64_t start = dayNumber * LocalTimeCache::kSecondsPerDay;
    int64_t offset = kIrregular;
    // A day that maps both its ends with one offset, in standard time, has no change of offset inside it
    // (no zone changes twice within a day); the cheap reverse conversion proves that for the offset of the
    // day before, which is nearly always the same.
    if (lastOffset_ != kIrregular && IsStandardLocal(start - lastOffset_, year, month, day, 0, 0, 0) &&
        IsStandardLocal(start + LocalTimeCache::kSecondsPerDay - 1 - lastOffset_, year, month, day, 23, 59,
                        59)) {
        offset = lastOffset_;
    } else {
        // Otherwise (daylight saving in force, or a new offset) the conversion itself, at both ends.
        const int64_t first = RawMktime(year, month, day, 0, 0, 0);
        const int64_t last = RawMktime(year, month, day, 23, 59, 59);
        if (first != -1 && last != -1 && last - first == LocalTimeCache::kSecondsPerDay - 1)
            offset = start - first;
    }
    slot.number = dayNumber;
    slot.offset = offset;
    if (offset != kIrregular) lastOffset_ = offset;
    return slot;
}

int64_t LocalTimeCache::Seconds(int year, int month, int day, int hour, int minute, int second) {
    int64_t seconds;
    if (FromLocalCount(LocalCount(year, month, day, hour, minute, second), &seconds)) return seconds;
    return LocalSecondsDirect(year, month, day, hour, minute, second);
}

int64_t LocalSecondsOf(int year, int month, int day, int hour, int minute, int second) {
    thread_local LocalTimeCache cache;
    cache.FollowZone();
    return cache.Seconds(year, month, day, hour, minute, second);
}

}  // namespace platform
