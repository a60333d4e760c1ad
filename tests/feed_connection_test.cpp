#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custom_md_spi.h"
#include "feed_fixture.h"
#include "platform.h"
#include "process_state.h"
#include "tessaly_class_impl.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_boxTexts;
// Takes the place of the message box and joins caption, text and style into one string for
// comparison. It answers as if OK had been pressed, so the library goes on without a user. The
// list is global, so a test clears it before installing this handler.
int RecordBox(const char* text, const char* caption, unsigned style) {
    g_boxTexts.push_back(std::string(caption) + "|" + text + "|" + std::to_string(style));
    return platform::kIdOk;
}

// A client that keeps the copies the library hands over, to give them back itself.
std::vector<std::pair<int32_t, void*>> g_keptCopies;
void TESSALY_STDCALL KeepingCallback(int32_t code, int32_t, TessalyValue, TessalyValue value2) {
    // Other codes are skipped because their value2 need not be a pointer: MSG_FRONT_CONNECTED, for
    // one, carries the number 1. The kept pointers are owned by the test, which must hand each
    // back through slot 14.
    if (code == MSG_RTN_DEPTH_MARKET_DATA || code == MSG_TICK_DATA ||
        (code >= MSG_KLINE_S5 && code <= MSG_KLINE_M5)) {
        g_keptCopies.emplace_back(code, reinterpret_cast<void*>(value2));
    }
}

// Writable arrays, because the subscription calls take char** and a string literal does not
// convert to char* in C++.
char kRb[] = "rb2505";
char kIf[] = "IF2506";
char* kTwoInstruments[] = {kRb, kIf};

}  // namespace

// The simple operations, called through the slot table as a client program does.
TEST_F(FeedTest, SimpleOperationsThroughSlots) {
    // The numbers are positions in the slot table, so inserting or moving a method there changes
    // what these calls reach. Result and argument types come from the call itself and must match
    // the method, which is why the null arguments are cast to a definite pointer type.
    CallSlot<void>(object, 0);
    CallSlot<void>(object, 1);
    EXPECT_EQ(CallSlot<const char*>(object, 11), nullptr);  // GetTradingDay before Initialize
    EXPECT_STREQ(CallSlot<const char*>(object, 12), "未知");
    EXPECT_STREQ(CallSlot<const char*>(object, 13), "V2025.05.1288");
    CallSlot<void>(object, 14, static_cast<void*>(nullptr));
    CallSlot<void>(object, 15, static_cast<void*>(nullptr));
    CallSlot<void>(object, 16);

    // A mode out of range is replaced by 1, each of the two on its own, and the call still returns
    // 1. So 5 and -7 become tick mode 1, and -1 and 100 become K-line mode 1, while 0 and 2 for
    // ticks and 3 and 4 for K-lines are stored as given.
    struct Case {
        int tick, kline, storedTick, storedKline;
    } cases[] = {{5, -1, 1, 1}, {0, 4, 0, 4}, {2, 3, 2, 3}, {-7, 100, 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(CallSlot<int>(object, 17, c.tick, c.kline), 1);
        EXPECT_EQ(g_tickStorageMode.load(), c.storedTick);
        EXPECT_EQ(g_klineStorageMode.load(), c.storedKline);
    }
    // Unlike the modes, the interval is stored as it comes, negative values included.
    CallSlot<void>(object, 18, -3);
    EXPECT_EQ(g_cacheFlushInterval.load(), -3);

    // The read slots work before Initialize and give nothing for a NULL out-pointer.
    EXPECT_EQ(CallSlot<int>(object, 19, "rb2505", "20250103", 0, static_cast<TickData**>(nullptr)), 0);
    EXPECT_EQ(CallSlot<int>(object, 20, "rb2505", static_cast<const char*>(nullptr), "min1", 0,
                            static_cast<KlineData**>(nullptr)),
              0);
}

// Whether a release matches its allocation, and whether anything stays unreleased, only the sanitizer
// build can tell (it reports the mismatch or the leak and fails the test). Here the copies and arrays come
// from the library itself, every kind of them, and each goes back through the slot made for it.
TEST_F(FeedTest, ReleaseSlotsGiveBackWhatTheLibraryAllocated) {
    ASSERT_TRUE(ConnectAndLogin(PayloadRecord));
    object->SetStorageModes(StorageBinary, StorageCallbackOnly);
    object->SetCacheFlushInterval(0);  // each tick goes to its file at once, for the read below
    g_keptCopies.clear();
    g_clientCallback.store(KeepingCallback);
    ASSERT_TRUE(g_mdSpi.load()->SetCallback(KeepingCallback, PayloadRecord));
    // The second update finishes the first one's 5-second bar.
    tick_test::DepthFields fields;
    for (const char* time : {"09:30:01", "09:30:06"}) {
        fields.updateTime = time;
        CThostFtdcDepthMarketDataField depth = tick_test::MakeDepth(fields);
        ASSERT_TRUE(simfront_push_depth(&depth));
    }
    std::map<int32_t, int> kinds;
    for (const auto& kept : g_keptCopies) ++kinds[kept.first];
    EXPECT_EQ(kinds, (std::map<int32_t, int>{
                         {MSG_RTN_DEPTH_MARKET_DATA, 2}, {MSG_TICK_DATA, 2}, {MSG_KLINE_S5, 1}}));
    for (const auto& kept : g_keptCopies) CallSlot<void>(object, 14, kept.second);  // single copies
    g_keptCopies.clear();

    TickData* ticks = nullptr;
    ASSERT_EQ(CallSlot<int>(object, 19, "rb2505", "20250103", 0, &ticks), 2);
    KlineData* klines = nullptr;
    ASSERT_EQ(CallSlot<int>(object, 22, "sec5", static_cast<const TickData*>(ticks), 2, &klines), 2);
    CallSlot<void>(object, 15, static_cast<void*>(ticks));  // arrays
    CallSlot<void>(object, 15, static_cast<void*>(klines));

    CallSlot<void>(object, 14, static_cast<void*>(nullptr));
    CallSlot<void>(object, 15, static_cast<void*>(nullptr));
}

TEST_F(FeedTest, InitializeSucceedsThroughItsSlot) {
    // The temporary strings live until the end of the full expression, so the pointers stay valid
    // for the whole call.
    int result = CallSlot<int>(object, 2, (dir / "flow").c_str(), (dir / "data").c_str(), recorder::Callback,
                               static_cast<int>(PayloadText), "ignored");
    // Failures return -8 to -1 and anything outside that range is success, so the test does not
    // tie itself to one success value.
    EXPECT_FALSE(result >= -8 && result <= -1) << result;
    EXPECT_TRUE(g_apiCreated.load());
    EXPECT_FALSE(g_frontConnected.load());
    EXPECT_FALSE(g_loggedIn.load());
    EXPECT_EQ(g_payloadFormat, PayloadText);
    EXPECT_TRUE(fs::is_directory(dir / "flow"));
    EXPECT_TRUE(fs::is_directory(dir / "data"));
    // The check for a writable directory creates a file of this name, and it must be gone from
    // both directories afterwards.
    EXPECT_FALSE(fs::exists(dir / "flow/md_temp_test.tmp"));
    EXPECT_FALSE(fs::exists(dir / "data/md_temp_test.tmp"));
    EXPECT_EQ(simfront_live_api_count(), 1);
    EXPECT_TRUE(Requests(SIM_REQ_INIT).empty());  // prepared, not started
    EXPECT_TRUE(recorder::Messages().empty());
}

TEST_F(FeedTest, InitializeFailures) {
    // A regular file where a directory must go makes creation fail; a directory named like the probe file
    // makes a directory unwritable, even for root.
    std::ofstream(dir / "file").put('x');
    fs::create_directories(dir / "probed/md_temp_test.tmp");
    fs::create_directories(dir / "flow");
    const std::string longDir = dir.path() + "/" + std::string(300, 'd');

    struct Case {
        std::string flow, data;
        int expected;
        const char* message;
    } cases[] = {
        {"", "", -3, "参数错误：流文件路径不能为空"},
        {dir / "file/x", "", -1, "目录错误：创建流文件目录失败!"},
        {longDir, "", -1, "目录错误：创建流文件目录失败!"},
        {dir / "probed", "", -2, "权限错误：流文件目录不可写"},
        {dir / "flow", dir / "file/y", -4, "路径错误：创建Tick目录失败"},
        {dir / "flow", longDir, -4, "路径错误：创建Tick目录失败"},
        {dir / "flow", dir / "probed", -5, "权限错误：Tick目录不可写"},
    };
    for (const Case& c : cases) {
        ResetProcessState();
        recorder::Reset();
        int result = object->Initialize(c.flow.c_str(), c.data.c_str(), recorder::Callback, 3, nullptr);
        EXPECT_EQ(result, c.expected) << c.flow << " " << c.data;
        EXPECT_EQ(recorder::Messages(), std::vector<std::string>{c.message}) << c.expected;
        EXPECT_EQ(g_mdApi.load(), nullptr);
        EXPECT_EQ(g_mdSpi.load(), nullptr);
        EXPECT_FALSE(g_apiCreated.load());
        // The callback and the payload format are stored before any check.
        EXPECT_EQ(g_clientCallback.load(), &recorder::Callback);
        EXPECT_EQ(g_payloadFormat, 3);
    }
    EXPECT_EQ(simfront_live_api_count(), 0);
}

TEST_F(FeedTest, InitializeWithoutCallbackShowsTheBox) {
    g_boxTexts.clear();
    platform::SetMessageBoxHandler(RecordBox);
    int result = object->Initialize((dir / "flow").c_str(), "", nullptr, 1, nullptr);
    EXPECT_EQ(result, -7);
    ASSERT_EQ(g_boxTexts.size(), 1u);
    EXPECT_EQ(g_boxTexts[0], std::string("提示：|请正确设置应用实例回调函数！|0"));
    EXPECT_TRUE(fs::is_directory(dir / "flow"));  // the directories were created and checked first
    EXPECT_EQ(g_mdSpi.load(), nullptr);
    EXPECT_EQ(g_mdApi.load(), nullptr);
}

TEST_F(FeedTest, NoApiObjectLeavesNoHandler) {
    simfront_set_create_failure(1);
    EXPECT_EQ(Initialize(), -8);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"API错误：创建MdApi实例失败"});
    EXPECT_EQ(g_mdSpi.load(), nullptr);
    EXPECT_FALSE(g_apiCreated.load());

    simfront_set_create_failure(0);
    ASSERT_TRUE(Succeeded(Initialize()));
    simfront_set_create_failure(1);
    recorder::Reset();
    EXPECT_EQ(object->Reconnect(nullptr), -5);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"API错误：创建MdApi实例失败"});
    EXPECT_EQ(g_mdSpi.load(), nullptr);
    EXPECT_EQ(g_mdApi.load(), nullptr);
}

TEST_F(FeedTest, ReconnectWithoutCallbackShowsTheBox) {
    g_boxTexts.clear();
    platform::SetMessageBoxHandler(RecordBox);
    g_flowPath[0] = 'x';
    g_flowPath[1] = '\0';
    EXPECT_EQ(object->Reconnect(nullptr), -4);  // no Initialize gave a callback
    EXPECT_EQ(g_boxTexts.size(), 1u);
    EXPECT_EQ(g_mdSpi.load(), nullptr);
}

TEST_F(FeedTest, InitializeKeepsEarlierDirectories) {
    ASSERT_TRUE(Succeeded(Initialize()));
    EXPECT_EQ(std::string(g_tickDir), dir / "data");
    // A null flow path and an empty data path both mean "keep what was set", so a second call may
    // leave them out.
    int result = object->Initialize(nullptr, "", recorder::Callback, 1, nullptr);
    EXPECT_FALSE(result >= -8 && result <= -1);
    EXPECT_EQ(std::string(g_flowPath), dir / "flow");
    EXPECT_EQ(std::string(g_tickDir), dir / "data");
}

TEST_F(FeedTest, DirectoryTree) {
    const std::string base = dir.path();
    EXPECT_TRUE(TessalyClassImpl::CreateDirectoryTree((base + "/a/b/c").c_str()));
    EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
    EXPECT_TRUE(TessalyClassImpl::CreateDirectoryTree((base + "\\a\\b\\d").c_str()));  // both separators
    EXPECT_TRUE(fs::is_directory(base + "/a/b/d"));
    EXPECT_TRUE(TessalyClassImpl::CreateDirectoryTree((base + "/a/b/c").c_str()));  // levels that exist
    EXPECT_FALSE(TessalyClassImpl::CreateDirectoryTree(""));
    EXPECT_FALSE(TessalyClassImpl::CreateDirectoryTree(nullptr));

    // A path of 300 characters is cut to its first 259.
    std::string longPath = base + "/";
    // Pads with "p" to exactly 259 characters and then with "q" to 300. The directory found below
    // has a name without a single "q", which shows where the cut falls.
    longPath += std::string(259 - longPath.size(), 'p');
    longPath += std::string(300 - longPath.size(), 'q');
    EXPECT_TRUE(TessalyClassImpl::CreateDirectoryTree(longPath.c_str()));
    EXPECT_TRUE(fs::is_directory(longPath.substr(0, 259)));

    EXPECT_TRUE(TessalyClassImpl::IsDirectoryWritable(base.c_str()));
    // The probe file is removed again, so the check leaves the directory as it was.
    EXPECT_FALSE(fs::exists(base + "/md_temp_test.tmp"));
    EXPECT_FALSE(TessalyClassImpl::IsDirectoryWritable((base + "/missing").c_str()));
    EXPECT_FALSE(TessalyClassImpl::IsDirectoryWritable(""));
}

TEST_F(FeedTest, SecondInitializeDropsTheFirstConnection) {
    ASSERT_TRUE(ConnectAndLogin());
    object->SetStorageModes(StorageBinary, StorageOff);
    // A negative interval keeps ticks in memory. The file is asserted missing before the second
    // Initialize, so the file found afterwards can only come from the first handler writing out
    // its cache.
    object->SetCacheFlushInterval(-1);  // the tick waits in the first handler's cache
    CThostFtdcDepthMarketDataField depth = RbDepth();
    ASSERT_TRUE(simfront_push_depth(&depth));
    const std::string tickFile = dir / "data/TickBinary/rb2505/rb2505_20250103.tick";
    ASSERT_FALSE(fs::exists(tickFile));
    TessalyClass* second = CreateMdClass();
    // The null data path keeps the earlier directory; the first connection is dropped although
    // another object made it, because the connection belongs to the process and not to the object.
    int result = second->Initialize((dir / "flow").c_str(), nullptr, recorder::Callback, 1, nullptr);
    EXPECT_FALSE(result >= -8 && result <= -1);
    EXPECT_EQ(Requests(SIM_REQ_CREATE).size(), 2u);
    EXPECT_EQ(simfront_live_api_count(), 1);
    EXPECT_FALSE(g_frontConnected.load());
    EXPECT_FALSE(g_loggedIn.load());
    EXPECT_TRUE(g_apiCreated.load());
    EXPECT_EQ(Requests(SIM_REQ_RELEASE).size(), 1u);
    EXPECT_TRUE(fs::exists(tickFile));  // the first handler wrote out its cache as it went
    // The new connection has to be made again.
    EXPECT_EQ(object->SubscribeMarketData(kTwoInstruments, 2), -5);
    DeleteMdClass(second);
}

// What each operation needs, state by state: the flags and the API object, and the answers of Logout and
// the subscriptions (Connect's own refusals are in ConnectNeedsAnApiObject).
TEST_F(FeedTest, ConnectionStates) {
    const int kNoLogout = 1;  // leave the state as it is
    struct Expected {
        bool api, created, connected, loggedIn;
        int logout, subscribe;
    };
    auto check = [&](const char* state, const Expected& e) {
        EXPECT_EQ(g_mdApi.load() != nullptr, e.api) << state;
        EXPECT_EQ(g_apiCreated.load(), e.created) << state;
        EXPECT_EQ(g_frontConnected.load(), e.connected) << state;
        EXPECT_EQ(g_loggedIn.load(), e.loggedIn) << state;
        EXPECT_EQ(object->SubscribeMarketData(kTwoInstruments, 1), e.subscribe) << state;
        if (e.logout != kNoLogout) {
            EXPECT_EQ(object->Logout(), e.logout) << state;  // last: its answer changes the state
        }
        ASSERT_TRUE(simfront_wait_idle(5000));
    };
    check("none", {false, false, false, false, -1, -5});
    ASSERT_TRUE(Succeeded(Initialize()));
    check("prepared", {true, true, false, false, -1, -5});

    simfront_set_login_failure(3, "refused");
    ASSERT_EQ(object->Connect(nullptr), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 1));
    check("front connected", {true, true, true, false, -1, -5});

    simfront_set_login_failure(0, "");
    ASSERT_EQ(object->Connect(nullptr), 0);  // front connected: Connect logs in again at once
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 2));
    check("logged in", {true, true, true, true, 0, 0});
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGOUT, 1));  // the Logout of the check above
    check("logged out", {true, false, false, false, -1, -5});
    EXPECT_EQ(object->Connect(nullptr), -1);

    EXPECT_EQ(object->Reconnect(nullptr), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 3));
    check("logged in again", {true, true, true, true, kNoLogout, 0});
    ASSERT_TRUE(simfront_raise_disconnect(1));
    check("none after a disconnect", {false, false, false, false, -1, -5});
    EXPECT_NE(g_mdSpi.load(), nullptr);  // the handler stays
    EXPECT_EQ(Requests(SIM_REQ_LOGIN).size(), 3u);
}

TEST_F(FeedTest, ConnectLogsIn) {
    ASSERT_TRUE(Succeeded(Initialize()));
    // A null address means the stored one, which is still the default here.
    EXPECT_EQ(CallSlot<int>(object, 3, static_cast<const char*>(nullptr)), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 1));
    EXPECT_TRUE(g_loggedIn.load());

    std::vector<SimRequest> fronts = Requests(SIM_REQ_REGISTER_FRONT);
    ASSERT_EQ(fronts.size(), 1u);
    EXPECT_STREQ(fronts[0].text, kDefaultFrontAddress);
    std::vector<SimRequest> logins = Requests(SIM_REQ_LOGIN);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].requestId, 1);
    // The login request goes out blank; broker and user become known from the answer, as
    // LogoutAndItsAnswers shows.
    EXPECT_TRUE(logins[0].allZero);

    std::vector<RecordedCall> calls = recorder::Calls();
    // The connection must be reported before the login, so the first two calls are checked by
    // position. The log text is looked up by kind instead, because its place among the calls is
    // not fixed here.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, MSG_FRONT_CONNECTED);
    EXPECT_EQ(calls[0].value1, 0);
    EXPECT_EQ(calls[0].value2, 1);
    EXPECT_EQ(calls[1].code, MSG_RSP_USER_LOGIN);
    EXPECT_EQ(calls[1].value1, 1);
    EXPECT_EQ(calls[1].flag, 1);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"ZEDRA消息：已连接到服务器！"});
    EXPECT_NE(object->GetTradingDay(), nullptr);
    EXPECT_STRNE(object->GetApiVersion(), "未知");
}

TEST_F(FeedTest, ConnectWithAnAddressKeepsIt) {
    ASSERT_TRUE(Succeeded(Initialize()));
    EXPECT_EQ(object->Connect("tcp://10.0.0.1:1234"), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 1));
    EXPECT_STREQ(g_frontAddress, "tcp://10.0.0.1:1234");
    // 64 characters or more are refused, not cut.
    std::string tooLong = "tcp://" + std::string(58, 'h');
    recorder::Reset();
    EXPECT_EQ(object->Connect(tooLong.c_str()), -2);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"错误：CTP接口Api行情前置地址配置错误！"});
    // A refused address leaves the stored one as it was, so a later Connect without an argument
    // still works.
    EXPECT_STREQ(g_frontAddress, "tcp://10.0.0.1:1234");
    // With the stored address emptied there is nothing for an empty argument to fall back on.
    g_frontAddress[0] = '\0';
    EXPECT_EQ(object->Connect(""), -2);
}

TEST_F(FeedTest, ConnectNeedsAnApiObject) {
    auto expectRefused = [&](const char* when) {
        recorder::Reset();
        // Stored by hand because before Initialize, or after a reset, the library has no callback
        // to report the refusal through.
        g_clientCallback.store(recorder::Callback);
        EXPECT_EQ(object->Connect(nullptr), -1) << when;
        EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"错误：没有创建CTP行情接口实例！"}) << when;
    };
    expectRefused("before Initialize");

    ASSERT_TRUE(ConnectAndLogin());
    ASSERT_EQ(object->Logout(), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGOUT, 1));
    EXPECT_NE(g_mdApi.load(), nullptr);  // logged out: the API object stays
    // Connect is refused although the API pointer is still set, so a pointer that is not null does
    // not mean Connect can be used. After a logout the way back is Reconnect or a new Initialize.
    expectRefused("after a logout");

    ASSERT_TRUE(ConnectAndLogin());
    ASSERT_TRUE(simfront_raise_disconnect(0x1001));
    expectRefused("after a disconnect");
}

TEST_F(FeedTest, LogoutAndItsAnswers) {
    // The simulator names this broker and user in its login answer. The library has to remember
    // them, because the logout requests checked at the end must carry the same pair.
    simfront_set_login_answer("9999", "u123");
    EXPECT_EQ(object->Logout(), -1);  // not logged in: nothing sent
    EXPECT_TRUE(Requests(SIM_REQ_LOGOUT).empty());

    ASSERT_TRUE(ConnectAndLogin());
    EXPECT_STREQ(g_brokerId, "9999");
    EXPECT_STREQ(g_userId, "u123");

    // A failed answer changes no flag.
    simfront_set_logout_failure(17, "logout refused");
    // Returning 0 means only that the request was sent; whether the logout took place is in value1
    // of the answer, 0 here and 1 for the second try.
    EXPECT_EQ(CallSlot<int>(object, 5), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGOUT, 1));
    RecordedCall failed = recorder::CallsWithCode(MSG_RSP_USER_LOGOUT)[0];
    EXPECT_EQ(failed.value1, 0);
    EXPECT_TRUE(g_loggedIn.load());

    simfront_set_logout_failure(0, "");
    EXPECT_EQ(object->Logout(), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGOUT, 2));
    EXPECT_EQ(recorder::CallsWithCode(MSG_RSP_USER_LOGOUT)[1].value1, 1);
    EXPECT_FALSE(g_loggedIn.load());
    EXPECT_FALSE(g_frontConnected.load());
    EXPECT_FALSE(g_apiCreated.load());
    std::vector<std::string> messages = recorder::Messages();
    EXPECT_EQ(messages.back(), "ZEDRA消息：已退出服务器登录！");

    std::vector<SimRequest> logouts = Requests(SIM_REQ_LOGOUT);
    ASSERT_EQ(logouts.size(), 2u);
    // The request number goes up with each Logout, the failed one included.
    EXPECT_EQ(logouts[0].requestId, 1);
    EXPECT_EQ(logouts[1].requestId, 2);
    EXPECT_STREQ(logouts[1].brokerId, "9999");
    EXPECT_STREQ(logouts[1].userId, "u123");
}

TEST_F(FeedTest, LogoutRequestThatCannotBeSent) {
    ASSERT_TRUE(ConnectAndLogin());
    // The result of sending is passed through as Logout's return value. No answer will follow, so
    // nothing is waited for and the login stays in force.
    simfront_set_request_result(SIM_REQ_LOGOUT, -2);
    recorder::Reset();
    EXPECT_EQ(object->Logout(), -2);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"错误：发送登出请求失败"});
    EXPECT_TRUE(g_loggedIn.load());
}

TEST_F(FeedTest, SubscriptionsNeedALogin) {
    g_clientCallback.store(recorder::Callback);
    EXPECT_EQ(object->SubscribeMarketData(kTwoInstruments, 2), -5);
    EXPECT_EQ(object->SubscribeMarketData(nullptr, 0), -5);  // whatever the arguments
    // Two refused calls give two messages, both from SubscribeMarketData. The other three
    // operations return -1 without telling the client.
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>(2, "与服务器的连接已断开或未连接！"));
    recorder::Reset();
    EXPECT_EQ(object->UnSubscribeMarketData(kTwoInstruments, 2), -1);
    EXPECT_EQ(object->SubscribeForQuoteRsp(kTwoInstruments, 2), -1);
    EXPECT_EQ(object->UnSubscribeForQuoteRsp(kTwoInstruments, 2), -1);
    EXPECT_TRUE(recorder::Messages().empty());

    ASSERT_TRUE(ConnectAndLogin());
    recorder::Reset();
    // Slots 6 to 9 are the four subscription operations. With a login present, a count of 0 or a
    // null list is refused with -1 and reported to nobody.
    for (int slot = 6; slot <= 9; ++slot) {
        EXPECT_EQ(CallSlot<int>(object, slot, kTwoInstruments, 0), -1) << slot;
        EXPECT_EQ(CallSlot<int>(object, slot, static_cast<char**>(nullptr), 2), -1) << slot;
    }
    EXPECT_TRUE(recorder::Calls().empty());
}

TEST_F(FeedTest, SubscriptionAnswers) {
    ASSERT_TRUE(ConnectAndLogin());
    recorder::Reset();
    EXPECT_EQ(CallSlot<int>(object, 6, kTwoInstruments, 2), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_SUB_MARKET_DATA, 2));
    std::vector<RecordedCall> answers = recorder::CallsWithCode(MSG_RSP_SUB_MARKET_DATA);
    EXPECT_EQ(answers[0].text, "rb2505");
    // One request for two instruments gives two answers, and the flag is set on the last: 0 for
    // rb2505 and 1 for IF2506.
    EXPECT_EQ(answers[0].flag, 0);
    EXPECT_EQ(answers[1].text, "IF2506");
    EXPECT_EQ(answers[1].flag, 1);

    EXPECT_EQ(object->UnSubscribeMarketData(kTwoInstruments, 1), 0);
    EXPECT_EQ(object->SubscribeForQuoteRsp(kTwoInstruments, 1), 0);
    EXPECT_EQ(object->UnSubscribeForQuoteRsp(kTwoInstruments, 1), 0);
    // Two answers are expected under this code because the for-quote unsubscription reports under
    // it as well.
    ASSERT_TRUE(WaitFor(MSG_RSP_UNSUB_MARKET_DATA, 2));
    ASSERT_TRUE(WaitFor(MSG_RSP_SUB_FOR_QUOTE_RSP, 1));
    std::vector<RecordedCall> unsubscribed = recorder::CallsWithCode(MSG_RSP_UNSUB_MARKET_DATA);
    EXPECT_EQ(unsubscribed[0].text, "rb2505");
    EXPECT_EQ(unsubscribed[1].value1, 1);  // the for-quote unsubscription, under the same code
    EXPECT_EQ(recorder::CallsWithCode(MSG_RSP_SUB_FOR_QUOTE_RSP)[0].value1, 1);
    for (const RecordedCall& call : recorder::Calls()) {
        EXPECT_FALSE(call.code > MSG_RSP_SUB_FOR_QUOTE_RSP && call.code < MSG_RTN_FOR_QUOTE_RSP);
    }

    simfront_set_subscribe_failure(4, "no such instrument");
    recorder::Reset();
    // The request itself was sent, so the call returns 0. The refusal comes with the answer, as
    // the error text in place of the instrument and the error number in value2.
    EXPECT_EQ(object->SubscribeMarketData(kTwoInstruments, 1), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_SUB_MARKET_DATA, 1));
    RecordedCall failed = recorder::CallsWithCode(MSG_RSP_SUB_MARKET_DATA)[0];
    EXPECT_EQ(failed.text, "no such instrument");
    EXPECT_EQ(failed.value2, 4);
}

TEST_F(FeedTest, SetFrontAddressRegistersWhileAnApiExists) {
    // An empty or null address is ignored and does not clear the stored one.
    object->SetFrontAddress("");
    object->SetFrontAddress(nullptr);
    EXPECT_STREQ(g_frontAddress, kDefaultFrontAddress);
    object->SetFrontAddress("tcp://1.2.3.4:5");
    EXPECT_STREQ(g_frontAddress, "tcp://1.2.3.4:5");
    // With no API object the address is only stored; once one exists, setting an address registers
    // it at once.
    EXPECT_TRUE(Requests(SIM_REQ_REGISTER_FRONT).empty());
    ASSERT_TRUE(Succeeded(Initialize()));
    CallSlot<void>(object, 10, "tcp://5.6.7.8:9");
    std::vector<SimRequest> fronts = Requests(SIM_REQ_REGISTER_FRONT);
    ASSERT_EQ(fronts.size(), 1u);
    EXPECT_STREQ(fronts[0].text, "tcp://5.6.7.8:9");
    object->SetFrontAddress(("tcp://" + std::string(70, 'x')).c_str());  // too long: refused
    EXPECT_STREQ(g_frontAddress, "tcp://5.6.7.8:9");
}

TEST_F(FeedTest, ReconnectAfterADisconnect) {
    ASSERT_TRUE(ConnectAndLogin());
    CustomMdSpi* first = g_mdSpi.load();
    ASSERT_TRUE(simfront_raise_disconnect(0x1001));
    EXPECT_EQ(g_mdApi.load(), nullptr);
    EXPECT_EQ(g_mdSpi.load(), first);  // the handler stays until the reconnect
    EXPECT_NE(g_mdSpi.load(), nullptr);
    recorder::Reset();
    simfront_set_request_result(SIM_REQ_LOGIN, -3);  // the login request fails to be sent
    EXPECT_EQ(CallSlot<int>(object, 4, static_cast<const char*>(nullptr)), -3);
    EXPECT_EQ(Requests(SIM_REQ_CREATE).size(), 2u);
    EXPECT_NE(g_mdApi.load(), nullptr);
    EXPECT_TRUE(g_frontConnected.load());
    EXPECT_EQ(recorder::Messages().back(), "提示：重新连接成功");
    std::vector<SimRequest> logins = Requests(SIM_REQ_LOGIN);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].requestId, 1);  // counted on its own
    EXPECT_EQ(simfront_live_api_count(), 1);
}

TEST_F(FeedTest, ReconnectWhileLoggedIn) {
    ASSERT_TRUE(ConnectAndLogin());
    EXPECT_EQ(object->Reconnect("tcp://9.9.9.9:1"), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 2));
    EXPECT_EQ(Requests(SIM_REQ_CREATE).size(), 2u);
    // One logout and one release show that the old connection was ended in order before the new
    // one was made.
    EXPECT_EQ(Requests(SIM_REQ_LOGOUT).size(), 1u);
    EXPECT_EQ(Requests(SIM_REQ_RELEASE).size(), 1u);
    EXPECT_STREQ(g_frontAddress, "tcp://9.9.9.9:1");
    EXPECT_TRUE(g_loggedIn.load());
}

TEST_F(FeedTest, ReconnectFailures) {
    ASSERT_TRUE(ConnectAndLogin());
    simfront_set_request_result(SIM_REQ_LOGOUT, -4);
    recorder::Reset();
    // When the logout cannot be sent, Reconnect stops and returns that code instead of giving up a
    // connection that is still logged in. Two messages arrive, one from the logout and one from
    // Reconnect.
    EXPECT_EQ(object->Reconnect(nullptr), -4);
    EXPECT_EQ(recorder::Messages(),
              (std::vector<std::string>{"错误：发送登出请求失败", "错误：断开旧连接失败，重连终止！"}));

    simfront_set_request_result(SIM_REQ_LOGOUT, 0);
    // After a disconnect there is no login to end, so Reconnect gets as far as the address check.
    ASSERT_TRUE(simfront_raise_disconnect(1));
    g_frontAddress[0] = '\0';
    recorder::Reset();
    EXPECT_EQ(object->Reconnect(""), -2);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"错误：行情前置地址为空，重连失败"});
}

TEST_F(FeedTest, DeleteMdClassOfNull) {
    // There is nothing to compare: the test passes if the call returns normally.
    DeleteMdClass(nullptr);
}

TEST_F(FeedTest, DeleteMdClassLogsOutAndEndsTheConnection) {
    ASSERT_TRUE(ConnectAndLogin());
    TessalyClass* second = CreateMdClass();
    auto start = std::chrono::steady_clock::now();
    DeleteMdClass(object);
    object = CreateMdClass();  // the fixture deletes its own object at the end
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    std::vector<SimRequest> logouts = Requests(SIM_REQ_LOGOUT);
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].requestId, 0);
    EXPECT_EQ(g_mdApi.load(), nullptr);
    EXPECT_EQ(g_mdSpi.load(), nullptr);
    EXPECT_EQ(simfront_live_api_count(), 0);
    recorder::Reset();
    EXPECT_EQ(second->Connect(nullptr), -1);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"错误：没有创建CTP行情接口实例！"});
    DeleteMdClass(second);
}

// Without a login there is no logout to send and no wait, so the call must stay under the 500
// milliseconds of the test above. Deleting an object that did not itself call Initialize still
// ends the shared connection.
TEST_F(FeedTest, DeleteMdClassNeverConnectedReturnsAtOnce) {
    ASSERT_TRUE(Succeeded(Initialize()));
    TessalyClass* other = CreateMdClass();
    auto start = std::chrono::steady_clock::now();
    DeleteMdClass(other);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_TRUE(Requests(SIM_REQ_LOGOUT).empty());
    EXPECT_EQ(g_mdApi.load(), nullptr);
}
