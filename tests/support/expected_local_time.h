// Expected record times, worked out from the calendar without the C library the code under test uses.
#ifndef TESSALY_TEST_EXPECTED_LOCAL_TIME_H
#define TESSALY_TEST_EXPECTED_LOCAL_TIME_H

#include <cstdint>

// Local seconds since 1970 of a local date and time. The tests run with TZ=CST-8, so this is the UTC count
// eight hours earlier.
inline uint64_t ExpectedLocalSeconds(int year, int month, int day, int hour = 0, int minute = 0,
                                     int second = 0) {
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = era * 146097 + dayOfEra - 719468;
    return static_cast<uint64_t>(days * 86400 + hour * 3600 + minute * 60 + second - 8 * 3600);
}

#endif  // TESSALY_TEST_EXPECTED_LOCAL_TIME_H
