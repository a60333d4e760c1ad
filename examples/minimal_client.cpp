// A minimal client: connects and logs in, subscribes to one instrument once logged in, records ticks and
// K-lines to binary files, counts what arrives with the first 120 depth updates, reads the recorded ticks
// back and logs out. Built against the stand-in vendor API it talks to the simulated front, which sends a
// market to every logged-in client that subscribed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tessaly_ctp.h"

static TessalyClass* md;
static char instrument[] = "rb2505";
static const int kUpdates = 120;
static std::atomic<int> updates{0}, ticks{0}, bars{0};
static std::atomic<bool> subscribed{false}, done{false}, loggedOut{false};

// Vendor events, depth updates, ticks and bars arrive on the vendor API's thread, one at a time; messages of
// an operation we call arrive on our thread during the call.
static void TESSALY_STDCALL OnEvent(int32_t code, int32_t flag, TessalyValue v1, TessalyValue v2) {
    (void)flag;
    if (code == MSG_RSP_USER_LOGIN && v1 == 1) {
        char* ids[] = {instrument};
        md->SubscribeMarketData(ids, 1);  // allowed inside the callback
    } else if (code == MSG_RSP_USER_LOGOUT) {
        loggedOut = true;
    } else if (code == MSG_RSP_SUB_MARKET_DATA) {
        // Both answers carry a text: the instrument ID on success, the vendor's error text on failure.
        const char* text = reinterpret_cast<const char*>(v1);
        if (std::strcmp(text, instrument) == 0) {
            subscribed = true;
        } else {
            std::printf("subscription refused: error %ld\n", static_cast<long>(v2));
        }
    } else if (code == MSG_RTN_DEPTH_MARKET_DATA) {
        MarketDataRecord* record = reinterpret_cast<MarketDataRecord*>(v2);  // PayloadRecord
        if (updates < kUpdates) {
            if (++updates == 1)
                std::printf("first update: %s %s last %.1f\n", record->InstrumentID, record->UpdateTime,
                            record->LastPrice);
        } else {
            done = true;  // what follows is not counted
        }
        md->ReleaseRecord(record);  // copies handed over are ours: give them back
    } else if (code == MSG_TICK_DATA || (code >= MSG_KLINE_S5 && code <= MSG_KLINE_M5)) {
        // Each finished 1-minute bar comes twice with MSG_KLINE_M1 (the minute row, then the Day row).
        if (!done) ++(code == MSG_TICK_DATA ? ticks : bars);
        md->ReleaseRecord(reinterpret_cast<void*>(v2));
    } else if (code == MSG_LOG_TEXT) {
        std::fprintf(stderr, "%s\n", reinterpret_cast<const char*>(v1));  // GBK: show with iconv -f GBK
    }
}

// Waits up to the given seconds for the flag.
static bool WaitFor(const std::atomic<bool>& flag, int seconds) {
    for (int i = 0; i < seconds * 100 && !flag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
}

int main() {
    md = CreateMdClass();
    if (md == nullptr) return 1;
    int initialized = md->Initialize("flow", "data", OnEvent, PayloadRecord, nullptr);
    if (initialized >= -8 && initialized <= -1) {
        std::printf("Initialize failed: %d\n", initialized);
        DeleteMdClass(md);
        return 1;
    }
    md->SetStorageModes(StorageBinary, StorageBinary);     // record ticks and K-lines
    md->SetCacheFlushInterval(1);                          // write cached ticks at most once a second
    int connected = md->Connect("tcp://127.0.0.1:41213");  // logs in; the answer comes as MSG_RSP_USER_LOGIN
    if (connected != 0) {
        std::printf("Connect failed: %d\n", connected);
        DeleteMdClass(md);
        return 1;
    }
    if (!WaitFor(done, 60)) {
        std::printf("no market within 60 s (subscribed: %s, %d updates)\n", subscribed ? "yes" : "no",
                    updates.load());
        DeleteMdClass(md);
        return 1;
    }

    if (md->Logout() == 0) WaitFor(loggedOut, 5);  // the answer writes the cached ticks out
    const char* tradingDay = md->GetTradingDay();
    TickData* recorded = nullptr;
    int n = md->ReadTickData(instrument, tradingDay != nullptr ? tradingDay : "", kUpdates, &recorded);
    std::printf("read back %d ticks of %s\n", n, instrument);
    md->ReleaseArray(recorded);  // arrays returned by slots 19 to 24 are ours as well
    DeleteMdClass(md);
    std::printf("received %d depth updates, %d ticks, %d bars\n", updates.load(), ticks.load(), bars.load());
    return 0;
}
