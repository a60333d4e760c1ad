#include "feed_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "custom_md_spi.h"
#include "platform.h"
#include "process_state.h"
#include "tessaly_class_impl.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The random number keeps test processes apart, the counter keeps folders of one process
    // apart.
    fs::path base = fs::temp_directory_path() /
                    ("tessaly_test_" + std::to_string(random()) + "_" + std::to_string(counter++));
    fs::create_directories(base);
    path_ = base.string();
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, and a throw out of a
    // destructor would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
    return (fs::path(path_) / name).string();
}

CThostFtdcDepthMarketDataField RbDepth(const char* updateTime, double lastPrice) {
    CThostFtdcDepthMarketDataField depth;
    std::memset(&depth, 0, sizeof depth);
    std::strcpy(depth.InstrumentID, "rb2505");
    std::strcpy(depth.TradingDay, "20250103");
    std::strcpy(depth.UpdateTime, updateTime);
    depth.LastPrice = lastPrice;
    return depth;
}

bool PushRbSeconds(int count) {
    char time[24];
    for (int second = 0; second < count; ++second) {
        std::snprintf(time, sizeof time, "09:30:%02d", second);
        CThostFtdcDepthMarketDataField depth = RbDepth(time, 3500 + second);
        if (!simfront_push_depth(&depth)) return false;
    }
    return true;
}

void FinishWithin(int milliseconds, const std::string& what, const std::function<void()>& work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        work();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::milliseconds(milliseconds)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %d ms\n", what.c_str(), milliseconds);
        std::fflush(stderr);
        // Returning is not possible here: the worker still uses these locals by reference, and
        // destroying a joinable thread calls std::terminate.
        std::_Exit(1);
    }
    worker.join();
}

void ResetProcessState() {
    ReleaseVendorApi();
    DeleteHandler();
    std::strcpy(g_frontAddress, kDefaultFrontAddress);
    g_payloadFormat = PayloadRecord;
    g_flowPath[0] = '\0';
    g_tickDir[0] = '\0';
    g_clientCallback.store(nullptr);
    g_tickStorageMode.store(StorageOff);
    g_klineStorageMode.store(StorageOff);
    g_cacheFlushInterval.store(0);
    g_brokerId[0] = '\0';
    g_userId[0] = '\0';
    g_loginRequestId = 0;
    g_reconnectRequestId = 0;
    g_logoutRequestId.store(0);
    platform::SetMessageBoxHandler(nullptr);
}

void FeedTest::SetUp() {
    ResetProcessState();
    simfront_reset();
    recorder::Reset();
    recorder::SetCheckHandlerMutex(false);
    object = CreateMdClass();
    ASSERT_NE(object, nullptr);
}

void FeedTest::TearDown() {
    // Released here rather than by DeleteMdClass, which waits half a second after a logout.
    ResetProcessState();
    DeleteMdClass(object);
    simfront_reset();
}

int FeedTest::Initialize(int payloadFormat) {
    // Both path strings are temporaries: their pointers hold only until this call returns.
    return object->Initialize((dir / "flow").c_str(), (dir / "data").c_str(), recorder::Callback,
                              payloadFormat, nullptr);
}

bool FeedTest::ConnectAndLogin(int payloadFormat) {
    recorder::Reset(payloadFormat);
    int initialized = Initialize(payloadFormat);
    // Only -8 to -1 stops here; 0 or -9 goes on to Connect.
    if (initialized >= -8 && initialized <= -1) return false;
    if (object->Connect(nullptr) != 0) return false;
    // The login event goes on after its answer (with a message): let it end before the test looks.
    return recorder::WaitFor(MSG_RSP_USER_LOGIN, 1) && simfront_wait_idle(5000) && g_loggedIn.load();
}

::testing::AssertionResult FeedTest::SubscribesAndReceivesAnUpdate(TessalyClass* subscriber) {
    static char rb[] = "rb2505";
    char* ids[] = {rb};
    if (subscriber->SubscribeMarketData(ids, 1) != 0)
        return ::testing::AssertionFailure() << "not subscribed";
    if (!WaitFor(MSG_RSP_SUB_MARKET_DATA, 1))
        return ::testing::AssertionFailure() << "no subscription answer";
    CThostFtdcDepthMarketDataField depth = RbDepth();
    if (!simfront_push_depth(&depth)) return ::testing::AssertionFailure() << "no started API object";
    std::vector<RecordedCall> updates = recorder::CallsWithCode(MSG_RTN_DEPTH_MARKET_DATA);
    if (updates.size() != 1 || updates[0].text != "rb2505") {
        return ::testing::AssertionFailure() << updates.size() << " updates";
    }
    return ::testing::AssertionSuccess();
}

std::vector<SimRequest> FeedTest::Requests(int kind) {
    std::vector<SimRequest> result;
    for (int i = 0; i < simfront_request_count(); ++i) {
        SimRequest request;
        if (simfront_get_request(i, &request) && request.kind == kind) result.push_back(request);
    }
    return result;
}
