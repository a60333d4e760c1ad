// What one depth update costs on the vendor thread: the payload, the tick store with its cache and files,
// and the live K-lines with theirs, all handled before the next update can arrive. The baseline fills the
// same vendor record, copies it and calls a no-op callback.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "store_settings.h"

namespace {

using bench::Market;

void TESSALY_STDCALL DiscardingClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    (void)flag, (void)value1;
    // A client gives the copies back, as the protocol asks.
    if (code == MSG_TICK_DATA || code == MSG_KLINE_S5 || code == MSG_KLINE_M1 || code == MSG_KLINE_M5) {
        ::operator delete(reinterpret_cast<void*>(value2));
    }
    benchmark::DoNotOptimize(value2);
}

// Releases the MarketDataRecord copies of PayloadRecord too.
void TESSALY_STDCALL RecordClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    if (code == MSG_RTN_DEPTH_MARKET_DATA) {
        ::operator delete(reinterpret_cast<void*>(value2));
        return;
    }
    DiscardingClient(code, flag, value1, value2);
}

void TESSALY_STDCALL NoOpClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    benchmark::DoNotOptimize(code + flag);
    benchmark::DoNotOptimize(value1);
    benchmark::DoNotOptimize(value2);
}

// The baseline of every row: the vendor record of the next update filled, copied and handed to a no-op
// callback.
class Baseline {
  public:
    explicit Baseline(int instruments) : market_(instruments) {}
    void Update() {
        CThostFtdcDepthMarketDataField depth;
        market_.Fill(depth);
        std::memcpy(&copy_, &depth, sizeof copy_);
        benchmark::DoNotOptimize(&copy_);
        noOp_(MSG_RTN_DEPTH_MARKET_DATA, 0, reinterpret_cast<TessalyValue>(copy_.InstrumentID),
              reinterpret_cast<TessalyValue>(&copy_));
    }

  private:
    Market market_;
    CThostFtdcDepthMarketDataField copy_;
    ClientCallback volatile noOp_ = NoOpClient;
};

struct Setup {
    int payloadFormat;
    int tickMode;
    int klineMode;
    int instruments;
    int flushInterval;          // seconds of the system clock
    const char* zone;           // nullptr: TZ unset
    double goal;                // 0: no goal, shown for comparison
    double goalAboveFloor = 0;  // the goal as a margin above the floor row of the K-line appends
};

void DepthUpdate(benchmark::State& state, Setup setup) {
    bench::ZoneScope zone(setup.zone);
    bench::ScratchFolder root("depth");
    std::snprintf(g_tickDir, sizeof g_tickDir, "%s", root.path().string().c_str());
    ClientCallback client = setup.payloadFormat == PayloadRecord ? RecordClient : DiscardingClient;
    g_clientCallback.store(client);
    g_tickStorageMode.store(setup.tickMode);
    g_klineStorageMode.store(setup.klineMode);
    g_cacheFlushInterval.store(setup.flushInterval);
    {
        CustomMdSpi handler;
        handler.SetCallback(client, setup.payloadFormat);
        Market market(setup.instruments);
        // Every instrument has its cache entry, bars and files before timing starts.
        for (int i = 0; i < setup.instruments * 4; ++i) {
            CThostFtdcDepthMarketDataField depth;
            market.Fill(depth);
            handler.OnRtnDepthMarketData(&depth);
        }
        Baseline baseline(setup.instruments);
        bench::MeasureAgainst(
            state, setup.goal, 1000, [&] { baseline.Update(); },
            [&] {
                CThostFtdcDepthMarketDataField depth;
                market.Fill(depth);
                handler.OnRtnDepthMarketData(&depth);
            });
        if (setup.goalAboveFloor > 0) state.counters["goal_above_floor"] = setup.goalAboveFloor;
        // The destructor writes what is still cached; that is not part of any update.
        g_tickStorageMode.store(StorageOff);
        handler.tickStorage.tickCache.clear();
        handler.klineManager.barStates.clear();
    }
    g_clientCallback.store(nullptr);
    g_tickDir[0] = '\0';
}

const char* const kFixedZone = "CST-8";

// The store's clock in the memory row: the market time of the update being handled.
std::atomic<int64_t> g_marketSeconds{0};
std::chrono::system_clock::time_point MarketClock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(g_marketSeconds.load()));
}

int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// A recorder of 200 instruments through five market days (half an hour of updates each), binary ticks
// and K-lines, a 600-second flush interval, the store's clock following market time. Runs in a child
// process, so that the row sees only its own memory; the ratio is the resident size after the fifth day
// to that after the first.
void RecorderMemory(benchmark::State& state) {
    constexpr int kInstruments = 200;
    constexpr int64_t kSession = 1800;
    constexpr int kDays = 5;
    bench::ZoneScope zone(kFixedZone);
    bench::ScratchFolder root("memory");
    double firstDay = 0, lastDay = 0;
    for (auto _ : state) {
        int channel[2];
        if (pipe(channel) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            std::snprintf(g_tickDir, sizeof g_tickDir, "%s", root.path().string().c_str());
            g_clientCallback.store(DiscardingClient);
            g_tickStorageMode.store(StorageBinary);
            g_klineStorageMode.store(StorageBinary);
            g_cacheFlushInterval.store(600);
            TickDataStorage::setClock(MarketClock);
            int64_t sizes[2] = {0, 0};
            {
                CustomMdSpi handler;
                handler.SetCallback(DiscardingClient, PayloadVendorRecord);
                Market market(kInstruments, kSession);
                for (int day = 0; day < kDays; ++day) {
                    while (market.DayNumber() == day) {
                        g_marketSeconds.store(1735689600 + day * 86400 + market.SecondOfDay());
                        CThostFtdcDepthMarketDataField depth;
                        market.Fill(depth);
                        handler.OnRtnDepthMarketData(&depth);
                    }
                    if (day == 0) sizes[0] = ResidentBytes();
                    if (day == kDays - 1) sizes[1] = ResidentBytes();
                }
                g_tickStorageMode.store(StorageOff);
            }
            const bool sent = write(channel[1], sizes, sizeof sizes) == static_cast<ssize_t>(sizeof sizes);
            _exit(sent ? 0 : 1);
        }
        close(channel[1]);
        int64_t sizes[2] = {0, 0};
        const bool got =
            child > 0 && read(channel[0], sizes, sizeof sizes) == static_cast<ssize_t>(sizeof sizes);
        close(channel[0]);
        int status = 0;
        if (child > 0) waitpid(child, &status, 0);
        if (!got || sizes[0] <= 0) {
            state.SkipWithError("the child process did not report");
            break;
        }
        firstDay = static_cast<double>(sizes[0]);
        lastDay = static_cast<double>(sizes[1]);
        state.SetIterationTime(1);
    }
    state.counters["day1_MB"] = firstDay / 1e6;
    state.counters["day5_MB"] = lastDay / 1e6;
    if (firstDay > 0) state.counters["ratio"] = lastDay / firstDay;
    state.counters["goal"] = 1.5;
}

// The least the binary K-line appends of the first two rows can cost: only their system calls, at the rate
// the market above finishes bars (per instrument, a five-second bar every 10 updates, a minute and a "day"
// bar every 120, a five-minute bar every 600: 71 appends in 600 updates), in files of the same folders.
// Each append opens, writes and closes its file; with `locked`, it also takes the writer lock on its
// descriptor and looks at the file's size and identity, as the appends do. What the first two rows cost
// beyond this is the library's own work.
void KlineAppendSystemCalls(benchmark::State& state, bool locked) {
    bench::ScratchFolder root("depth_floor");
    const std::filesystem::path folder = root.path() / "KLineBinary" / "sec5";
    std::filesystem::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i)
        paths.push_back((folder / ("rb" + std::to_string(2500 + i) + "_20250101.sec5")).string());
    Baseline baseline(50);
    char record[64] = {};
    int owed = 0;
    size_t next = 0;
    bench::MeasureAgainst(
        state, 0, 1000, [&] { baseline.Update(); },
        [&] {
            owed += 71;
            if (owed < 600) return;
            owed -= 600;
            const char* path = paths[next].c_str();
            next = (next + 1) % paths.size();
            const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) return;
            if (locked) {
                struct stat own;
                benchmark::DoNotOptimize(flock(fd, LOCK_EX));
                benchmark::DoNotOptimize(fstat(fd, &own));
            }
            const off_t end = lseek(fd, 0, SEEK_END);
            benchmark::DoNotOptimize(pwrite(fd, record, sizeof record, end));
            close(fd);
        });
}

}  // namespace

// First, while the process is still small: the child it starts inherits its resident pages.
BENCHMARK(RecorderMemory)->Name("DepthUpdate/recorder_memory_day5_vs_day1")->Iterations(1)->UseManualTime();

// The rows of the vendor-thread budget. The first two: at most 8x the baseline above the system calls of
// their K-line appends (the floor row below; scripts/bench.sh works the goal out).
BENCHMARK_CAPTURE(DepthUpdate, binary_ticks_and_klines_50_TZ_set,
                  Setup{PayloadVendorRecord, StorageBinary, StorageBinary, 50, 1, kFixedZone, 0, 8})
    ->UseManualTime();
BENCHMARK_CAPTURE(DepthUpdate, binary_ticks_and_klines_50_TZ_unset,
                  Setup{PayloadVendorRecord, StorageBinary, StorageBinary, 50, 1, nullptr, 0, 8})
    ->UseManualTime();
BENCHMARK_CAPTURE(DepthUpdate, binary_ticks_2000,
                  Setup{PayloadVendorRecord, StorageBinary, StorageOff, 2000, 1, kFixedZone, 15})
    ->UseManualTime();

// The same without the K-line files, whose appends (a lock, an open, a write and a close for every finished
// bar, a five-second bar every ten updates of an instrument) are a large part of what the first row costs:
// the library's own work on the update.
BENCHMARK_CAPTURE(DepthUpdate, binary_ticks_callback_klines_50_TZ_set,
                  Setup{PayloadVendorRecord, StorageBinary, StorageCallbackOnly, 50, 1, kFixedZone, 7})
    ->UseManualTime();
BENCHMARK_CAPTURE(DepthUpdate, binary_ticks_callback_klines_50_TZ_unset,
                  Setup{PayloadVendorRecord, StorageBinary, StorageCallbackOnly, 50, 1, nullptr, 7})
    ->UseManualTime();

// The floor of the first two rows: the system calls alone of their binary K-line appends, writer lock
// included; and for comparison the open, write and close alone.
BENCHMARK_CAPTURE(KlineAppendSystemCalls, locked, true)
    ->Name("DepthUpdate/binary_kline_append_system_calls_alone_50")
    ->UseManualTime();
BENCHMARK_CAPTURE(KlineAppendSystemCalls, unlocked, false)
    ->Name("DepthUpdate/binary_kline_append_open_write_close_alone_50")
    ->UseManualTime();

// The payload forms alone, for comparison.
BENCHMARK_CAPTURE(DepthUpdate, record_payload,
                  Setup{PayloadRecord, StorageOff, StorageOff, 50, 1, kFixedZone, 0})
    ->UseManualTime();
BENCHMARK_CAPTURE(DepthUpdate, vendor_record_payload,
                  Setup{PayloadVendorRecord, StorageOff, StorageOff, 50, 1, kFixedZone, 0})
    ->UseManualTime();
BENCHMARK_CAPTURE(DepthUpdate, text_payload, Setup{PayloadText, StorageOff, StorageOff, 50, 1, kFixedZone, 0})
    ->UseManualTime();
BENCHMARK_CAPTURE(DepthUpdate, xml_payload, Setup{PayloadXML, StorageOff, StorageOff, 50, 1, kFixedZone, 0})
    ->UseManualTime();
BENCHMARK_CAPTURE(DepthUpdate, json_payload, Setup{PayloadJSON, StorageOff, StorageOff, 50, 1, kFixedZone, 0})
    ->UseManualTime();
