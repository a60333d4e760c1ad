#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.h"
#include "process_state.h"

// A silent front: the waits run out after 100 rounds of 100 ms. Kept apart so they run beside the rest.
TEST_F(FeedTest, ConnectTimesOutAndNamesTheAddress) {
    ASSERT_TRUE(Succeeded(Initialize()));
    simfront_set_reachable(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object->Connect("tcp://192.0.2.1:41213"), -3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
    EXPECT_EQ(recorder::Messages(),
              std::vector<std::string>{"错误：连接服务器超时！\n使用的行情前置地址：tcp://192.0.2.1:41213"});
    EXPECT_EQ(Requests(SIM_REQ_INIT).size(), 1u);  // the API stays started
    EXPECT_TRUE(Requests(SIM_REQ_LOGIN).empty());
}

TEST_F(FeedTest, ReconnectTimesOutAndKeepsTheNewObjects) {
    ASSERT_TRUE(Succeeded(Initialize()));
    simfront_set_reachable(0);
    EXPECT_EQ(object->Reconnect(nullptr), -6);
    EXPECT_EQ(recorder::Messages(), std::vector<std::string>{"错误：API准备就绪超时"});
    EXPECT_NE(g_mdApi.load(), nullptr);
    EXPECT_NE(g_mdSpi.load(), nullptr);
    EXPECT_TRUE(g_apiCreated.load());
}

namespace {

std::atomic<int> g_retryResult{0};
void TESSALY_STDCALL RetryingCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code != MSG_LOG_TEXT ||
        std::strncmp(reinterpret_cast<const char*>(value1), "错误：连接服务器超时！", 10) != 0) {
        return;
    }
    TessalyClass* object = CreateMdClass();
    g_retryResult.store(object->Connect(nullptr));
    DeleteMdClass(object);
}

}  // namespace

// A client that tries again from the timeout's message: the front has not connected, and that Connect
// cannot wait for it there, so it says so and fails at once.
TEST_F(FeedTest, ConnectFromTheTimeoutMessageFailsAtOnce) {
    ASSERT_TRUE(
        Succeeded(object->Initialize((dir / "flow").c_str(), "", RetryingCallback, PayloadRecord, nullptr)));
    simfront_set_reachable(0);
    int result = 0;
    auto start = std::chrono::steady_clock::now();
    FinishWithin(20000, "Connect that retries from its timeout",
                 [&] { result = object->Connect("tcp://192.0.2.1:41213"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15000));
    EXPECT_EQ(result, -3);
    EXPECT_EQ(g_retryResult.load(), -3);
    EXPECT_EQ(recorder::Messages(),
              (std::vector<std::string>{
                  "错误：连接服务器超时！\n使用的行情前置地址：tcp://192.0.2.1:41213",
                  "错误：回调函数中不能等待连接服务器！\n使用的行情前置地址：tcp://192.0.2.1:41213"}));
    EXPECT_EQ(Requests(SIM_REQ_INIT).size(), 2u);  // each Connect starts the API
    EXPECT_TRUE(Requests(SIM_REQ_LOGIN).empty());
}
