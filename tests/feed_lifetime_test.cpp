// The vendor API object and the handler outlive every call that uses them, whichever thread releases them;
// DeleteMdClass returns from a callback on any thread and leaves the process usable.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctp_md_api.h"
#include "custom_md_spi.h"
#include "feed_fixture.h"
#include "process_state.h"

namespace {

char kRb[] = "rb2505";
char* kOneInstrument[] = {kRb};
char kOtherFront[] = "tcp://127.0.0.1:41214";
const int kGateTradingDay = 100;  // GetTradingDay has no request kind of its own

// Stands between the library and a stand-in API object. The first call of the gated kind stops inside the
// object until the object is released or the gate's time has passed; each call notes whether the object
// was released while it ran or before it began. Release releases the object behind, not this one, so a
// late call is counted instead of reaching freed memory. With SIM_REQ_RELEASE as the gated kind, Release
// itself stops before it releases the object behind until Open is called or the gate's time has passed.
class GatedApi final : public CThostFtdcMdApi {
  public:
    GatedApi(CThostFtdcMdApi* inner, int gatedKind, int gateMs)
        : inner_(inner), gatedKind_(gatedKind), gate_(gateMs) {}
    ~GatedApi() = default;

    bool WaitUntilEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return entered_; });
    }
    // Calls that ran while the object was released, or began after it.
    int Misuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overlapped_ + late_;
    }

    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = true;
        changed_.notify_all();
    }

    void Release() override {
        CThostFtdcMdApi* inner = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (gatedKind_ == SIM_REQ_RELEASE && !entered_) {
                entered_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, gate_, [this] { return opened_; });
            }
            if (inside_ > 0) ++overlapped_;
            released_ = true;
            std::swap(inner, inner_);
            changed_.notify_all();
        }
        if (inner != nullptr) inner->Release();
    }
    void Init() override {
        Call(SIM_REQ_INIT, [](CThostFtdcMdApi* api) {
            api->Init();
            return 0;
        });
    }
    int Join() override {
        return Call(0, [](CThostFtdcMdApi* api) { return api->Join(); });
    }
    const char* GetTradingDay() override {
        const char* day = nullptr;
        Call(kGateTradingDay, [&](CThostFtdcMdApi* api) {
            day = api->GetTradingDay();
            return 0;
        });
        return day;
    }
    void RegisterFront(char* address) override {
        Call(SIM_REQ_REGISTER_FRONT, [&](CThostFtdcMdApi* api) {
            api->RegisterFront(address);
            return 0;
        });
    }
    void RegisterNameServer(char* address) override {
        Call(0, [&](CThostFtdcMdApi* api) {
            api->RegisterNameServer(address);
            return 0;
        });
    }
    void RegisterFensUserInfo(CThostFtdcFensUserInfoField* info) override {
        Call(0, [&](CThostFtdcMdApi* api) {
            api->RegisterFensUserInfo(info);
            return 0;
        });
    }
    void RegisterSpi(CThostFtdcMdSpi* spi) override {
        Call(0, [&](CThostFtdcMdApi* api) {
            api->RegisterSpi(spi);
            return 0;
        });
    }
    int SubscribeMarketData(char* ids[], int count) override {
        return Call(SIM_REQ_SUBSCRIBE,
                    [&](CThostFtdcMdApi* api) { return api->SubscribeMarketData(ids, count); });
    }
    int UnSubscribeMarketData(char* ids[], int count) override {
        return Call(SIM_REQ_UNSUBSCRIBE,
                    [&](CThostFtdcMdApi* api) { return api->UnSubscribeMarketData(ids, count); });
    }
    int SubscribeForQuoteRsp(char* ids[], int count) override {
        return Call(SIM_REQ_SUBSCRIBE_FOR_QUOTE,
                    [&](CThostFtdcMdApi* api) { return api->SubscribeForQuoteRsp(ids, count); });
    }
    int UnSubscribeForQuoteRsp(char* ids[], int count) override {
        return Call(SIM_REQ_UNSUBSCRIBE_FOR_QUOTE,
                    [&](CThostFtdcMdApi* api) { return api->UnSubscribeForQuoteRsp(ids, count); });
    }
    int ReqUserLogin(CThostFtdcReqUserLoginField* request, int requestId) override {
        return Call(SIM_REQ_LOGIN,
                    [&](CThostFtdcMdApi* api) { return api->ReqUserLogin(request, requestId); });
    }
    int ReqUserLogout(CThostFtdcUserLogoutField* request, int requestId) override {
        return Call(SIM_REQ_LOGOUT,
                    [&](CThostFtdcMdApi* api) { return api->ReqUserLogout(request, requestId); });
    }

    int ReqQryMulticastInstrument(CThostFtdcQryMulticastInstrumentField* request, int requestId) override {
        return Call(0,
                    [&](CThostFtdcMdApi* api) { return api->ReqQryMulticastInstrument(request, requestId); });
    }

  private:
    int Call(int kind, const std::function<int(CThostFtdcMdApi*)>& forward) {
        CThostFtdcMdApi* inner = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (released_) {
                ++late_;
                return -1;
            }
            ++inside_;
            if (kind == gatedKind_ && !entered_) {
                entered_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, gate_, [this] { return released_; });
            }
            if (released_) {  // counted by Release
                --inside_;
                return -1;
            }
            inner = inner_;
        }
        int result = forward(inner);
        std::lock_guard<std::mutex> lock(mutex_);
        --inside_;
        return result;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    CThostFtdcMdApi* inner_;
    const int gatedKind_;
    const std::chrono::milliseconds gate_;
    bool entered_ = false;
    bool opened_ = false;
    bool released_ = false;
    int inside_ = 0;
    int overlapped_ = 0;
    int late_ = 0;
};

struct Operation {
    const char* name;
    int kind;  // the request kind of its call through the API object
    std::function<void(TessalyClass*)> call;
};

const Operation kOperations[] = {
    {"Logout", SIM_REQ_LOGOUT, [](TessalyClass* o) { o->Logout(); }},
    {"SubscribeMarketData", SIM_REQ_SUBSCRIBE,
     [](TessalyClass* o) { o->SubscribeMarketData(kOneInstrument, 1); }},
    {"UnSubscribeMarketData", SIM_REQ_UNSUBSCRIBE,
     [](TessalyClass* o) { o->UnSubscribeMarketData(kOneInstrument, 1); }},
    {"SubscribeForQuoteRsp", SIM_REQ_SUBSCRIBE_FOR_QUOTE,
     [](TessalyClass* o) { o->SubscribeForQuoteRsp(kOneInstrument, 1); }},
    {"UnSubscribeForQuoteRsp", SIM_REQ_UNSUBSCRIBE_FOR_QUOTE,
     [](TessalyClass* o) { o->UnSubscribeForQuoteRsp(kOneInstrument, 1); }},
    {"SetFrontAddress", SIM_REQ_REGISTER_FRONT, [](TessalyClass* o) { o->SetFrontAddress(kOtherFront); }},
    {"GetTradingDay", kGateTradingDay, [](TessalyClass* o) { o->GetTradingDay(); }},
};

// Stops the operation inside its call through the logged-in API object, runs the release on another thread
// meanwhile and lets the call go on once the object is released or the gate's time has passed. Returns the
// calls that used the object while or after it was released, -1 when the operation never reached it.
int UsesAfterRelease(TessalyClass* object, const Operation& operation, const std::function<void()>& release,
                     int gateMs) {
    GatedApi gate(g_mdApi.load(), operation.kind, gateMs);
    g_mdApi.store(&gate);
    std::thread caller([&] { operation.call(object); });
    bool entered = gate.WaitUntilEntered();
    std::thread releaser;
    if (entered) releaser = std::thread(release);
    caller.join();
    if (releaser.joinable()) releaser.join();
    simfront_wait_idle(5000);
    if (g_mdApi.load() == &gate) ReleaseVendorApi();
    return entered ? gate.Misuses() : -1;
}

bool CarriesCopy(int32_t code) {
    return code == MSG_RTN_DEPTH_MARKET_DATA || code == MSG_TICK_DATA || code == MSG_KLINE_S5 ||
           code == MSG_KLINE_M1 || code == MSG_KLINE_M5;
}

// An object for the client callbacks below to end.
std::atomic<TessalyClass*> g_spare{nullptr};

void EndSpare() {
    TessalyClass* spare = g_spare.exchange(nullptr);
    if (spare != nullptr) DeleteMdClass(spare);
}

// Ends the spare object inside the first message that reaches the client on its own thread.
void TESSALY_STDCALL EndOnClientThreadMessage(int32_t code, int32_t flag, TessalyValue value1,
                                              TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code == MSG_LOG_TEXT && !simfront_on_vendor_thread()) EndSpare();
}

// Ends the spare object inside the callback of the chosen code and notes how many calls had come by then.
std::atomic<int32_t> g_endOnCode{0};
std::atomic<size_t> g_callsWhenEnded{0};
void TESSALY_STDCALL EndOnCode(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code != g_endOnCode.load() || g_spare.load() == nullptr) return;
    EndSpare();
    g_callsWhenEnded.store(recorder::Calls().size());
}

// What happened, in order, around a logout answer that ends its object.
std::mutex g_orderMutex;
std::condition_variable g_orderChanged;
std::vector<std::string> g_order;

void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(g_orderMutex);
    g_order.push_back(what);
    g_orderChanged.notify_all();
}

bool Noted(const std::string& what) {
    for (const std::string& entry : g_order) {
        if (entry == what) return true;
    }
    return false;
}

void TESSALY_STDCALL EndOnLogoutAnswer(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code == MSG_LOG_TEXT &&
        std::string(reinterpret_cast<const char*>(value1)) == "ZEDRA消息：已退出服务器登录！") {
        Note("closing message");
    }
    if (code != MSG_RSP_USER_LOGOUT) return;
    EndSpare();
    Note("ended");
    // Gives an Initialize that does not wait for this event the time to delete the handler under it.
    std::unique_lock<std::mutex> lock(g_orderMutex);
    g_orderChanged.wait_for(lock, std::chrono::milliseconds(300), [] { return Noted("initialized"); });
}

}  // namespace

// A client thread's call through the API object against the disconnect event, which releases the object
// on the vendor thread.
TEST_F(FeedTest, NoCallUsesTheApiObjectThatADisconnectReleases) {
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        ResetProcessState();
        simfront_reset();
        ASSERT_TRUE(ConnectAndLogin());
        EXPECT_EQ(UsesAfterRelease(
                      object, operation, [] { simfront_raise_disconnect(1); }, 150),
                  0);
        EXPECT_EQ(g_mdApi.load(), nullptr);
        EXPECT_EQ(simfront_live_api_count(), 0);
    }
}

// The same against the client operations that release the object on another client thread.
TEST_F(FeedTest, NoCallUsesTheApiObjectThatAnotherClientThreadReleases) {
    const Operation& unsubscribe = kOperations[2];
    struct Releaser {
        const char* name;
        int gateMs;  // DeleteMdClass of a logged-in object waits half a second before it releases
        std::function<void()> release;
    } releasers[] = {
        {"DeleteMdClass", 1000, [] { DeleteMdClass(CreateMdClass()); }},
        {"Initialize", 150, [this] { Initialize(); }},
        {"Reconnect", 150, [this] { object->Reconnect(nullptr); }},
    };
    for (const Releaser& releaser : releasers) {
        SCOPED_TRACE(releaser.name);
        ResetProcessState();
        simfront_reset();
        ASSERT_TRUE(ConnectAndLogin());
        EXPECT_EQ(UsesAfterRelease(object, unsubscribe, releaser.release, releaser.gateMs), 0);
    }
}

// A client thread's DeleteMdClass that has taken the API object out of use but not yet released it, while
// the vendor thread runs an event in which the client ends another object: the handler stays with the
// releasing thread, which deletes it once the object is released, so the events still queued for the object
// reach a live handler.
TEST_F(FeedTest, AnObjectEndedInAnEventWhileAnotherThreadReleasesLeavesTheHandlerToThatThread) {
    ASSERT_TRUE(ConnectAndLogin());
    CustomMdSpi* const handler = g_mdSpi.load();
    ASSERT_TRUE(handler->SetCallback(EndOnCode, PayloadRecord));
    g_endOnCode.store(MSG_HEART_BEAT_WARNING);
    g_spare.store(CreateMdClass());
    GatedApi gate(g_mdApi.load(), SIM_REQ_RELEASE, 5000);
    g_mdApi.store(&gate);
    TessalyClass* const ending = object;
    object = nullptr;
    std::thread releaser([ending] { DeleteMdClass(ending); });
    const bool entered = gate.WaitUntilEntered();
    EXPECT_TRUE(entered);
    if (entered) {
        EXPECT_EQ(simfront_raise_heartbeat_warning(1), 1);
        EXPECT_EQ(g_spare.load(), nullptr);
        EXPECT_EQ(g_mdSpi.load(), handler);
        // Only while the handler is still there: the event would run on freed memory otherwise.
        if (g_mdSpi.load() == handler) {
            EXPECT_EQ(simfront_raise_heartbeat_warning(2), 1);
        }
    }
    gate.Open();
    releaser.join();
    EXPECT_EQ(recorder::CallsWithCode(MSG_HEART_BEAT_WARNING).size(), 2u);
    EXPECT_EQ(g_mdApi.load(), nullptr);
    EXPECT_EQ(g_mdSpi.load(), nullptr);
    EXPECT_EQ(simfront_live_api_count(), 0);
}

// The logout answer runs without the handler mutex: a client that ends its object inside that answer and
// initialises again at once must not have the handler deleted under the running event.
TEST_F(FeedTest, InitializeWaitsForTheLogoutAnswerThatEndedItsObject) {
    ASSERT_TRUE(ConnectAndLogin());
    ASSERT_TRUE(g_mdSpi.load()->SetCallback(EndOnLogoutAnswer, PayloadRecord));
    g_order.clear();
    g_spare.store(CreateMdClass());
    ASSERT_EQ(object->Logout(), 0);
    {
        std::unique_lock<std::mutex> lock(g_orderMutex);
        ASSERT_TRUE(g_orderChanged.wait_for(lock, std::chrono::seconds(5), [] { return Noted("ended"); }));
    }
    ASSERT_TRUE(Succeeded(Initialize()));
    Note("initialized");
    std::lock_guard<std::mutex> lock(g_orderMutex);
    EXPECT_EQ(g_order, (std::vector<std::string>{"ended", "closing message", "initialized"}));
}

// DeleteMdClass from a message that reaches the client on its own thread during an operation that holds
// the service mutex returns, ends the connection and leaves the process usable.
TEST_F(FeedTest, DeleteMdClassFromAMessageOfAServiceOperation) {
    struct Case {
        const char* name;
        bool loggedIn;  // set up by a login first
        std::function<int()> operation;
        int result;
        std::vector<std::string> messages;
    } cases[] = {
        {"Initialize without a flow folder",
         false,
         [this] { return object->Initialize("", "", EndOnClientThreadMessage, PayloadRecord, nullptr); },
         -3,
         {"参数错误：流文件路径不能为空"}},
        {"Connect without an API object",
         false,
         [this] { return object->Connect(nullptr); },
         -1,
         {"错误：没有创建CTP行情接口实例！"}},
        {"Reconnect whose logout cannot be sent",
         true,
         [this] {
             simfront_set_request_result(SIM_REQ_LOGOUT, -2);
             return object->Reconnect(nullptr);
         },
         -2,
         {"错误：发送登出请求失败", "错误：断开旧连接失败，重连终止！"}},
        {"Reconnect that succeeds",
         true,
         [this] { return object->Reconnect(nullptr); },
         0,
         {"提示：重新连接成功"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProcessState();
        simfront_reset();
        if (c.loggedIn) {
            ASSERT_TRUE(ConnectAndLogin());
        }
        g_clientCallback.store(EndOnClientThreadMessage);
        recorder::Reset();
        g_spare.store(CreateMdClass());
        int result = 0;
        FinishWithin(5000, c.name, [&] { result = c.operation(); });
        simfront_set_request_result(SIM_REQ_LOGOUT, 0);
        EXPECT_EQ(result, c.result);
        std::vector<RecordedCall> messages;
        for (const RecordedCall& call : recorder::CallsWithCode(MSG_LOG_TEXT)) {
            if (!call.onVendorThread) messages.push_back(call);
        }
        ASSERT_EQ(messages.size(), c.messages.size());
        for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].text, c.messages[i]);
        EXPECT_EQ(g_spare.load(), nullptr);
        EXPECT_EQ(g_mdApi.load(), nullptr);
        EXPECT_EQ(g_mdSpi.load(), nullptr);
        EXPECT_EQ(simfront_live_api_count(), 0);
        EXPECT_TRUE(ConnectAndLogin());
    }
}

// Once the client has ended its object inside a callback of a depth update, the rest of that update hands
// it no copy it could no longer give back; the tick is still recorded.
TEST_F(FeedTest, NoCopiesAfterDeleteMdClassInsideADepthUpdate) {
    for (int32_t code : {MSG_RTN_DEPTH_MARKET_DATA, MSG_TICK_DATA, MSG_KLINE_S5}) {
        SCOPED_TRACE(code);
        ResetProcessState();
        simfront_reset();
        std::filesystem::remove_all(dir / "data");
        ASSERT_TRUE(ConnectAndLogin());
        object->SetStorageModes(StorageBinary, StorageCallbackOnly);
        object->SetCacheFlushInterval(-1);
        CThostFtdcDepthMarketDataField first = RbDepth("09:30:15", 3500);
        ASSERT_TRUE(simfront_push_depth(&first));
        // The handler delivers the depth payload; the tick store and the K-lines use the process's callback.
        ASSERT_TRUE(g_mdSpi.load()->SetCallback(EndOnCode, PayloadRecord));
        g_clientCallback.store(EndOnCode);
        g_endOnCode.store(code);
        g_spare.store(CreateMdClass());
        recorder::Reset();
        // Closes the open 5-second, minute and day-row bars.
        CThostFtdcDepthMarketDataField second = RbDepth("09:31:00", 3501);
        ASSERT_TRUE(simfront_push_depth(&second));
        ASSERT_EQ(g_spare.load(), nullptr);
        std::vector<RecordedCall> calls = recorder::Calls();
        for (size_t i = g_callsWhenEnded.load(); i < calls.size(); ++i) {
            EXPECT_FALSE(CarriesCopy(calls[i].code)) << calls[i].code;
        }
        ASSERT_TRUE(Succeeded(Initialize()));  // writes out the old handler's cache
        TickData* ticks = nullptr;
        EXPECT_EQ(object->ReadTickData("rb2505", "20250103", 10, &ticks), 2);
        object->ReleaseArray(ticks);
    }
    g_endOnCode.store(0);
}
