#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all, then prints each path's cost as a ratio to the
# baseline timed in the same run, with its goal. Arguments go to the benchmark program, for example
# --benchmark_filter=KlineAppend. Google Benchmark comes with scripts/install-deps.sh.
# TESSALY_BENCH_BUILD: build folder (default build-release); TESSALY_BENCH_REPETITIONS: runs of each
# benchmark (default 3; the summary shows the median).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TESSALY_BENCH_BUILD:-build-release}
repetitions=${TESSALY_BENCH_REPETITIONS:-3}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tessaly_bench >/dev/null

results="$build/bench-results.json"
"$build/bench/tessaly_bench" --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"

python3 - "$results" <<'PY'
import json, sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
rows = {}
for run in runs:
    if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
        continue
    if "ratio" not in run:
        continue
    rows[run.get("run_name", run["name"])] = run
# A goal given as a margin above the floor row of the K-line appends, measured in the same run.
floor = rows.get("DepthUpdate/binary_kline_append_system_calls_alone_50/manual_time")
for run in rows.values():
    if run.get("goal_above_floor", 0) > 0 and floor is not None:
        run["goal"] = floor["ratio"] + run["goal_above_floor"]
print()
print("%-62s %10s %8s  %s" % ("benchmark (median of the runs)", "ratio", "goal", ""))
missed = 0
for name, run in rows.items():
    goal = run.get("goal", 0)
    verdict = ""
    if goal > 0:
        verdict = "met" if run["ratio"] <= goal else "NOT MET"
        missed += run["ratio"] > goal
    if "updates_per_s" in run:
        verdict = "%.0f updates a second, %.0f%% of it in forced writes" % (
            run["updates_per_s"], 100 * run.get("forced_write_share", 0))
    print("%-62s %9.2fx %8s  %s" % (name.replace("/manual_time", ""), run["ratio"],
                                    "%.3gx" % goal if goal > 0 else "-", verdict))
print()
print("every goal met" if missed == 0 else "%d goal(s) not met" % missed)
PY
