// Sets the process's time zone for one test and puts the tests' own zone back afterwards.
#ifndef TESSALY_TEST_TIME_ZONE_SCOPE_H
#define TESSALY_TEST_TIME_ZONE_SCOPE_H

#include <cstdlib>
#include <ctime>

// Sets TZ (nullptr: unset) and the C library's zone with it.
inline void SetTimeZone(const char* zone) {
#if defined(_WIN32)
    _putenv_s("TZ", zone != nullptr ? zone : "");
    _tzset();
#else
    if (zone != nullptr) {
        setenv("TZ", zone, 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
#endif
}

class TimeZoneScope {
  public:
    explicit TimeZoneScope(const char* zone) { SetTimeZone(zone); }
    ~TimeZoneScope() { SetTimeZone("CST-8"); }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;
};

#endif  // TESSALY_TEST_TIME_ZONE_SCOPE_H
