// Conversions between date-time values and whole seconds counted from 1970-01-01 08:00:00.
//
// A date-time value is an OLE Automation date: days since 1899-12-30 00:00:00, the fraction being the
// time of day. No time zone is consulted.
//
// On 32-bit Windows, Krandel.dll exports the two conversions only under their GBK names (see Krandel.def),
// stdcall, both results in EDX:EAX; the pointer types below describe those exports for GetProcAddress.
// Elsewhere the library exports the two functions declared here.
#ifndef KRANDEL_H
#define KRANDEL_H

#include <stdint.h>

typedef double DateTimeValue;

#if defined(_WIN32)
#define KRANDEL_API  // exports come from the module-definition file only
#else
#define KRANDEL_API __attribute__((visibility("default")))
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define KRANDEL_STDCALL __attribute__((stdcall))
#else
#define KRANDEL_STDCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Seconds since the epoch to a date-time value. Every int32 count has a value; none is limited.
KRANDEL_API DateTimeValue KrandelSecondsToDateTime(int32_t seconds);

// Date-time value to seconds since the epoch, reduced modulo 2^32. NaN and the epoch give 0; values
// outside 0100-01-01 .. 9999-12-31 count as those limits. Inverse of KrandelSecondsToDateTime for every
// int32 count.
KRANDEL_API int32_t KrandelDateTimeToSeconds(DateTimeValue value);

// The Windows exports: the first returns the value's 8 bytes as an integer, the second the count
// sign-extended to 64 bits.
typedef int64_t(KRANDEL_STDCALL* KrandelSecondsToDateTimeExport)(int32_t seconds);
typedef int64_t(KRANDEL_STDCALL* KrandelDateTimeToSecondsExport)(DateTimeValue value);

#ifdef __cplusplus
}
#endif

#endif  // KRANDEL_H
