/*
 * Merges K-lines into longer bars in one pass and hands the caller a new array. The times of the
 * first two records give the source period, which in turn sets the unit and rounding of the
 * requested target. Each finished bar is stamped with the end of its interval. Records must come
 * in time order, since the close is taken from the last one merged.
 */
#include <algorithm>
#include <new>
#include <vector>

#include "kline_manager.h"

namespace {

constexpr int32_t kTdxImportMark = 8088;

// The source period, from the times of the first two records; 0 when it is none of 300, 60 or 5 seconds.
uint64_t DetectSourcePeriod(uint64_t first, uint64_t second) {
    // Longest first: multiples of 300 also divide by 60 and 5. Times 600 and 660 give 60.
    for (uint64_t period : {300u, 60u, 5u}) {
        if (first % period == 0 && second % period == 0) return period;
    }
    return 0;
}

// Bar length in seconds for the target; its unit depends on the source period. 0 when the target is unusable.
uint64_t TargetLength(uint64_t sourcePeriod, int32_t target) {
    int64_t n = 0;
    int64_t length = 0;
    if (sourcePeriod == 60) {
        n = std::min<int64_t>(target, 60);
        length = n * 60;
    } else {
        // Rounded down to a multiple of 5, in seconds for a 5-second source and minutes for a
        // 300-second one: 17 becomes 15 or 900 seconds, and 4 is refused.
        n = target - target % 5;
        length = sourcePeriod == 5 ? n : n * 60;
    }
    if (n < 1 || length <= static_cast<int64_t>(sourcePeriod)) return 0;
    return static_cast<uint64_t>(length);
}

void MergeInto(KlineData& bar, const KlineData& k) {
    if (k.h > bar.h) bar.h = k.h;
    if (k.l < bar.l) bar.l = k.l;
    bar.c = k.c;
    bar.v += k.v;
    bar.to += k.to;
    // Sums wrap like the 32-bit fields they live in.
    bar.pc = static_cast<int32_t>(static_cast<uint32_t>(bar.pc) + static_cast<uint32_t>(k.pc));
    // The mark is copied, not summed: two marked records give 8088, not 16176.
    if (k.tc == kTdxImportMark) {
        bar.tc = kTdxImportMark;
    } else {
        bar.tc = static_cast<int32_t>(static_cast<uint32_t>(bar.tc) + static_cast<uint32_t>(k.tc));
    }
}

}  // namespace

int KlineManager::ConvertKlinePeriod(const KlineData* source, int count, int targetPeriod, KlineData** out) {
    try {
        // Refusals up to the loop leave *out untouched; a failed allocation sets it to null.
        if (source == nullptr || out == nullptr || count < 1 || targetPeriod < 1) {
            ReportKlineMessage("转换失败:无效的输入参数");
            return 0;
        }
        if (count < 2) {
            ReportKlineMessage("转换失败:源K线数量必须大于等于2");
            return 0;
        }
        uint64_t sourcePeriod = DetectSourcePeriod(source[0].t, source[1].t);
        if (sourcePeriod == 0) {
            ReportKlineMessage("转换失败:无法识别的源K线周期");
            return 0;
        }
        uint64_t length = TargetLength(sourcePeriod, targetPeriod);
        if (length == 0) {
            ReportKlineMessage("转换失败:目标周期调整后无效（需大于源周期）");
            return 0;
        }

        std::vector<KlineData> merged;
        uint64_t start = source[0].t / length * length;
        bool open = false;
        KlineData bar{};
        for (int i = 0; i < count; ++i) {
            const KlineData& k = source[i];
            uint64_t end = start + length;
            if (k.t <= end) {
                if (open) {
                    MergeInto(bar, k);
                } else {
                    bar = k;
                    open = true;
                }
                // A record exactly on the end completes the bar: with length 300 and start 0, the
                // one at 300 closes it.
                if (k.t == end) {
                    bar.t = end;
                    merged.push_back(bar);
                    start = end;
                    open = false;
                }
            } else {
                if (open) {
                    bar.t = end;
                    merged.push_back(bar);
                }
                // Skips empty intervals without emitting bars: start 300, length 300 and time 960
                // move start to 900. The time is past end here, so the unsigned subtraction cannot
                // wrap.
                start += (k.t - start) / length * length;
                bar = k;
                open = true;
            }
        }
        // The last bar may be partial but still carries its full end time.
        if (open) {
            bar.t = start + length;
            merged.push_back(bar);
        }

        KlineData* array = new (std::nothrow) KlineData[merged.size()];
        if (array == nullptr) {
            *out = nullptr;
            ReportKlineMessage("转换失败:内存分配失败");
            return 0;
        }
        std::copy(merged.begin(), merged.end(), array);
        *out = array;
        return static_cast<int>(merged.size());
    } catch (...) {
        // Only a result list that cannot grow gets here.
        if (out != nullptr) *out = nullptr;
        ReportKlineMessage("转换失败:内存分配失败");
        return 0;
    }
}
