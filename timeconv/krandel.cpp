#include "krandel.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

// Callers compare results bit for bit, so every product, sum and difference must be rounded to double
// before the next one (x87 arithmetic keeps extra bits: build with SSE2 arithmetic there).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "double arithmetic must round at every step (on 32-bit x86 use -msse2 -mfpmath=sse)"
#endif

namespace {

// The constants are fixed by their bits, written here as exact hexadecimal literals.
constexpr double kEpoch = 0x1.8f85555555555p+14;      // 1970-01-01 08:00:00 = 25569 + 28800 seconds
constexpr double kSecond = 0x1.845c8a0ce5129p-17;     // nearest double to 1 / 86400
constexpr double kSecondsPerDay = 0x1.518p+16;        // 86400
constexpr double kTolerance = 0x1.845c8a0ce5129p-18;  // nearest double to 0.5 / 86400
constexpr double kLatest = 2958465.0;                 // 9999-12-31 00:00:00
constexpr double kEarliest = -657434.0;               // 0100-01-01 00:00:00

// Negative values count whole days backwards but the time of day forwards; this turns them into a day
// count that grows with time.
double LinearDays(double value) {
    if (value >= 0) return value;
    const double day = std::ceil(value);
    return day - (value - day);
}

}  // namespace

extern "C" DateTimeValue KrandelSecondsToDateTime(int32_t seconds) {
    if (seconds == 0) return kEpoch;
    return kEpoch + static_cast<double>(seconds) * kSecond;
}

extern "C" int32_t KrandelDateTimeToSeconds(DateTimeValue value) {
    if (std::isnan(value) || value == kEpoch) return 0;
    if (value > kLatest) value = kLatest;
    if (value < kEarliest) value = kEarliest;
    const double days = LinearDays(value) - kEpoch;
    // The tolerance absorbs the rounding of KrandelSecondsToDateTime. Rounding down on both sides of the
    // epoch gives every whole second back, negative ones included.
    const double seconds = days * kSecondsPerDay + kTolerance;
    const int64_t count = static_cast<int64_t>(std::floor(seconds));  // |count| < 2^39 after the limits
    return static_cast<int32_t>(static_cast<uint32_t>(count));
}

#if defined(_WIN32) && !defined(_WIN64)
// The Windows exports (named in Krandel.def). Both return in EDX:EAX, so the value travels as its bits.
extern "C" int64_t KRANDEL_STDCALL KrandelExportSecondsToDateTime(int32_t seconds) {
    const DateTimeValue value = KrandelSecondsToDateTime(seconds);
    int64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

extern "C" int64_t KRANDEL_STDCALL KrandelExportDateTimeToSeconds(DateTimeValue value) {
    return KrandelDateTimeToSeconds(value);
}
#endif
