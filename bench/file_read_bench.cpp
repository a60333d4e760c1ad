// The two bulk readers against reading their file into memory: GetTDXKlines on a long minute file and
// ReadTickData of a whole tick file. Each is measured twice: with the page faults of fresh allocations on
// both sides (the memory a large read gets from the system is new), and with them kept out of both sides
// (the allocator keeps and reuses what was freed).
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "kline_manager.h"
#include "store_settings.h"
#include "tick_data_storage.h"

namespace {

void TESSALY_STDCALL QuietClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    benchmark::DoNotOptimize(code + flag);
    benchmark::DoNotOptimize(value1);
    benchmark::DoNotOptimize(value2);
}

// Makes large allocations come from the heap and stay there once freed, so a second allocation of the same
// size finds its pages already mapped; puts the defaults back afterwards.
class ReusedMemory {
  public:
    explicit ReusedMemory(bool reuse) : reuse_(reuse) {
        if (!reuse_) return;
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    ~ReusedMemory() {
        if (!reuse_) return;
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
    }
    ReusedMemory(const ReusedMemory&) = delete;
    ReusedMemory& operator=(const ReusedMemory&) = delete;

  private:
    bool reuse_;
};

// Reads a whole file, from `offset` on, into a new array: the baseline of both readers.
template <typename T>
void ReadIntoArray(const std::string& path, std::streamoff offset, size_t count) {
    std::ifstream file(path, std::ios::binary);
    std::unique_ptr<T[]> data(new (std::nothrow) T[count]);
    file.seekg(offset);
    file.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(count * sizeof(T)));
    benchmark::DoNotOptimize(data.get());
    benchmark::ClobberMemory();
}

// A .lc1 file of trading minutes, 240 a day, day after day from 2004 on.
void WriteLc1File(const std::string& path, int records) {
    std::vector<unsigned char> bytes(static_cast<size_t>(records) * 32);
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = 2004, month = 1, day = 1, minute = 0;
    for (int i = 0; i < records; ++i) {
        unsigned char* record = bytes.data() + static_cast<size_t>(i) * 32;
        // 09:31 to 11:30, then 13:01 to 15:00.
        const int minuteOfDay = minute < 120 ? 9 * 60 + 31 + minute : 13 * 60 + 1 + (minute - 120);
        const uint32_t word = (static_cast<uint32_t>(minuteOfDay) << 16) |
                              static_cast<uint32_t>(((year - 2004) << 11) + month * 100 + day);
        const float prices[5] = {3500.0f + static_cast<float>(i % 17), 3504.5f, 3497.0f, 3501.0f,
                                 4.2e6f + static_cast<float>(i % 1000)};
        const int32_t volume = 1200 + i % 300, last = i % 9;
        std::memcpy(record, &word, 4);
        std::memcpy(record + 4, prices, sizeof prices);
        std::memcpy(record + 24, &volume, 4);
        std::memcpy(record + 28, &last, 4);
        if (++minute == 240) {
            minute = 0;
            if (++day > kMonthDays[month - 1]) {
                day = 1;
                if (++month > 12) month = 1, ++year;
            }
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TdxImport(benchmark::State& state, const char* zone, bool reuse) {
    bench::ZoneScope zoneScope(zone);
    bench::ScratchFolder folder("tdx");
    const int records = static_cast<int>(state.range(0));
    const std::string path = (folder.path() / "sh600000.lc1").string();
    WriteLc1File(path, records);
    g_clientCallback.store(QuietClient);
    ReusedMemory memory(reuse);
    KlineManager manager;
    bench::MeasureAgainst(
        state, 2.5, 1, [&] { ReadIntoArray<unsigned char>(path, 0, static_cast<size_t>(records) * 32); },
        [&] {
            KlineData* klines = nullptr;
            benchmark::DoNotOptimize(manager.GetTDXKlines(path.c_str(), &klines, StorageOff));
            delete[] klines;
        });
    g_clientCallback.store(nullptr);
}

// Reads a whole file, from `offset` on, with one fread into a buffer that is kept: the baseline of the tick
// read with its allocation kept out.
void FreadIntoBuffer(const std::string& path, long offset, std::vector<char>& buffer) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    if (std::fseek(file, offset, SEEK_SET) == 0) {
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), file));
    }
    std::fclose(file);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
}

void ReadTicks(benchmark::State& state, bool reuse) {
    bench::ZoneScope zoneScope("CST-8");
    bench::ScratchFolder root("tick_read");
    std::snprintf(g_tickDir, sizeof g_tickDir, "%s", root.path().string().c_str());
    g_clientCallback.store(QuietClient);
    const int records = static_cast<int>(state.range(0));
    TickDataStorage storage;
    const std::string path = storage.generateFileName("rb2505", "20250103", StorageBinary);
    {
        std::vector<TickData> ticks(static_cast<size_t>(records));
        for (int i = 0; i < records; ++i) {
            std::memset(&ticks[static_cast<size_t>(i)], 0, sizeof(TickData));
            ticks[static_cast<size_t>(i)].t = 1735867800u + static_cast<uint64_t>(i / 2);
            ticks[static_cast<size_t>(i)].ms = static_cast<uint16_t>(i % 2 * 500);
            ticks[static_cast<size_t>(i)].lp = 3500 + i % 17;
        }
        storage.initializeFile(path, StorageBinary);
        storage.writeBinaryData(path, ticks);
    }
    ReusedMemory memory(reuse);
    // With the memory reused, the baseline reads into one buffer that is there from the start, and the read
    // under test gets pages that a former array of the same size had.
    std::vector<char> buffer(reuse ? static_cast<size_t>(records) * sizeof(TickData) : 0);
    if (reuse) {
        TickData* ticks = nullptr;
        storage.readTickData("rb2505", "20250103", 0, &ticks);
        delete[] ticks;
    }
    bench::MeasureAgainst(
        state, 1.3, 1,
        [&] {
            if (reuse) {
                FreadIntoBuffer(path, 170, buffer);
            } else {
                ReadIntoArray<TickData>(path, 170, static_cast<size_t>(records));
            }
        },
        [&] {
            TickData* ticks = nullptr;
            benchmark::DoNotOptimize(storage.readTickData("rb2505", "20250103", 0, &ticks));
            delete[] ticks;
        });
    g_clientCallback.store(nullptr);
    g_tickDir[0] = '\0';
}

}  // namespace

BENCHMARK_CAPTURE(TdxImport, lc1_TZ_set_fresh_memory, "CST-8", false)
    ->Arg(2000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TdxImport, lc1_TZ_unset_fresh_memory, nullptr, false)
    ->Arg(2000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TdxImport, lc1_TZ_set_reused_memory, "CST-8", true)
    ->Arg(2000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TdxImport, lc1_TZ_unset_reused_memory, nullptr, true)
    ->Arg(2000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadTicks, sorted_fresh_memory, false)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadTicks, sorted_reused_memory, true)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
