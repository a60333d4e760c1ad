// What every benchmark here shares: each path is timed against a baseline in the same run, in alternating
// slices, so a busy machine slows both alike and the ratio of the two is the figure that counts.
#ifndef TESSALY_BENCH_SUPPORT_H
#define TESSALY_BENCH_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace bench {

// Runs `slice` baseline runs and `slice` path runs per iteration, the order swapped every iteration, and
// reports the path's time as the iteration time; `prepare` runs untimed before each slice. Counters: the
// two costs per run and their ratio, and the goal the ratio should stay within (0: none).
template <typename Baseline, typename Path, typename Prepare>
void MeasureAgainst(benchmark::State& state, double goal, int64_t slice, Baseline&& baseline, Path&& path,
                    Prepare&& prepare) {
    using Clock = std::chrono::steady_clock;
    double baselineSeconds = 0;
    double pathSeconds = 0;
    int64_t runs = 0;
    bool pathFirst = false;
    for (auto _ : state) {
        double took[2] = {0, 0};  // baseline, path
        for (int half = 0; half < 2; ++half) {
            const bool timingPath = (half == 0) == pathFirst;
            prepare();
            const Clock::time_point start = Clock::now();
            for (int64_t i = 0; i < slice; ++i) {
                if (timingPath) {
                    path();
                } else {
                    baseline();
                }
            }
            took[timingPath ? 1 : 0] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        pathFirst = !pathFirst;
        baselineSeconds += took[0];
        pathSeconds += took[1];
        runs += slice;
        state.SetIterationTime(took[1]);
    }
    state.SetItemsProcessed(runs);
    if (runs == 0 || baselineSeconds <= 0) return;
    state.counters["baseline_us"] = baselineSeconds * 1e6 / static_cast<double>(runs);
    state.counters["path_us"] = pathSeconds * 1e6 / static_cast<double>(runs);
    state.counters["ratio"] = pathSeconds / baselineSeconds;
    state.counters["goal"] = goal;
}

template <typename Baseline, typename Path>
void MeasureAgainst(benchmark::State& state, double goal, int64_t slice, Baseline&& baseline, Path&& path) {
    MeasureAgainst(state, goal, slice, baseline, path, [] {});
}

// Sets the process's time zone for one benchmark and puts the previous one back afterwards. nullptr leaves
// TZ unset, so the C library reads the system's zone file.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        if (hadZone_) oldZone_ = old;
        if (zone != nullptr) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ~ZoneScope() {
        if (hadZone_) {
            setenv("TZ", oldZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    bool hadZone_ = false;
    std::string oldZone_;
};

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("tessaly_bench_" + name)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace bench

#endif  // TESSALY_BENCH_SUPPORT_H
