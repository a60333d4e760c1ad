// The vendor API object outlives every call that uses it, whichever thread releases it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ctp_md_api.h"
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
// late call is counted instead of reaching freed memory.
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

    void Release() override {
        CThostFtdcMdApi* inner = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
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
