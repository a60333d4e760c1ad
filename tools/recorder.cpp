// The recorder: connects the library to the simulated front, subscribes, prints what arrives and records
// ticks and K-lines with the chosen storage modes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <iconv.h>
#endif

#include "sim_front.h"
#include "tessaly_ctp.h"

namespace {

struct Options {
    int seconds = 15;
    std::string flowDir = "recorder-out/flow";
    std::string dataDir = "recorder-out/data";
    int tickMode = StorageBinary;
    int klineMode = StorageBinary;
    int flushInterval = 1;
    int payload = PayloadRecord;
    double rate = 4;
    double speed = 60;
    int reconnectAt = 0;  // seconds into the run; 0: never
    std::vector<std::string> instruments;
};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_loggedIn{false};
std::atomic<bool> g_loggedOut{false};
std::atomic<long long> g_depthCount{0};
std::atomic<long long> g_tickCount{0};
std::atomic<long long> g_barCount{0};
std::atomic<bool> g_documentShown{false};
std::mutex g_printMutex;
std::map<std::string, double> g_lastPrices;
TessalyClass* g_object = nullptr;
int g_payload = PayloadRecord;

// Message texts are GBK; the terminal reads UTF-8.
std::string FromGbk(const char* text) {
    if (text == nullptr) return "(null)";
#if defined(_WIN32)
    return text;
#else
    iconv_t converter = iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1)) return text;
    std::string input(text);
    std::string output(input.size() * 3 + 1, '\0');
    char* in = &input[0];
    size_t inLeft = input.size();
    char* out = &output[0];
    size_t outLeft = output.size();
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
            if (outLeft == 0) break;
            *out++ = '?';  // keep going past a byte that is not GBK
            --outLeft;
            ++in;
            --inLeft;
        }
    }
    iconv_close(converter);
    output.resize(output.size() - outLeft);
    return output;
#endif
}

void Print(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_printMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string BarTime(uint64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    char text[32] = "?";
    if (std::tm* local = std::localtime(&time)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    return text;
}

const char* BarName(int code) {
    switch (code) {
        case MSG_KLINE_S5:
            return "5s";
        case MSG_KLINE_M1:
            return "1m";
        default:
            return "5m";
    }
}

void TESSALY_STDCALL OnEvent(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    char line[512];
    const char* text = reinterpret_cast<const char*>(value1);
    switch (code) {
        case MSG_LOG_TEXT:
            Print("[message] " + FromGbk(text));
            break;
        case MSG_FRONT_CONNECTED:
            Print("[front] connected");
            break;
        case MSG_RSP_USER_LOGIN:
            Print(value1 == 1 ? "[login] succeeded" : "[login] failed");
            g_loggedIn.store(value1 == 1);
            break;
        case MSG_RSP_USER_LOGOUT:
            Print(value1 == 1 ? "[logout] succeeded" : "[logout] failed");
            g_loggedOut.store(true);
            break;
        case MSG_FRONT_DISCONNECTED:
            std::snprintf(line, sizeof line, "[front] disconnected, reason %ld", static_cast<long>(value2));
            Print(line);
            break;
        case MSG_HEART_BEAT_WARNING:
            std::snprintf(line, sizeof line, "[front] heartbeat warning, %ld s", static_cast<long>(value2));
            Print(line);
            break;
        case MSG_RSP_ERROR:
            Print("[error] " + FromGbk(text));
            break;
        case MSG_RSP_SUB_MARKET_DATA:
        case MSG_RSP_UNSUB_MARKET_DATA:
        case MSG_RSP_SUB_FOR_QUOTE_RSP: {
            const char* what = code == MSG_RSP_SUB_MARKET_DATA     ? "subscribed"
                               : code == MSG_RSP_UNSUB_MARKET_DATA ? "unsubscribed"
                                                                   : "subscribed for quotes";
            Print(std::string("[answer] ") + what + " " + (value1 > 1 ? FromGbk(text) : std::string("")) +
                  (flag ? " (last)" : ""));
            break;
        }
        case MSG_RTN_DEPTH_MARKET_DATA: {
            g_depthCount.fetch_add(1);
            double price = -1;  // unknown for the document forms
            if (g_payload == PayloadRecord || g_payload < PayloadRecord || g_payload > PayloadJSON) {
                MarketDataRecord* record = reinterpret_cast<MarketDataRecord*>(value2);
                price = record->LastPrice;
                g_object->ReleaseRecord(record);
            } else if (g_payload == PayloadVendorRecord) {
                price = reinterpret_cast<const CThostFtdcDepthMarketDataField*>(value2)->LastPrice;
            } else if (!g_documentShown.exchange(true)) {
                Print("[depth] first document:\n" + std::string(reinterpret_cast<const char*>(value2)));
            }
            std::lock_guard<std::mutex> hold(g_printMutex);
            if (price >= 0 || g_lastPrices.count(text) == 0) g_lastPrices[text] = price;
            break;
        }
        case MSG_RTN_FOR_QUOTE_RSP:
            Print(std::string("[quote request] ") + text);
            break;
        case MSG_TICK_DATA:
            g_tickCount.fetch_add(1);
            g_object->ReleaseRecord(reinterpret_cast<void*>(value2));
            break;
        case MSG_KLINE_S5:
        case MSG_KLINE_M1:
        case MSG_KLINE_M5: {
            g_barCount.fetch_add(1);
            const KlineData* bar = reinterpret_cast<const KlineData*>(value2);
            std::snprintf(line, sizeof line, "[bar %s] %s %s o=%.2f h=%.2f l=%.2f c=%.2f v=%llu ticks=%d",
                          BarName(code), text, BarTime(bar->t).c_str(), bar->o, bar->h, bar->l, bar->c,
                          static_cast<unsigned long long>(bar->v), bar->tc);
            Print(line);
            g_object->ReleaseRecord(reinterpret_cast<void*>(value2));
            break;
        }
        default:
            std::snprintf(line, sizeof line, "[event %d]", static_cast<int>(code));
            Print(line);
    }
}

void OnSignal(int) {
    g_stop.store(true);
}

void Usage() {
    std::printf(
        "usage: recorder [options] [instrument ...]\n"
        "  --seconds N        run for N seconds (default 15; Ctrl-C stops earlier)\n"
        "  --flow DIR         folder of the vendor API's flow files (default recorder-out/flow)\n"
        "  --data DIR         root folder of tick and K-line files (default recorder-out/data)\n"
        "  --tick-mode M      tick storage: 0 off, 1 callback, 2 binary, 3 XML, 4 JSON (default 2)\n"
        "  --kline-mode M     K-line storage, same numbers (default 2)\n"
        "  --flush N          tick cache flush interval in seconds (default 1)\n"
        "  --payload P        depth payload: 1 record, 2 vendor record, 3 text, 4 XML, 5 JSON (default 1)\n"
        "  --rate R           simulated updates per instrument and second (default 4)\n"
        "  --speed S          simulated market clock speed-up (default 60)\n"
        "  --reconnect-at S   after S seconds the simulated front drops the connection and the recorder\n"
        "                     reconnects and subscribes again (default: never)\n");
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&](void) -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (arg == "--help" || arg == "-h") {
            Usage();
            std::exit(0);
        } else if (arg.rfind("--", 0) == 0) {
            value = next();
            if (value == nullptr) return false;
            if (arg == "--seconds")
                options->seconds = std::atoi(value);
            else if (arg == "--flow")
                options->flowDir = value;
            else if (arg == "--data")
                options->dataDir = value;
            else if (arg == "--tick-mode")
                options->tickMode = std::atoi(value);
            else if (arg == "--kline-mode")
                options->klineMode = std::atoi(value);
            else if (arg == "--flush")
                options->flushInterval = std::atoi(value);
            else if (arg == "--payload")
                options->payload = std::atoi(value);
            else if (arg == "--rate")
                options->rate = std::atof(value);
            else if (arg == "--speed")
                options->speed = std::atof(value);
            else if (arg == "--reconnect-at")
                options->reconnectAt = std::atoi(value);
            else
                return false;
        } else {
            options->instruments.push_back(arg);
        }
    }
    if (options->instruments.empty()) options->instruments = {"rb2505", "IF2506", "au2506"};
    return true;
}

void PrintStatus() {
    std::lock_guard<std::mutex> hold(g_printMutex);
    std::printf("[status] depth updates %lld, ticks %lld, bars %lld |", g_depthCount.load(),
                g_tickCount.load(), g_barCount.load());
    for (const auto& entry : g_lastPrices) {
        if (entry.second >= 0) {
            std::printf(" %s %.2f", entry.first.c_str(), entry.second);
        } else {
            std::printf(" %s", entry.first.c_str());
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

void PrintFiles(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::printf("Files under %s:\n", fs::absolute(root, error).string().c_str());
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) {
            std::printf("  %s (%llu bytes)\n", it->path().string().c_str(),
                        static_cast<unsigned long long>(it->file_size(error)));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage();
        return 2;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    g_payload = options.payload;

    g_object = CreateMdClass();
    if (g_object == nullptr) {
        std::fprintf(stderr, "CreateMdClass failed\n");
        return 1;
    }
    std::printf("Tessaly %s, recording %s for %d s\n", g_object->GetLibraryVersion(),
                options.instruments.size() == 1 ? options.instruments[0].c_str() : "several instruments",
                options.seconds);
    int initialized = g_object->Initialize(options.flowDir.c_str(), options.dataDir.c_str(), OnEvent,
                                           options.payload, nullptr);
    if (initialized >= -8 && initialized <= -1) {
        std::fprintf(stderr, "Initialize failed: %d\n", initialized);
        DeleteMdClass(g_object);
        return 1;
    }
    g_object->SetStorageModes(options.tickMode, options.klineMode);
    g_object->SetCacheFlushInterval(options.flushInterval);

    int connected = g_object->Connect(nullptr);  // the built-in default front
    if (connected != 0) {
        std::fprintf(stderr, "Connect failed: %d\n", connected);
        DeleteMdClass(g_object);
        return 1;
    }
    for (int i = 0; i < 50 && !g_loggedIn.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("Trading day %s, vendor API %s\n",
                g_object->GetTradingDay() ? g_object->GetTradingDay() : "-", g_object->GetApiVersion());

    std::vector<char*> ids;
    for (std::string& id : options.instruments) ids.push_back(&id[0]);
    auto subscribe = [&] {
        int subscribed = g_object->SubscribeMarketData(ids.data(), static_cast<int>(ids.size()));
        if (subscribed != 0) std::fprintf(stderr, "SubscribeMarketData returned %d\n", subscribed);
    };
    subscribe();
    simfront_start_market(options.rate, options.speed);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    auto nextStatus = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto reconnectTime = std::chrono::steady_clock::now() + std::chrono::seconds(options.reconnectAt);
    bool reconnectDue = options.reconnectAt > 0;
    while (!g_stop.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (reconnectDue && std::chrono::steady_clock::now() >= reconnectTime) {
            reconnectDue = false;
            g_loggedIn.store(false);
            simfront_raise_disconnect(0x1001);  // the front drops the connection
            std::printf("Reconnect returned %d\n", g_object->Reconnect(nullptr));
            for (int i = 0; i < 50 && !g_loggedIn.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            subscribe();
        }
        if (std::chrono::steady_clock::now() >= nextStatus) {
            PrintStatus();
            nextStatus += std::chrono::seconds(1);
        }
    }
    simfront_stop_market();
    PrintStatus();

    if (g_object->Logout() == 0) {
        for (int i = 0; i < 30 && !g_loggedOut.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    DeleteMdClass(g_object);
    PrintFiles(options.dataDir);
    return 0;
}
