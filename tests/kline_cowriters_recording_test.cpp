// Writers of one K-line file meeting: live rows, a TDX import, managers of one process on their own threads
// and recorders in other processes. Whatever the order of their writes, the file stays one document and
// holds every bar once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "kline_live_support.h"
#include "platform.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kline_live;

namespace {

std::mutex g_textsMutex;
std::vector<std::string> g_texts;

// The client callback of these tests: the writers report from several threads.
void TESSALY_STDCALL SharedCallback(int32_t code, int32_t, TessalyValue value1, TessalyValue value2) {
    if (code == MSG_KLINE_S5 || code == MSG_KLINE_M1 || code == MSG_KLINE_M5) {
        delete reinterpret_cast<KlineData*>(value2);
        return;
    }
    std::lock_guard<std::mutex> hold(g_textsMutex);
    if (code == MSG_LOG_TEXT && value1 != 0) g_texts.push_back(reinterpret_cast<const char*>(value1));
}

int AnswerYes(const char*, const char*, unsigned) {
    return platform::kIdYes;
}

const char* ModeName(int mode) {
    return mode == StorageXML ? "XML" : mode == StorageJSON ? "JSON" : "binary";
}

// One bar of a file as the tests tell them apart: its time and its tick count.
struct Bar {
    uint64_t t;
    int64_t tc;
};

// The bars of a K-line file in file order; fails the test when the file is not one whole document of its
// form or is a splice journal.
std::vector<Bar> BarsOf(const std::filesystem::path& file, int mode) {
    const std::string bytes = ReadFileBytes(file);
    EXPECT_NE(bytes.rfind("TSJ", 0), 0u) << "a journal took the file's place";
    std::vector<Bar> bars;
    if (mode == StorageBinary) {
        EXPECT_EQ(bytes.size() % sizeof(KlineData), 0u);
        for (const KlineData& k : ReadKlineRecords(file)) bars.push_back({k.t, k.tc});
    } else if (mode == StorageXML) {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(bytes.c_str(), bytes.size()), tinyxml2::XML_SUCCESS) << bytes;
        const tinyxml2::XMLElement* root = document.RootElement();
        if (root == nullptr) return bars;
        EXPECT_EQ(bytes.compare(bytes.size() - 14, 14, "</KlineData>\r\n"), 0);
        for (const tinyxml2::XMLElement* day = root->FirstChildElement("TradingDay"); day != nullptr;
             day = day->NextSiblingElement("TradingDay")) {
            for (const tinyxml2::XMLElement* k = day->FirstChildElement("K"); k != nullptr;
                 k = k->NextSiblingElement("K")) {
                bars.push_back({std::stoull(k->FirstChildElement("t")->GetText()),
                                std::stoll(k->FirstChildElement("tc")->GetText())});
            }
        }
    } else {
        nlohmann::json document;
        try {
            document = nlohmann::json::parse(bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << bytes.substr(0, 200);
            return bars;
        }
        for (const nlohmann::json& k : document.at("klines")) {
            bars.push_back({k.at("T").get<uint64_t>(), k.at("Tc").get<int64_t>()});
        }
    }
    return bars;
}

// Every time of `wanted` once in the file, and nothing else.
void ExpectEachOnce(const std::vector<Bar>& bars, const std::vector<uint64_t>& wanted) {
    std::map<uint64_t, int> seen;
    for (const Bar& bar : bars) ++seen[bar.t];
    std::map<uint64_t, int> expected;
    for (uint64_t t : wanted) expected[t] = 1;
    EXPECT_EQ(seen, expected);
}

void Append(KlineManager& manager, int mode, const KlineData& k) {
    const KlinePeriodConfig& row = g_klinePeriods[1];
    switch (mode) {
        case StorageBinary:
            manager.AppendKlineBinary(row.name, "rb2505", "20250103", k);
            break;
        case StorageXML:
            manager.AppendKlineXml(row.name, "rb2505", "20250103", k, row);
            break;
        default:
            manager.AppendKlineJson(row.name, "rb2505", "20250103", k, row);
    }
}

std::filesystem::path MinuteFile(const std::filesystem::path& root, int mode) {
    switch (mode) {
        case StorageBinary:
            return root / "KLineBinary" / "min1" / "rb2505.min1";
        case StorageXML:
            return root / "KLineXML" / "min1" / "rb2505.xml";
        default:
            return root / "KLineJSON" / "min1" / "rb2505.json";
    }
}

class KlineCowriters : public KlineEngineTest {
  protected:
    void SetUp() override {
        KlineEngineTest::SetUp();
        g_clientCallback.store(&SharedCallback);
        platform::SetMessageBoxHandler(&AnswerYes);
        std::lock_guard<std::mutex> hold(g_textsMutex);
        g_texts.clear();
    }
    void TearDown() override {
        platform::SetMessageBoxHandler(nullptr);
        KlineEngineTest::TearDown();
    }
    static std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> hold(g_textsMutex);
        return g_texts;
    }
};

constexpr int kBarsPerWriter = 150;

// Writer w appends the bars w, w + writers, w + 2 writers, ... of one sequence.
KlineData WriterBar(int writer, int k, int writers) {
    const int n = k * writers + writer;
    return MakeKline(1735866000 + 60 * static_cast<uint64_t>(n), 3500 + n % 7, 3510, 3490, 3505, 10 + n,
                     1000.5 * n, n % 3 - 1, writer);
}

std::vector<uint64_t> AllTimes(int writers) {
    std::vector<uint64_t> times;
    for (int n = 0; n < writers * kBarsPerWriter; ++n)
        times.push_back(1735866000 + 60 * static_cast<uint64_t>(n));
    return times;
}

}  // namespace

// Managers of one process append to one file from their own threads.
TEST_F(KlineCowriters, ManagersOnTheirOwnThreadsEachLandEveryBarOnce) {
    for (int mode : {StorageBinary, StorageXML, StorageJSON}) {
        SCOPED_TRACE(ModeName(mode));
        constexpr int kWriters = 2;
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([w, mode] {
                KlineManager manager;
                for (int k = 0; k < kBarsPerWriter; ++k) Append(manager, mode, WriterBar(w, k, kWriters));
            });
        }
        for (std::thread& thread : threads) thread.join();
        ExpectEachOnce(BarsOf(MinuteFile(root(), mode), mode), AllTimes(kWriters));
        EXPECT_EQ(Texts(), std::vector<std::string>());
    }
}

// The live Day row appends to the JSON file that a TDX import of the same code replaces, on another thread.
TEST_F(KlineCowriters, LiveDayRowAndTdxImportOfTheSameFile) {
    const std::filesystem::path tdx = root() / "tdx" / "47#IF1509.day";
    std::string records;
    for (int32_t day : {20240311, 20240312, 20240313}) {
        const float prices[5] = {1, 2, 0.5f, 1.5f, 100};
        char record[32] = {};
        std::memcpy(record, &day, 4);
        std::memcpy(record + 4, prices, sizeof prices);
        const int32_t volume = 10;
        std::memcpy(record + 24, &volume, 4);
        records.append(record, sizeof record);
    }
    WriteFileBytes(tdx, records);
    const std::filesystem::path file = root() / "KLineJSON" / "Day" / "IF1509.json";
    g_klineStorageMode.store(StorageJSON);
    constexpr int kMinutes = 120;
    std::vector<uint64_t> live;
    for (int m = 1; m <= kMinutes; ++m) live.push_back(LocalTime(2025, 1, 3, 9, 0) + 60 * (m - 1));

    std::thread importer([&] {
        KlineManager manager;
        for (int round = 0; round < 30; ++round) {
            KlineData* out = nullptr;
            EXPECT_EQ(manager.GetTDXKlines(tdx.string().c_str(), &out, StorageJSON), 3);
            delete[] out;
        }
    });
    KlineManager recorder;
    for (int m = 0; m <= kMinutes; ++m) {
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:00", 9 + m / 60, m % 60);
        const CThostFtdcDepthMarketDataField md = MakeDepth(Depth().Instrument("IF1509").Time(time));
        recorder.UpdateRealtimeKlines(&md);
    }
    importer.join();
    // One last import and the bars after it: the file is the import and every bar appended since, once.
    KlineData* out = nullptr;
    ASSERT_EQ(recorder.GetTDXKlines(tdx.string().c_str(), &out, StorageJSON), 3);
    delete[] out;
    const std::vector<Bar> imported = BarsOf(file, StorageJSON);
    ASSERT_EQ(imported.size(), 3u);
    for (int m = kMinutes + 1; m <= kMinutes + 3; ++m) {
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:00", 9 + m / 60, m % 60);
        const CThostFtdcDepthMarketDataField md = MakeDepth(Depth().Instrument("IF1509").Time(time));
        recorder.UpdateRealtimeKlines(&md);
        live.push_back(LocalTime(2025, 1, 3, 9, 0) + 60 * (m - 1));
    }
    const std::vector<Bar> bars = BarsOf(file, StorageJSON);
    ASSERT_EQ(bars.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bars[i].tc, 8088) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bars[3 + i].t, live[kMinutes + i]) << i;
    for (const std::string& text : Texts()) {
        EXPECT_TRUE(text.rfind("成功:", 0) == 0) << text;
    }
}

#if !defined(_WIN32)
// Recorders in two processes append to one file at once.
TEST_F(KlineCowriters, TwoProcessesEachLandEveryBarOnce) {
    for (int mode : {StorageBinary, StorageXML, StorageJSON}) {
        SCOPED_TRACE(ModeName(mode));
        constexpr int kWriters = 2;
        std::vector<pid_t> children;
        for (int w = 0; w < kWriters; ++w) {
            std::fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                KlineManager manager;
                for (int k = 0; k < kBarsPerWriter; ++k) Append(manager, mode, WriterBar(w, k, kWriters));
                _exit(Texts().empty() ? 0 : 1);
            }
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ExpectEachOnce(BarsOf(MinuteFile(root(), mode), mode), AllTimes(kWriters));
    }
}
#endif
