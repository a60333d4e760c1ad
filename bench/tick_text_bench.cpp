// Writing one flush of ticks to an XML or JSON tick file against a plain write of the very bytes the
// writer produces.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "paths.h"
#include "store_settings.h"
#include "tick_data_storage.h"

namespace {

// Keeps its arguments observable, so the optimizer can't drop a call, and otherwise does nothing,
// leaving almost no client time in the measurement.
void TESSALY_STDCALL QuietClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    benchmark::DoNotOptimize(code + flag);
    benchmark::DoNotOptimize(value1);
    benchmark::DoNotOptimize(value2);
}

// Depends only on the index, so every run writes the same ticks. They come two to a second: index
// 3 gets t = 1735867801 and ms = 500.
std::vector<TickData> Ticks(int count) {
    std::vector<TickData> ticks(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TickData& tick = ticks[static_cast<size_t>(i)];
        // Fields not assigned below stay zero.
        std::memset(&tick, 0, sizeof tick);
        tick.t = 1735867800u + static_cast<uint64_t>(i / 2);
        tick.ms = static_cast<uint16_t>(i % 2 * 500);
        // Runs from 3500.5 to 3516.5, so the bid and ask one point either side (3499.5 to 3517.5)
        // stay between the fixed low and high.
        tick.lp = 3500 + i % 17 + 0.5;
        tick.op = 3490;
        tick.hp = 3520;
        tick.lop = 3480.25;
        tick.ap = 3501.37;
        tick.v = static_cast<uint32_t>(i % 40);
        tick.oi = 200000u + static_cast<uint64_t>(i % 31);
        tick.tv = 1000u + static_cast<uint64_t>(i);
        tick.tt = 35000000.0 + i * 35000.0;
        tick.bp1 = tick.lp - 1;
        tick.bv1 = 12;
        tick.ap1 = tick.lp + 1;
        tick.av1 = 9;
    }
    return ticks;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps offsets here equal to the sizes file_size reports. A file that can't be
    // opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TickTextWrite(benchmark::State& state, int mode) {
    bench::ScratchFolder root("tick_text");
    std::snprintf(g_tickDir, sizeof g_tickDir, "%s", root.path().string().c_str());
    g_clientCallback.store(QuietClient);
    TickDataStorage storage;
    const std::vector<TickData> ticks = Ticks(static_cast<int>(state.range(0)));
    const std::string path = storage.generateFileName("rb2505", "20250103", mode);
    const std::string plainPath = storage.generateFileName("rb2506", "20250103", mode);
    storage.initializeFile(path, mode);
    // Must be read before any tick is written: it is both the offset where the tick bytes start
    // and the length both files are cut back to.
    const uintmax_t preamble = std::filesystem::file_size(platform::FsPath(path));
    auto write = [&] {
        if (mode == StorageXML) {
            storage.writeXmlData(path, ticks);
        } else {
            storage.writeJsonData(path, ticks);
        }
    };
    // The bytes the writer appends to a file that holds only its preamble.
    write();
    const std::string bytes = FileBytes(path).substr(static_cast<size_t>(preamble));
    // The temporary stream closes at the end of this statement, so the preamble is in the file
    // before the plain write first appends to it.
    std::ofstream(plainPath, std::ios::binary) << FileBytes(path).substr(0, static_cast<size_t>(preamble));
    bench::MeasureAgainst(
        state, 10, 1,
        [&] {
            // Opening and closing the file belong to the baseline's cost.
            std::ofstream out(plainPath, std::ios::binary | std::ios::app);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        },
        write,
        [&] {
            // Without this cut both files would keep growing, and the first round would start with
            // the sample batch still in one of them.
            std::filesystem::resize_file(platform::FsPath(path), preamble);
            std::filesystem::resize_file(platform::FsPath(plainPath), preamble);
        });
    // These settings are process-wide and would otherwise carry over into the next benchmark.
    g_clientCallback.store(nullptr);
    g_tickDir[0] = '\0';
}

}  // namespace

BENCHMARK_CAPTURE(TickTextWrite, xml, StorageXML)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(TickTextWrite, json, StorageJSON)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
