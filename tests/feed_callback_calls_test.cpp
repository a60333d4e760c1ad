// The connection operations called from inside the client's callback: from every kind of vendor event and
// from the messages that Initialize, Connect and Reconnect send on the client's thread. Each call returns
// within a bound, and the process works afterwards: a fresh object logs in and receives updates.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctp_md_api.h"
#include "feed_fixture.h"
#include "process_state.h"

namespace {

enum class Operation { Connect, Initialize, Reconnect, Delete, DeleteCreateInitialize };

const char* Name(Operation operation) {
    switch (operation) {
        case Operation::Connect:
            return "Connect";
        case Operation::Initialize:
            return "Initialize";
        case Operation::Reconnect:
            return "Reconnect";
        case Operation::Delete:
            return "DeleteMdClass";
        default:
            return "DeleteMdClass+CreateMdClass+Initialize";
    }
}

std::string g_flowDir, g_dataDir;

// What the callback does once, when the armed code (and text, for a message) arrives on the armed thread.
struct Armed {
    std::atomic<bool> on{false};
    std::atomic<int32_t> code{0};
    std::atomic<bool> clientThread{false};
    std::string text;  // empty: any text
    Operation operation = Operation::Connect;
    TessalyClass* caller = nullptr;             // the object the callback calls
    std::atomic<TessalyClass*> spare{nullptr};  // the object the callback ends
    TessalyClass* created = nullptr;            // the object the callback creates
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    int result = 0;
} g_armed;

void TESSALY_STDCALL CallingCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2);

int InitializeWith(TessalyClass* object) {
    return object->Initialize(g_flowDir.c_str(), g_dataDir.c_str(), CallingCallback, PayloadRecord, nullptr);
}

int Perform(Operation operation) {
    switch (operation) {
        case Operation::Connect:
            return g_armed.caller->Connect(nullptr);
        case Operation::Initialize:
            return InitializeWith(g_armed.caller);
        case Operation::Reconnect:
            return g_armed.caller->Reconnect(nullptr);
        case Operation::Delete:
            DeleteMdClass(g_armed.spare.exchange(nullptr));
            return 0;
        default:
            DeleteMdClass(g_armed.spare.exchange(nullptr));
            g_armed.created = CreateMdClass();
            return InitializeWith(g_armed.created);
    }
}

void TESSALY_STDCALL CallingCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (!g_armed.on.load() || code != g_armed.code.load()) return;
    if (g_armed.clientThread.load() == (simfront_on_vendor_thread() != 0)) return;
    if (!g_armed.text.empty() && g_armed.text != reinterpret_cast<const char*>(value1)) return;
    if (!g_armed.on.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(g_armed.mutex);
        g_armed.started = true;
        g_armed.changed.notify_all();
    }
    int result = Perform(g_armed.operation);
    std::lock_guard<std::mutex> lock(g_armed.mutex);
    g_armed.result = result;
    g_armed.done = true;
    g_armed.changed.notify_all();
}

bool WaitArmed(bool Armed::*flag, int milliseconds) {
    std::unique_lock<std::mutex> lock(g_armed.mutex);
    return g_armed.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [flag] { return g_armed.*flag; });
}

// Stands in front of the stand-in's API object and lets its release wait, for a bounded time, until the
// logout answer has reached the client: a release that comes first drops the answer unrun.
class ReleaseAfterLogoutAnswer final : public CThostFtdcMdApi {
  public:
    explicit ReleaseAfterLogoutAnswer(CThostFtdcMdApi* inner) : inner_(inner) {}

    void Release() override {
        WaitArmed(&Armed::started, 3000);
        inner_->Release();
        delete this;
    }
    void Init() override { inner_->Init(); }
    int Join() override { return inner_->Join(); }
    const char* GetTradingDay() override { return inner_->GetTradingDay(); }
    void RegisterFront(char* address) override { inner_->RegisterFront(address); }
    void RegisterNameServer(char* address) override { inner_->RegisterNameServer(address); }
    void RegisterFensUserInfo(CThostFtdcFensUserInfoField* info) override {
        inner_->RegisterFensUserInfo(info);
    }
    void RegisterSpi(CThostFtdcMdSpi* spi) override { inner_->RegisterSpi(spi); }
    int SubscribeMarketData(char* ids[], int count) override {
        return inner_->SubscribeMarketData(ids, count);
    }
    int UnSubscribeMarketData(char* ids[], int count) override {
        return inner_->UnSubscribeMarketData(ids, count);
    }
    int SubscribeForQuoteRsp(char* ids[], int count) override {
        return inner_->SubscribeForQuoteRsp(ids, count);
    }
    int UnSubscribeForQuoteRsp(char* ids[], int count) override {
        return inner_->UnSubscribeForQuoteRsp(ids, count);
    }
    int ReqUserLogin(CThostFtdcReqUserLoginField* request, int requestId) override {
        return inner_->ReqUserLogin(request, requestId);
    }
    int ReqUserLogout(CThostFtdcUserLogoutField* request, int requestId) override {
        return inner_->ReqUserLogout(request, requestId);
    }
    int ReqQryMulticastInstrument(CThostFtdcQryMulticastInstrumentField* request, int requestId) override {
        return inner_->ReqQryMulticastInstrument(request, requestId);
    }

  private:
    ~ReleaseAfterLogoutAnswer() = default;
    CThostFtdcMdApi* inner_;
};

struct Event {
    const char* name;
    int32_t code;
    bool clientThread;
    const char* text;  // for MSG_LOG_TEXT: the message that the operation is called from
    bool loggedIn;     // logged in before the trigger
    std::function<int(TessalyClass*)> trigger;
    // What the operation returns there, by operation: Connect, Initialize, Reconnect.
    int connectResult;
};

const int kRefusedInitialize = -8;
const int kRefusedReconnect = -5;

const Event kEvents[] = {
    {"login answer", MSG_RSP_USER_LOGIN, false, "", false,
     [](TessalyClass* o) { return o->Connect(nullptr); }, 0},
    {"front connected", MSG_FRONT_CONNECTED, false, "", false,
     [](TessalyClass* o) { return o->Connect(nullptr); }, 0},
    {"depth update", MSG_RTN_DEPTH_MARKET_DATA, false, "", true,
     [](TessalyClass*) {
         CThostFtdcDepthMarketDataField depth = RbDepth();
         return simfront_push_depth(&depth) ? 0 : -100;
     },
     0},
    {"disconnect", MSG_FRONT_DISCONNECTED, false, "", true,
     [](TessalyClass*) { return simfront_raise_disconnect(0x1001) ? 0 : -100; }, -1},
    {"Reconnect's logout answer", MSG_RSP_USER_LOGOUT, false, "", true,
     [](TessalyClass* o) {
         g_mdApi.store(new ReleaseAfterLogoutAnswer(g_mdApi.load()));
         return o->Reconnect(nullptr);
     },
     -1},
    {"message of Initialize", MSG_LOG_TEXT, true, "参数错误：流文件路径不能为空", false,
     [](TessalyClass* o) { return o->Initialize("", "", CallingCallback, PayloadRecord, nullptr); }, -1},
    {"message of Connect", MSG_LOG_TEXT, true, "错误：没有创建CTP行情接口实例！", false,
     [](TessalyClass* o) {
         g_clientCallback.store(CallingCallback);
         return o->Connect(nullptr);
     },
     -1},
    {"message of Reconnect", MSG_LOG_TEXT, true, "提示：重新连接成功", true,
     [](TessalyClass* o) { return o->Reconnect(nullptr); }, 0},
};

class CallbackCallsTest : public FeedTest {
  protected:
    void SetUp() override {
        FeedTest::SetUp();
        g_flowDir = dir / "flow";
        g_dataDir = dir / "data";
    }
    void TearDown() override {
        g_armed.on.store(false);
        FeedTest::TearDown();
    }

    // Calls the operation from the callback of every event, each on a fresh connection.
    void FromEveryEvent(Operation operation) {
        for (const Event& event : kEvents) {
            SCOPED_TRACE(std::string(Name(operation)) + " from the " + event.name);
            ResetProcessState();
            simfront_reset();
            recorder::Reset();
            TessalyClass* caller = CreateMdClass();
            if (event.loggedIn) {
                ASSERT_TRUE(Succeeded(InitializeWith(object)));
                ASSERT_EQ(object->Connect(nullptr), 0);
                ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 1));
                // A tick that only the handler's end writes.
                object->SetStorageModes(StorageBinary, StorageOff);
                object->SetCacheFlushInterval(3600);
                CThostFtdcDepthMarketDataField depth = RbDepth("09:30:00");
                ASSERT_TRUE(simfront_push_depth(&depth));
            } else if (event.code != MSG_LOG_TEXT) {
                ASSERT_TRUE(Succeeded(InitializeWith(object)));
            }
            {
                std::lock_guard<std::mutex> lock(g_armed.mutex);
                g_armed.started = g_armed.done = false;
                g_armed.result = 12345;
                g_armed.code.store(event.code);
                g_armed.clientThread.store(event.clientThread);
                g_armed.text = event.text;
                g_armed.operation = operation;
                g_armed.caller = caller;
                g_armed.created = nullptr;
                g_armed.spare.store(CreateMdClass());
            }
            g_armed.on.store(true);
            std::string what = std::string(Name(operation)) + " from the " + event.name;
            bool done = false;
            FinishWithin(20000, what, [&] {
                event.trigger(object);
                done = WaitArmed(&Armed::done, 5000);
                simfront_wait_idle(5000);
            });
            g_armed.on.store(false);
            ASSERT_TRUE(done) << "the callback never ran";
            switch (operation) {
                case Operation::Connect:
                    EXPECT_EQ(g_armed.result, event.connectResult);
                    break;
                case Operation::Reconnect:
                    EXPECT_EQ(g_armed.result, kRefusedReconnect);
                    break;
                case Operation::Initialize:
                case Operation::DeleteCreateInitialize:
                    EXPECT_EQ(g_armed.result, kRefusedInitialize);
                    break;
                default:
                    break;
            }
            if (event.code == MSG_FRONT_CONNECTED && operation == Operation::Connect) {
                // The front did connect: the login goes out once the event has set the flag.
                EXPECT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 2));
            }
            bool deleted = operation == Operation::Delete || operation == Operation::DeleteCreateInitialize;
            if (deleted && event.loggedIn) {
                TickData* ticks = nullptr;
                EXPECT_GE(object->ReadTickData("rb2505", "20250103", 0, &ticks), 1);
                object->ReleaseArray(ticks);
            }
            DeleteMdClass(g_armed.spare.exchange(nullptr));
            if (g_armed.created != nullptr) DeleteMdClass(g_armed.created);
            DeleteMdClass(caller);
            FreshObjectLogsInAndReceivesUpdates(what);
        }
    }

    // Nothing left over from the case: a new object of the client connects, subscribes and gets the update.
    void FreshObjectLogsInAndReceivesUpdates(const std::string& what) {
        TessalyClass* fresh = CreateMdClass();
        FinishWithin(20000, "a fresh object after " + what, [&] {
            recorder::Reset();
            ASSERT_TRUE(Succeeded(InitializeWith(fresh)));
            ASSERT_EQ(fresh->Connect(nullptr), 0);
            ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 1));
            EXPECT_TRUE(SubscribesAndReceivesAnUpdate(fresh));
        });
        EXPECT_EQ(simfront_live_api_count(), 1);
        ResetProcessState();
        DeleteMdClass(fresh);
    }
};

}  // namespace

TEST_F(CallbackCallsTest, ConnectFromEveryEvent) {
    FromEveryEvent(Operation::Connect);
}

TEST_F(CallbackCallsTest, InitializeFromEveryEvent) {
    FromEveryEvent(Operation::Initialize);
}

TEST_F(CallbackCallsTest, ReconnectFromEveryEvent) {
    FromEveryEvent(Operation::Reconnect);
}

TEST_F(CallbackCallsTest, DeleteMdClassFromEveryEvent) {
    FromEveryEvent(Operation::Delete);
}

TEST_F(CallbackCallsTest, DeleteCreateAndInitializeFromEveryEvent) {
    FromEveryEvent(Operation::DeleteCreateInitialize);
}

namespace {

// A client that answers every message of an operation with another Connect, Initialize and Reconnect.
std::atomic<int> g_answers{0};
void TESSALY_STDCALL AnsweringCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code != MSG_LOG_TEXT || ++g_answers > 1000) return;
    TessalyClass* object = CreateMdClass();
    object->Connect(nullptr);
    object->Initialize("", "", AnsweringCallback, PayloadRecord, nullptr);
    object->Reconnect(nullptr);
    DeleteMdClass(object);
}

}  // namespace

// Each message of a call made inside a callback may start another call there: the calls it starts fail at
// once without a message, so the calls end.
TEST_F(FeedTest, CallsAnsweringEveryMessageDoNotRecurse) {
    g_clientCallback.store(AnsweringCallback);
    g_answers.store(0);
    int result = 0;
    FinishWithin(20000, "Connect of a client that answers every message",
                 [&] { result = object->Connect(nullptr); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(recorder::Messages(), (std::vector<std::string>{
                                        "错误：没有创建CTP行情接口实例！",
                                        "错误：没有创建CTP行情接口实例！",
                                        "错误：回调函数中不能调用Initialize，请在回调返回后调用！",
                                        "错误：回调函数中不能调用Reconnect，请在回调返回后调用！",
                                    }));
}
