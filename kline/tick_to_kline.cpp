#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file_splice.h"
#include "kline_file_guard.h"
#include "kline_manager.h"
#include "replacement_file.h"

namespace {

// Whole seconds as a bar time point; times too far out for milliseconds saturate (only the seconds kept
// beside it are used for the K-line's time).
KlineTimePoint SecondsToTimePoint(int64_t seconds) {
    // The largest count of seconds whose product with 1000 still fits int64_t.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
    if (seconds > kLimit) return KlineTimePoint::max();
    return KlineTimePoint(std::chrono::milliseconds(seconds * 1000));
}

// Buckets ticks read through `tickAt(i)` for i in [0, count) into bars of the row's length.
template <typename TickAt>
bool BucketTicks(TickAt tickAt, int count, const KlinePeriodConfig& row, std::vector<KlineData>& output) {
    const int64_t period = row.seconds;
    output.clear();
    KlineBarState bar;
    uint64_t barEnd =
        0;  // kept in seconds beside the time point; unsigned so the last bucket cannot overflow
    // One below the lowest accepted time: a tick at 0 passes the check in the loop, a negative one
    // is dropped.
    int64_t lastTime = -1;

    // BarStateToKline is given the bar's start, but the K-line is stamped with the bucket's end.
    // The bar state stays valid afterwards, so openBar must overwrite it before the next tick is
    // added.
    auto finishBar = [&]() {
        KlineData kline = KlineManager::BarStateToKline(bar.startTime, bar);
        kline.t = barEnd;
        output.push_back(kline);
    };
    // The cumulative tick.tv and tick.tt of the first tick become the baselines that later ticks
    // are measured from, so a bar of one tick has volume and turnover 0.
    auto openBar = [&](const TickData& tick, uint64_t end) {
        bar.valid = true;
        bar.startTime = SecondsToTimePoint(static_cast<int64_t>(end - static_cast<uint64_t>(period)));
        bar.open = bar.high = bar.low = bar.close = tick.lp;
        bar.baseVolume = static_cast<int64_t>(tick.tv);
        bar.volume = 0;
        bar.baseTurnover = tick.tt;
        bar.turnover = 0;
        bar.lastOpenInterest = tick.oi;
        bar.pc = 0;
        bar.tc = 0;
        barEnd = end;
    };

    for (int i = 0; i < count; ++i) {
        const TickData& tick = tickAt(i);
        const int64_t t = tick.t;
        // Of several ticks with the same time, the first one read counts; the rest are reported
        // and skipped, as is a tick that goes back in time.
        if (t <= lastTime) {
            KlineManager::ReportKlineMessage(("发现无序或重复的Tick时间戳: " + std::to_string(t)).c_str());
            continue;
        }
        lastTime = t;
        // t is not negative here, so truncation is the floor and the end fits unsigned.
        const uint64_t end = static_cast<uint64_t>(t / period * period) + static_cast<uint64_t>(period);
        // With a period of 60, ticks at 120 and 179 both give the end 180, and one at 180 gives
        // 240: a tick on a boundary belongs to the bar that starts there.
        if (!bar.valid) {
            openBar(tick, end);
        } else if (end == barEnd) {
            const double price = tick.lp;  // a copy: the packed field must not be bound to a reference
            bar.close = price;
            bar.high = std::max(bar.high, price);
            bar.low = std::min(bar.low, price);
            // Recomputed from the baseline, not summed: with a first tv of 1000, ticks of 1010 and
            // 1030 give 10 and then 30. The unsigned subtraction keeps a wrap well defined.
            bar.volume = static_cast<int64_t>(tick.tv - static_cast<uint64_t>(bar.baseVolume));
            bar.turnover = tick.tt - bar.baseTurnover;
            // Sums the changes in open interest from tick to tick: 500, 510, 505 gives 10 and then
            // 5. The addition is unsigned because signed overflow would be undefined.
            bar.pc = static_cast<int32_t>(static_cast<uint32_t>(bar.pc) +
                                          static_cast<uint32_t>(tick.oi - bar.lastOpenInterest));
            bar.lastOpenInterest = tick.oi;
            // The opening tick is not counted, so a bar of three ticks ends with 2.
            bar.tc = static_cast<int32_t>(static_cast<uint32_t>(bar.tc) + 1u);
        } else {
            // Periods without a tick produce no bar; the next bar opens at whatever bucket this
            // tick falls in.
            finishBar();
            openBar(tick, end);
        }
    }
    // The last bar has no later tick to close it, so it is emitted here even if its period is not
    // over.
    if (bar.valid) finishBar();
    return !output.empty();
}

// Takes a void pointer so that both overloads can share it. The check on row.seconds keeps
// BucketTicks from dividing by zero.
bool ValidConversionInput(const void* ticks, int count, const KlinePeriodConfig& row) {
    if (ticks == nullptr || count < 1 || row.seconds < 1) {
        KlineManager::ReportKlineMessage("convertTicksToKline: 无效的输入参数");
        return false;
    }
    return true;
}

// Returns null instead of throwing when memory runs out, so callers must test the result. The
// array belongs to the caller.
KlineData* CopyToArray(const std::vector<KlineData>& klines) {
    KlineData* array = new (std::nothrow) KlineData[klines.size()];
    if (array != nullptr) std::copy(klines.begin(), klines.end(), array);
    return array;
}

}  // namespace

// Every pointer in the array must be non-null, since they are dereferenced unchecked, and they
// should be in rising time order, or the late ones are dropped.
bool KlineManager::convertTicksToKline(const TickData* const* ticks, int count, const KlinePeriodConfig& row,
                                       std::vector<KlineData>& output) {
    if (!ValidConversionInput(ticks, count, row)) return false;
    return BucketTicks([ticks](int i) -> const TickData& { return *ticks[i]; }, count, row, output);
}

bool KlineManager::convertTicksToKline(const TickData* ticks, int count, const KlinePeriodConfig& row,
                                       std::vector<KlineData>& output) {
    if (!ValidConversionInput(ticks, count, row)) return false;
    return BucketTicks([ticks](int i) -> const TickData& { return ticks[i]; }, count, row, output);
}

bool KlineManager::tickPtrTimeLess(const TickData* a, const TickData* b) {
    return a->t < b->t;
}

// Returns the number of bars, with the array in *out; on failure it returns 0 and *out is null.
int KlineManager::DataTicksToKlines(const char* period, const TickData* ticks, int count, KlineData** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    if (period == nullptr || period[0] == '\0') {
        ReportKlineMessage("错误:DataTicksToKlines周期标识为空或无效");
        return 0;
    }
    if (count < 1) {
        ReportKlineMessage("错误:DataTicksToKlinesTick数量必须大于0");
        return 0;
    }
    if (ticks == nullptr) {
        ReportKlineMessage("错误:DataTicksToKlinesTick数组指针为空");
        return 0;
    }
    try {
        const KlinePeriodConfig* row = FindKlinePeriod(period);
        if (row == nullptr) {
            ReportKlineMessage((std::string("错误:不支持的K线周期标识: ") + period).c_str());
            return 0;
        }
        if (row->seconds < 1) {
            ReportKlineMessage(
                ("错误:无效的周期配置，周期秒数必须为正数: " + std::to_string(row->seconds)).c_str());
            return 0;
        }
        // Pointers are sorted instead of ticks, so the caller's array keeps its order and no tick
        // is copied.
        std::vector<const TickData*> sortedTicks;
        sortedTicks.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) sortedTicks.push_back(ticks + i);
        std::sort(sortedTicks.begin(), sortedTicks.end(), tickPtrTimeLess);

        std::vector<KlineData> klines;
        if (!convertTicksToKline(sortedTicks.data(), count, *row, klines) || klines.empty()) {
            ReportKlineMessage("错误:Tick数据转换为K线失败或结果为空");
            return 0;
        }
        KlineData* array = CopyToArray(klines);
        if (array == nullptr) {
            ReportKlineMessage("错误:K线数组内存分配失败");
            return 0;
        }
        *out = array;
        const int n = static_cast<int>(klines.size());
        // Has its own handler because *out is already set: an exception reaching the outer one
        // would return 0 while the caller holds an array.
        try {
            ReportKlineMessage((std::string("成功:Tick数组转换为") + period + "周期K线，共" +
                                std::to_string(n) + "条记录（原始Tick数量：" + std::to_string(count) + "）")
                                   .c_str());
        } catch (...) {
            // The K-lines are made; a success text that cannot be built changes nothing.
        }
        return n;
    } catch (const std::exception& e) {
        ReportKlineMessage((std::string("错误:DataTicksToKlines异常: ") + e.what()).c_str());
    } catch (...) {
        ReportKlineMessage("错误:DataTicksToKlines发生未知异常");
    }
    return 0;
}

int KlineManager::GetTickToKlines(const char* instrumentId, const char* tradingDay, const std::string& period,
                                  KlineData** out, bool write) {
    if (out == nullptr) return 0;
    if (instrumentId == nullptr || tradingDay == nullptr || period.empty() || instrumentId[0] == '\0' ||
        tradingDay[0] == '\0') {
        ReportKlineMessage("错误:GetTickToKlines输入参数无效");
        return 0;
    }
    try {
        TickData* rawTicks = nullptr;
        const int tickCount = tickStorage.readTickData(instrumentId, tradingDay, 0, &rawTicks);
        std::unique_ptr<TickData[]> ticks(rawTicks);
        if (tickCount < 1 || ticks == nullptr) {
            ReportKlineMessage("错误:无法获取有效Tick数据或Tick数量为0");
            return 0;
        }
        const KlinePeriodConfig* row = FindKlinePeriod(period);
        if (row == nullptr) {
            ticks.reset();
            ReportKlineMessage(("错误:不支持的K线周期标识: " + period).c_str());
            return 0;
        }
        std::vector<KlineData> klines;
        const bool converted = convertTicksToKline(ticks.get(), tickCount, *row, klines);
        ticks.reset();
        if (!converted || klines.empty()) {
            ReportKlineMessage("错误:Tick数据转换为K线失败或结果为空");
            return 0;
        }
        std::unique_ptr<KlineData[]> array(CopyToArray(klines));
        if (array == nullptr) {
            ReportKlineMessage("错误:K线数据数组内存分配失败");
            return 0;
        }
        const int n = static_cast<int>(klines.size());

        if (write) {
            const std::string path = BuildKlineFilePath(instrumentId, row->key, StorageBinary, "");
            KlineFileGuard guard(path);
            const std::string records(reinterpret_cast<const char*>(klines.data()),
                                      klines.size() * sizeof(KlineData));
            bool opened = false;
            bool written = false;
            if (row->key == "sec5") {
                // The 5-second file is replaced, not appended to: write it aside and rename it over.
                ReplacementFile file(path);
                opened = file.Open();
                if (opened) {
                    file.Stream().write(records.data(), static_cast<std::streamsize>(records.size()));
                    written = guard.Commit(file, path);
                }
            } else {
                // Appended in one write that is checked once it has reached the file; a write that does not
                // go through is taken back, so the file keeps only what it held.
                const platform::SpliceResult result =
                    platform::SpliceFileTail(path, std::numeric_limits<uint64_t>::max(), records, true);
                opened = result != platform::SpliceResult::kOpenFailed;
                written = result == platform::SpliceResult::kWritten;
            }
            if (!opened) {
                ReportKlineMessage(("错误:无法打开文件用于写入: " + path).c_str());
            } else if (!written) {
                ReportKlineMessage(("错误:写入K线数据到文件失败: " + path).c_str());
            } else {
                ReportKlineMessage(("成功:已将" + std::to_string(n) + "条K线数据写入文件: " + path).c_str());
            }
        }
        *out = array.release();
        return n;
    } catch (const std::exception& e) {
        ReportKlineMessage((std::string("错误:取Tick数据异常: ") + e.what()).c_str());
    } catch (...) {
        ReportKlineMessage("错误:取Tick数据发生未知异常");
    }
    return 0;
}
