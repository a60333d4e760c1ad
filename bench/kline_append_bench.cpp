// One live K-line append to a long XML or JSON K-line file against one to a short file: the "min1" and
// "Day" files grow across sessions, so an append that reads or rewrites the whole file falls behind. The
// first append of a process, which knows nothing of the file yet, is timed apart: a recorder restarts every
// day.
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "kline_file_guard.h"
#include "kline_manager.h"
#include "store_settings.h"

namespace {

// Builds bar number `index` from the index alone, so the bars written to a file and those appended
// later form one unbroken series. The price fields keep l below o, o below c and c below h. Times
// rise by 60 seconds a bar with no break between days: they don't follow the day text of DayOf.
KlineData Bar(int index) {
    KlineData kline{};
    kline.t = 1735866000u + static_cast<uint64_t>(index) * 60u;
    kline.o = 3500 + index % 13;
    kline.h = kline.o + 4.5;
    kline.l = kline.o - 3;
    kline.c = kline.o + 1;
    kline.v = 120u + static_cast<uint64_t>(index % 50);
    kline.to = 4.2e6 + index * 1.25;
    kline.pc = index % 7 - 3;
    kline.tc = 119;
    return kline;
}

std::string DayOf(int index, int barsPerDay) {
    const int day = index / barsPerDay;
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", 2000 + day / 336, 1 + day / 28 % 12, 1 + day % 28);
    return text;
}

// Keeps the cents of a turnover: 4200001.25 stays whole here, where General would cut it to
// "4.2e+06".
std::string Fixed2(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Six significant digits without trailing zeros, enough for these prices: 3504.5 gives "3504.5"
// and 3500 gives "3500".
std::string General(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A file in the form the live appends leave, with `bars` bars of `barsPerDay` a day.
void WriteXmlFile(const std::string& path, const std::string& instrument, int bars, int barsPerDay) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<KlineData instrumentID=\"" +
                       instrument + "\" type=\"KLineM1\" createTime=\"1735866000\">\r\n";
    for (int i = 0; i < bars; ++i) {
        if (i % barsPerDay == 0) {
            if (i > 0) text += "  </TradingDay>\r\n";
            text += "  <TradingDay day=\"" + DayOf(i, barsPerDay) + "\">\r\n";
        }
        const KlineData k = Bar(i);
        text += "    <K>\r\n";
        text += "      <t>" + std::to_string(k.t) + "</t>\r\n";
        text += "      <o>" + General(k.o) + "</o>\r\n";
        text += "      <h>" + General(k.h) + "</h>\r\n";
        text += "      <l>" + General(k.l) + "</l>\r\n";
        text += "      <c>" + General(k.c) + "</c>\r\n";
        text += "      <v>" + std::to_string(k.v) + "</v>\r\n";
        text += "      <to>" + Fixed2(k.to) + "</to>\r\n";
        text += "      <pc>" + std::to_string(k.pc) + "</pc>\r\n";
        text += "      <tc>" + std::to_string(k.tc) + "</tc>\r\n";
        text += "    </K>\r\n";
    }
    text += "  </TradingDay>\r\n</KlineData>\r\n";
    std::ofstream(path, std::ios::binary) << text;
}

void WriteJsonFile(const std::string& path, const std::string& instrument, int bars, int barsPerDay) {
    nlohmann::json document = nlohmann::json::object();
    document["createTime"] = 1735866000;
    document["instrumentID"] = instrument;
    document["type"] = "KLineM1";
    nlohmann::json klines = nlohmann::json::array();
    for (int i = 0; i < bars; ++i) {
        const KlineData k = Bar(i);
        klines.push_back({{"C", k.c},
                          {"H", k.h},
                          {"L", k.l},
                          {"O", k.o},
                          {"Pc", k.pc},
                          {"T", k.t},
                          {"Tc", k.tc},
                          {"Td", DayOf(i, barsPerDay)},
                          {"To", k.to},
                          {"V", k.v}});
    }
    document["klines"] = std::move(klines);
    std::string text;
    for (char c : document.dump(4) + "\n") {
        if (c == '\n') text += '\r';
        text += c;
    }
    std::ofstream(path, std::ios::binary) << text;
}

void KlineAppend(benchmark::State& state, int mode, bool firstAppend) {
    bench::ZoneScope zone("CST-8");
    bench::ScratchFolder root("kline_append");
    std::snprintf(g_tickDir, sizeof g_tickDir, "%s", root.path().string().c_str());
    KlineManager manager;
    const KlinePeriodConfig& row = g_klinePeriods[1];
    const int longBars = static_cast<int>(state.range(0));
    const int shortBars = static_cast<int>(state.range(1));
    const int barsPerDay = static_cast<int>(state.range(2));
    const std::string longPath = manager.BuildKlineFilePath("rb2501", row.key, static_cast<int8_t>(mode), "");
    const std::string shortPath =
        manager.BuildKlineFilePath("rb2502", row.key, static_cast<int8_t>(mode), "");
    if (mode == StorageXML) {
        WriteXmlFile(longPath, "rb2501", longBars, barsPerDay);
        WriteXmlFile(shortPath, "rb2502", shortBars, barsPerDay);
    } else {
        WriteJsonFile(longPath, "rb2501", longBars, barsPerDay);
        WriteJsonFile(shortPath, "rb2502", shortBars, barsPerDay);
    }
    int longNext = longBars, shortNext = shortBars;
    auto appendWith = [&](KlineManager& appender, const char* instrument, int& next) {
        const KlineData kline = Bar(next);
        const std::string day = DayOf(next, barsPerDay);
        ++next;
        if (mode == StorageXML) {
            appender.AppendKlineXml(row.name, instrument, day, kline, row);
        } else {
            appender.AppendKlineJson(row.name, instrument, day, kline, row);
        }
    };
    auto append = [&](const char* instrument, int& next) { appendWith(manager, instrument, next); };
    auto appendFirst = [&](const char* instrument, int& next) {
        KlineManager fresh;
        appendWith(fresh, instrument, next);
    };
    if (firstAppend) {
        // Every append is the first of its process: a new manager, and the process's memory of the files'
        // ends cleared before each.
        bench::MeasureAgainst(
            state, 3, 1, [&] { appendFirst("rb2502", shortNext); }, [&] { appendFirst("rb2501", longNext); },
            [] { KlineFileGuard::ForgetFileEnds(); });
    } else {
        // The first append of a process to a file it did not write itself may take longer; it is not timed.
        append("rb2501", longNext);
        append("rb2502", shortNext);
        bench::MeasureAgainst(
            state, 3, 1, [&] { append("rb2502", shortNext); }, [&] { append("rb2501", longNext); });
    }
    g_tickDir[0] = '\0';
}

}  // namespace

BENCHMARK_CAPTURE(KlineAppend, xml_100000_vs_100_bars, StorageXML, false)
    ->Args({100000, 100, 240})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KlineAppend, json_100000_vs_100_bars, StorageJSON, false)
    ->Args({100000, 100, 240})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The first append of a fresh process to a "min1" file of 50 days of 401 bars against one of 100 bars.
BENCHMARK_CAPTURE(KlineAppend, xml_first_append_20050_vs_100_bars, StorageXML, true)
    ->Args({20050, 100, 401})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KlineAppend, json_first_append_20050_vs_100_bars, StorageJSON, true)
    ->Args({20050, 100, 401})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
