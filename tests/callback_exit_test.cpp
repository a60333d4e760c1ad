// A program that ends its object inside a callback and then ends itself at once, from its own thread,
// while the vendor thread is still on its way out of the event: what it was delivered is on disk.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "feed_fixture.h"

namespace {

std::atomic<bool> g_ended{false};
std::atomic<TessalyClass*> g_toEnd{nullptr};

// Ends the object inside the tick's callback and lingers there, so the program's own thread ends the
// process before the event has returned.
void TESSALY_STDCALL EndAndLinger(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code != MSG_TICK_DATA) return;
    TessalyClass* target = g_toEnd.exchange(nullptr);
    if (target == nullptr) return;
    DeleteMdClass(target);
    g_ended.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void RecordAndEndTheProgram(const std::string& flow, const std::string& data) {
    TessalyClass* object = CreateMdClass();
    if (!Succeeded(object->Initialize(flow.c_str(), data.c_str(), EndAndLinger, PayloadRecord, nullptr)) ||
        object->Connect(nullptr) != 0 || !recorder::WaitFor(MSG_RSP_USER_LOGIN, 1)) {
        std::_Exit(2);
    }
    object->SetStorageModes(StorageBinary, StorageBinary);
    object->SetCacheFlushInterval(3600);
    if (!PushRbSeconds(19)) std::_Exit(2);
    g_toEnd.store(CreateMdClass());
    std::thread([] {
        CThostFtdcDepthMarketDataField last = RbDepth("09:30:19", 3519);
        simfront_push_depth(&last);
    }).detach();
    while (!g_ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
}

}  // namespace

TEST_F(FeedTest, AProgramThatEndsRightAfterEndingItsObjectInACallbackKeepsItsTicks) {
#if defined(_WIN32)
    GTEST_SKIP() << "a Windows process stops its other threads before a library could wait for them";
#endif
    const std::string flow = dir / "flow";
    const std::string data = dir / "data";
    EXPECT_EXIT(RecordAndEndTheProgram(flow, data), ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(Succeeded(
        object->Initialize(flow.c_str(), data.c_str(), recorder::Callback, PayloadRecord, nullptr)));
    TickData* ticks = nullptr;
    EXPECT_EQ(object->ReadTickData("rb2505", "20250103", 0, &ticks), 20);
    object->ReleaseArray(ticks);
}
