// A recording process killed at varied moments, in each storage form: after every kill and after one more
// clean run on the same files, every file is whole, and every tick whose write was reported is in its file
// exactly once. Each recording runs in a child process that the test kills with SIGKILL.
#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(CrashRecording, KilledWhileRecording) {
    GTEST_SKIP() << "needs fork and SIGKILL; the repairs after a crash are tested on every platform by the "
                    "tick and K-line file tests";
}

#else

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "process_state.h"
#include "sim_front.h"
#include "tessaly_ctp.h"
#include "tick_data_storage.h"
#include "tick_file_header.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKillsPerForm = 15;
constexpr int kTicksPerRun = 20000;  // far more than a run lives to write
constexpr int kCleanRunTicks = 300;

// The child's state: the pipe its reports go to, the ticks pushed and not yet reported written (oldest
// first, by their cumulative volumes) and the market time of the tick being pushed.
int g_reportPipe = -1;
std::vector<uint64_t> g_unreported;
uint64_t g_pushing = 0;
TessalyClass* g_object = nullptr;

// The store's clock follows the market time, so a flush interval batches a fixed number of ticks.
std::chrono::system_clock::time_point MarketClock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1735866000 + g_pushing / 10));
}

// The child tells the parent of every tick whose write the library reported: a report of n ticks covers the
// oldest n pushed and not yet reported, since the cache writes in arrival order.
void TESSALY_STDCALL ChildCallback(int32_t code, int32_t, TessalyValue value1, TessalyValue value2) {
    if (code == MSG_LOG_TEXT) {
        const char* text = reinterpret_cast<const char*>(value1);
        for (const char* success : {"写入二进制数据：", "写入XML数据：", "写入JSON数据："}) {
            const size_t length = std::strlen(success);
            if (std::strncmp(text, success, length) != 0) continue;
            const size_t count =
                std::min<size_t>(std::strtoul(text + length, nullptr, 10), g_unreported.size());
            std::string lines;
            for (size_t i = 0; i < count; ++i) lines += std::to_string(g_unreported[i]) + "\n";
            g_unreported.erase(g_unreported.begin(),
                               g_unreported.begin() + static_cast<std::ptrdiff_t>(count));
            if (write(g_reportPipe, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
                _exit(3);
        }
    } else if ((code == MSG_TICK_DATA || code == MSG_KLINE_S5 || code == MSG_KLINE_M1 ||
                code == MSG_KLINE_M5) &&
               g_object != nullptr) {
        g_object->ReleaseRecord(reinterpret_cast<void*>(value2));
    }
}

// Records ticks first, first + 1, ... (their cumulative volumes), ten to a second of market time from
// 09:00:00, with the cache flush interval given, until it is killed or has pushed count ticks; a clean run
// then lets the library go and exits.
[[noreturn]] void Record(const std::string& dir, int mode, int interval, uint64_t first, int count,
                         int reportPipe) {
    g_reportPipe = reportPipe;
    simfront_reset();
    TickDataStorage::setClock(&MarketClock);
    g_object = CreateMdClass();
    if (g_object == nullptr) _exit(4);
    const int initialized = g_object->Initialize((dir + "/flow").c_str(), (dir + "/data").c_str(),
                                                 ChildCallback, PayloadRecord, nullptr);
    if (initialized >= -8 && initialized <= -1) _exit(5);
    g_object->SetStorageModes(mode, mode);
    g_object->SetCacheFlushInterval(interval);
    if (g_object->Connect(nullptr) != 0) _exit(6);
    for (int i = 0; i < 500 && !g_loggedIn.load(); ++i) usleep(10000);
    if (!g_loggedIn.load()) _exit(7);
    for (int i = 0; i < count; ++i) {
        g_pushing = first + static_cast<uint64_t>(i);
        const uint64_t second = g_pushing / 10;
        char time[64];
        std::snprintf(
            time, sizeof time, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(9 + second / 3600),
            static_cast<unsigned long long>(second / 60 % 60), static_cast<unsigned long long>(second % 60));
        tick_test::DepthFields fields;
        fields.updateTime = time;
        fields.millisec = static_cast<int>(g_pushing % 10) * 100;
        fields.volume = static_cast<int>(g_pushing);
        fields.lastPrice = 3000.0 + static_cast<double>(g_pushing % 97);
        CThostFtdcDepthMarketDataField depth = tick_test::MakeDepth(fields);
        g_unreported.push_back(g_pushing);
        if (!simfront_push_depth(&depth)) _exit(8);
    }
    DeleteMdClass(g_object);  // writes what is cached and the open bars, and closes the files
    _exit(0);
}

// Everything the child reported until its end; false when it had to be killed for taking too long.
struct ChildRun {
    std::vector<uint64_t> reported;
    int status = 0;
};

bool ReadReports(int fd, std::string* pending, ChildRun* run, int timeoutMs) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, timeoutMs);
    if (polled <= 0) return polled == 0;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;  // end of the pipe
    pending->append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = pending->find('\n')) != std::string::npos) {
        run->reported.push_back(std::stoull(pending->substr(0, end)));
        pending->erase(0, end + 1);
    }
    return true;
}

// Starts a child recording; kills it `delayMs` after its first reported tick, or lets it finish when the
// delay is negative.
ChildRun RecordInChild(const std::string& dir, int mode, int interval, uint64_t first, int count,
                       int delayMs) {
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Record(dir, mode, interval, first, count, fds[1]);
    }
    close(fds[1]);
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    std::chrono::steady_clock::time_point killAt{};
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) {
            ADD_FAILURE() << "the recording child took too long";
            kill(child, SIGKILL);
            break;
        }
        if (delayMs >= 0 && !killed && !run.reported.empty()) {
            if (killAt == std::chrono::steady_clock::time_point{})
                killAt = now + std::chrono::milliseconds(delayMs);
            if (now >= killAt) {
                kill(child, SIGKILL);
                killed = true;
            }
        }
        if (!ReadReports(fds[0], &pending, &run, killed || delayMs < 0 ? 1000 : 1)) break;
    }
    while (ReadReports(fds[0], &pending, &run, 1000)) {
    }
    close(fds[0]);
    waitpid(child, &run.status, 0);
    return run;
}

std::string TickPath(const std::string& data, int mode) {
    const char* directory = mode == StorageBinary ? "TickBinary"
                            : mode == StorageXML  ? "TickXML"
                                                  : "TickJSON";
    const char* extension = mode == StorageBinary ? ".tick" : mode == StorageXML ? ".xml" : ".json";
    return data + "/" + directory + "/rb2505/rb2505_20250103" + extension;
}

// Every K-line file parses (XML, JSON) or, when `exact`, holds whole records (binary).
void CheckKlineFiles(const std::string& data, bool exact) {
    if (!fs::exists(data)) return;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        const std::string top = fs::relative(entry.path(), data).begin()->string();
        if (entry.path().extension() == ".tmp") continue;      // a rewrite the kill stopped; never renamed
        if (entry.path().extension() == ".journal") continue;  // a splice the kill stopped
        if (top == "KLineBinary" && exact) {
            EXPECT_EQ(entry.file_size() % sizeof(KlineData), 0u) << path;
        } else if (top == "KLineXML") {
            const std::string bytes = tick_test::ReadFileBytes(path);
            tinyxml2::XMLDocument document;
            EXPECT_EQ(document.Parse(bytes.c_str(), bytes.size()), tinyxml2::XML_SUCCESS) << path;
        } else if (top == "KLineJSON") {
            EXPECT_FALSE(nlohmann::json::parse(tick_test::ReadFileBytes(path), nullptr, false).is_discarded())
                << path;
        }
    }
}

// Each tick at most once, and every reported tick present.
void CheckTicks(const std::vector<uint64_t>& inFile, const std::set<uint64_t>& reported,
                const std::string& when) {
    std::map<uint64_t, int> seen;
    for (uint64_t volume : inFile) ++seen[volume];
    int duplicates = 0;
    for (const auto& item : seen) duplicates += item.second > 1 ? 1 : 0;
    EXPECT_EQ(duplicates, 0) << when;
    int missing = 0;
    for (uint64_t volume : reported) missing += seen.count(volume) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0) << when << ": " << reported.size() << " reported, " << inFile.size()
                          << " in the file";
}

class CrashRecording : public ::testing::TestWithParam<int> {};

TEST_P(CrashRecording, KilledWhileRecording) {
    const int mode = GetParam();
    const std::string dir = (fs::temp_directory_path() /
                             ("tessaly_crash_" + std::to_string(mode) + "_" + std::to_string(getpid())))
                                .string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string data = dir + "/data";
    const std::string tickFile = TickPath(data, mode);
    std::set<uint64_t> reported;
    uint64_t first = 1;
    for (int k = 0; k < kKillsPerForm; ++k) {
        // Varied moments, from right after the first write to 60 ms on; every other run writes each tick at
        // once, the others in batches of 50 (5 seconds of market time), which take longer to write.
        const int delayMs = (k * 17) % 60;
        const int interval = k % 2 == 0 ? 0 : 5;
        ChildRun run = RecordInChild(dir, mode, interval, first, kTicksPerRun, delayMs);
        ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
            << "kill " << k << ": the child ended with status " << run.status;
        ASSERT_FALSE(run.reported.empty()) << "kill " << k;
        reported.insert(run.reported.begin(), run.reported.end());
        first += kTicksPerRun;

        // What a restart finds: text files are closed as the library closes them, then everything is read.
        if (mode != StorageBinary) {
            std::memset(g_tickDir, 0, sizeof g_tickDir);
            std::memcpy(g_tickDir, data.data(), data.size());
            TickDataStorage closer;
            closer.tickCache["rb2505_20250103"];
            closer.flushAll();
        }
        const std::string when = "after kill " + std::to_string(k);
        CheckTicks(tick_test::TickVolumesInFile(tickFile, mode, false), reported, when);
        CheckKlineFiles(data, false);
        if (HasFailure()) break;
    }

    ChildRun clean = RecordInChild(dir, mode, 5, first, kCleanRunTicks, -1);
    ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << "status " << clean.status;
    EXPECT_EQ(clean.reported.size(), static_cast<size_t>(kCleanRunTicks));
    reported.insert(clean.reported.begin(), clean.reported.end());
    CheckTicks(tick_test::TickVolumesInFile(tickFile, mode, true), reported, "after the clean run");
    CheckKlineFiles(data, true);
    std::memset(g_tickDir, 0, sizeof g_tickDir);
    if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(EachForm, CrashRecording, ::testing::Values(StorageBinary, StorageXML, StorageJSON),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == StorageBinary ? "Binary"
                                    : info.param == StorageXML  ? "Xml"
                                                                : "Json";
                         });

}  // namespace

#endif  // _WIN32
