#include <chrono>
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
