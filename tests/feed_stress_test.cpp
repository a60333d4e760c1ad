// Client threads that subscribe, log out, reconnect, initialise and delete objects in loops while the front
// drops the connection and pushes a fast market, and a client that deletes objects and calls the connection
// operations from inside its callbacks. Bounded in time; what it asserts does not depend on the timing.
//
// What it catches: a call that hangs (a deadlock between client threads, the vendor thread and callbacks
// ends the run with a failure), a copy handed out twice or never given back, an operation refused inside a
// callback with anything but its refusal result, and, in the sanitizer builds, lock-order inversions, races
// and uses of freed handlers or API objects that the timing happens to hit. It does not reliably catch a
// call through the API object that overlaps its release: that window is a few instructions wide, so the
// lifetime test holds such a call open inside the object while the release runs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.h"
#include "process_state.h"
#include "store_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

char kRb[] = "rb2505";
char kAg[] = "ag2506";
char* kInstruments[] = {kRb, kAg};
char kFront[] = "tcp://127.0.0.1:41213";

std::string g_flowDir, g_dataDir;

// Gives back every copy the library hands over, through an object that lives for the whole run.
TessalyClass* g_keeper = nullptr;
std::mutex g_copiesMutex;
std::set<const void*> g_heldCopies;  // handed over and not yet given back
std::atomic<long> g_handed{0}, g_released{0}, g_handedTwice{0};

// Objects for the callback to delete; the lifecycle thread refills the slot.
std::atomic<TessalyClass*> g_victim{nullptr};
std::atomic<long> g_callbackDeletes{0};
std::atomic<long> g_messages{0}, g_depths{0};
// Connection operations called inside callbacks, and those that returned something other than their
// refusal where they must refuse.
std::atomic<long> g_callbackCalls{0}, g_unexpectedResults{0};

bool CarriesCopy(int32_t code) {
    return code == MSG_RTN_DEPTH_MARKET_DATA || code == MSG_TICK_DATA || code == MSG_KLINE_S5 ||
           code == MSG_KLINE_M1 || code == MSG_KLINE_M5;
}

void DeleteVictim() {
    TessalyClass* victim = g_victim.exchange(nullptr);
    if (victim == nullptr) return;
    DeleteMdClass(victim);
    ++g_callbackDeletes;
}

int InitializeStress(TessalyClass* object);

void TESSALY_STDCALL StressCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    (void)flag, (void)value1;
    if (CarriesCopy(code) && value2 != 0) {
        const void* copy = reinterpret_cast<const void*>(value2);
        {
            std::lock_guard<std::mutex> lock(g_copiesMutex);
            if (!g_heldCopies.insert(copy).second) ++g_handedTwice;
            ++g_handed;
        }
        // Before it is given back: the allocator may hand the same address out again afterwards.
        {
            std::lock_guard<std::mutex> lock(g_copiesMutex);
            g_heldCopies.erase(copy);
            ++g_released;
        }
        g_keeper->ReleaseRecord(reinterpret_cast<void*>(value2));
    }
    if (code == MSG_LOG_TEXT && ++g_messages % 256 == 0) DeleteVictim();
    if (code == MSG_RSP_USER_LOGOUT) DeleteVictim();
    if (code == MSG_RTN_DEPTH_MARKET_DATA && ++g_depths % 300 == 0) DeleteVictim();
    // A client that makes sure it is connected, and one that tries to start over, from inside the callback.
    const bool vendorThread = simfront_on_vendor_thread() != 0;
    if (code == MSG_FRONT_CONNECTED || code == MSG_RSP_USER_LOGOUT ||
        (code == MSG_LOG_TEXT && !vendorThread && ServiceLock::HeldHere())) {
        g_keeper->Connect(nullptr);
        ++g_callbackCalls;
    }
    if ((code == MSG_RSP_USER_LOGIN || (code == MSG_RTN_DEPTH_MARKET_DATA && g_depths % 500 == 0)) &&
        vendorThread) {
        if (Succeeded(InitializeStress(g_keeper))) ++g_unexpectedResults;
        if (g_keeper->Reconnect(nullptr) != -5) ++g_unexpectedResults;
        g_callbackCalls += 2;
    }
}

int InitializeStress(TessalyClass* object) {
    return object->Initialize(g_flowDir.c_str(), g_dataDir.c_str(), StressCallback, PayloadRecord, nullptr);
}

// Runs the body in a loop until the deadline and counts its rounds.
std::thread Loop(Clock::time_point deadline, std::atomic<long>& rounds, std::function<void(long)> body) {
    return std::thread([deadline, &rounds, body] {
        for (long round = 0; Clock::now() < deadline; ++round) {
            body(round);
            ++rounds;
        }
    });
}

}  // namespace

TEST_F(FeedTest, StressOfClientThreadsAgainstAFrontThatDropsTheConnection) {
    g_flowDir = dir / "flow";
    g_dataDir = dir / "data";
    g_keeper = CreateMdClass();
    ASSERT_NE(g_keeper, nullptr);
    object->SetStorageModes(StorageCallbackOnly, StorageCallbackOnly);
    ASSERT_TRUE(Succeeded(InitializeStress(object)));
    ASSERT_EQ(object->Connect(nullptr), 0);
    // Many updates a second for each subscribed instrument, the market clock a minute a second.
    simfront_start_market(1000, 60);

    std::atomic<long> driverRounds{0}, subscriberRounds{0}, lifecycleRounds{0};
    FinishWithin(60000, "the stress run", [&] {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
        std::vector<std::thread> threads;
        // The front's drops and the client's restores share one thread, so no wait for the front can miss
        // its event for a drop raised meanwhile.
        TessalyClass* driverObject = CreateMdClass();
        threads.push_back(Loop(deadline, driverRounds, [driverObject](long round) {
            switch (round % 6) {
                case 0:
                case 3:
                    driverObject->Reconnect(nullptr);
                    break;
                case 1:
                    simfront_raise_heartbeat_warning(3);
                    simfront_raise_rsp_error(5, "busy", 0, 1);
                    break;
                case 2:
                case 5:
                    simfront_raise_disconnect(0x1001);
                    break;
                default:
                    if (Succeeded(InitializeStress(driverObject))) driverObject->Connect(nullptr);
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }));
        // Any DeleteMdClass ends the connection of every object: the subscribers keep theirs.
        TessalyClass* subscriberObjects[] = {CreateMdClass(), CreateMdClass()};
        for (TessalyClass* own : subscriberObjects) {
            threads.push_back(Loop(deadline, subscriberRounds, [own](long round) {
                own->SubscribeMarketData(kInstruments, 2);
                own->SubscribeForQuoteRsp(kInstruments, 1);
                own->GetTradingDay();
                own->SetFrontAddress(kFront);
                own->UnSubscribeForQuoteRsp(kInstruments, 1);
                if (round % 5 == 4) own->UnSubscribeMarketData(kInstruments, 1);
                if (round % 40 == 39) own->Logout();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }));
        }
        threads.push_back(Loop(deadline, lifecycleRounds, [](long round) {
            // The only thread that fills the slot; the callbacks only empty it.
            if (g_victim.load() == nullptr) g_victim.store(CreateMdClass());
            if (round % 40 == 39) {
                TessalyClass* own = CreateMdClass();
                InitializeStress(own);
                DeleteMdClass(own);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }));
        for (std::thread& thread : threads) thread.join();
        DeleteMdClass(driverObject);
        for (TessalyClass* own : subscriberObjects) DeleteMdClass(own);
    });
    simfront_stop_market();
    simfront_wait_idle(5000);
    std::printf(
        "rounds: driver %ld, subscribers %ld, lifecycle %ld; copies %ld; deletes in callbacks %ld; "
        "connection operations in callbacks %ld\n",
        driverRounds.load(), subscriberRounds.load(), lifecycleRounds.load(), g_handed.load(),
        g_callbackDeletes.load(), g_callbackCalls.load());

    EXPECT_EQ(g_handedTwice.load(), 0);
    EXPECT_EQ(g_handed.load(), g_released.load());
    EXPECT_GT(driverRounds.load(), 0);
    EXPECT_GT(subscriberRounds.load(), 0);
    EXPECT_GT(lifecycleRounds.load(), 0);
    EXPECT_GT(g_callbackCalls.load(), 0);
    EXPECT_EQ(g_unexpectedResults.load(), 0);

    // A fresh object logs in and receives updates.
    DeleteMdClass(g_victim.exchange(nullptr));
    ResetProcessState();
    simfront_reset();
    ASSERT_TRUE(ConnectAndLogin());
    EXPECT_TRUE(SubscribesAndReceivesAnUpdate(object));
    EXPECT_EQ(simfront_live_api_count(), 1);
    DeleteMdClass(g_keeper);
    g_keeper = nullptr;
}
