// How many depth updates a second the vendor thread can take when it records a whole market: 2,000
// instruments, binary ticks, a flush interval of one second (and, for comparison, ten), and the tick store's
// clock following market time, two updates a second per instrument, so each flush writes what a real market
// would (two ticks of an instrument, then a forced write of its file). Reports the updates a second and the
// share of the time spent in the forced writes; the ratio is to the baseline of filling, copying and handing
// over the vendor record.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_market.h"
#include "bench_support.h"
#include "custom_md_spi.h"
#include "platform.h"
#include "store_settings.h"
#include "tick_data_storage.h"

namespace {

void TESSALY_STDCALL TickClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    (void)flag, (void)value1;
    if (code == MSG_TICK_DATA) ::operator delete(reinterpret_cast<void*>(value2));
    benchmark::DoNotOptimize(value2);
}

void TESSALY_STDCALL NoOpClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    benchmark::DoNotOptimize(code + flag);
    benchmark::DoNotOptimize(value1);
    benchmark::DoNotOptimize(value2);
}

// Market time of the update being handled, in seconds since 1970; the tick store's clock reads it.
std::atomic<int64_t> g_marketSeconds{0};
std::chrono::system_clock::time_point MarketClock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(g_marketSeconds.load()));
}

// Time spent in the forced writes of the binary tick appends.
std::atomic<int64_t> g_forcedWriteNanoseconds{0};
bool TimedForceToDisk(const char* path, bool* openFailed, uint32_t* error) {
    const auto start = std::chrono::steady_clock::now();
    const bool forced = platform::ForceFileToDisk(path, openFailed, error);
    g_forcedWriteNanoseconds.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count());
    return forced;
}

// Moves the tick store's clock to the market time of the next update of the market, and fills that update.
void NextUpdate(bench::Market& market, CThostFtdcDepthMarketDataField& depth) {
    g_marketSeconds.store(1735689600 + market.DayNumber() * 86400 + market.SecondOfDay());
    market.Fill(depth);
}

void VendorThreadCapacity(benchmark::State& state, int flushSeconds) {
    constexpr int kInstruments = 2000;
    bench::ZoneScope zone("CST-8");
    bench::ScratchFolder root("capacity");
    std::snprintf(g_tickDir, sizeof g_tickDir, "%s", root.path().string().c_str());
    g_clientCallback.store(TickClient);
    g_tickStorageMode.store(StorageBinary);
    g_klineStorageMode.store(StorageOff);
    g_cacheFlushInterval.store(flushSeconds);
    TickDataStorage::setClock(MarketClock);
    TickDataStorage::setForceToDisk(TimedForceToDisk);
    {
        CustomMdSpi handler;
        handler.SetCallback(TickClient, PayloadVendorRecord);
        bench::Market market(kInstruments);
        // Every instrument has its cache entry and its file before timing starts.
        for (int i = 0; i < kInstruments * 4; ++i) {
            CThostFtdcDepthMarketDataField depth;
            NextUpdate(market, depth);
            handler.OnRtnDepthMarketData(&depth);
        }
        bench::Market baselineMarket(kInstruments);
        CThostFtdcDepthMarketDataField copy;
        ClientCallback volatile noOp = NoOpClient;
        g_forcedWriteNanoseconds.store(0);
        int64_t updates = 0;
        bench::MeasureAgainst(
            state, 0, 1000,
            [&] {
                CThostFtdcDepthMarketDataField depth;
                NextUpdate(baselineMarket, depth);
                std::memcpy(&copy, &depth, sizeof copy);
                benchmark::DoNotOptimize(&copy);
                noOp(MSG_RTN_DEPTH_MARKET_DATA, 0, reinterpret_cast<TessalyValue>(copy.InstrumentID),
                     reinterpret_cast<TessalyValue>(&copy));
            },
            [&] {
                CThostFtdcDepthMarketDataField depth;
                NextUpdate(market, depth);
                handler.OnRtnDepthMarketData(&depth);
                ++updates;
            });
        const double pathSeconds = state.counters["path_us"] * 1e-6 * static_cast<double>(updates);
        if (pathSeconds > 0) {
            state.counters["updates_per_s"] = static_cast<double>(updates) / pathSeconds;
            state.counters["forced_write_share"] =
                static_cast<double>(g_forcedWriteNanoseconds.load()) * 1e-9 / pathSeconds;
        }
        // The destructor would write what is still cached; that is not part of any update.
        g_tickStorageMode.store(StorageOff);
        handler.tickStorage.tickCache.clear();
    }
    TickDataStorage::setForceToDisk(nullptr);
    TickDataStorage::setClock(nullptr);
    g_clientCallback.store(nullptr);
    g_tickDir[0] = '\0';
}

}  // namespace

BENCHMARK_CAPTURE(VendorThreadCapacity, 2000_binary_ticks_flush_1s, 1)->MinTime(2)->UseManualTime();
// For comparison: a longer interval batches ten times as many ticks into each forced write.
BENCHMARK_CAPTURE(VendorThreadCapacity, 2000_binary_ticks_flush_10s, 10)->MinTime(2)->UseManualTime();
