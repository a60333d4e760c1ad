#include "process_state.h"

#include <cstring>

#include "ctp_md_api.h"

const char* const kDefaultFrontAddress = "tcp://127.0.0.1:41213";

char g_frontAddress[64] = "tcp://127.0.0.1:41213";
int32_t g_payloadFormat = PayloadRecord;
char g_flowPath[260] = "";

std::atomic<CThostFtdcMdApi*> g_mdApi{nullptr};
std::atomic<CustomMdSpi*> g_mdSpi{nullptr};
std::atomic<bool> g_apiCreated{false};
std::atomic<bool> g_frontConnected{false};
std::atomic<bool> g_loggedIn{false};
char g_brokerId[11] = "";
char g_userId[16] = "";
std::atomic<int32_t> g_loginRequestId{0};
std::atomic<int32_t> g_reconnectRequestId{0};
std::atomic<int32_t> g_logoutRequestId{0};

std::mutex g_serviceMutex;
std::mutex g_spiMutex;
std::shared_mutex g_apiMutex;
std::mutex g_textMutex;

namespace {
thread_local bool t_holdsServiceMutex = false;
}

ServiceLock::ServiceLock() : lock_(g_serviceMutex) {
    t_holdsServiceMutex = true;
}

ServiceLock::~ServiceLock() {
    t_holdsServiceMutex = false;
}

bool ServiceLock::HeldHere() {
    return t_holdsServiceMutex;
}

// The rule for the vendor API object: every call through it holds g_apiMutex shared for that call alone
// (ApiHold), and reports nothing meanwhile. The release takes g_apiMutex exclusively only to take the object
// out of g_mdApi, so it waits for the calls already in progress, none of which waits for anything, and a
// call that begins later finds no object. Release itself runs after the lock is given up: from another
// thread it waits for the vendor thread's running event, and from inside that event (the disconnect, or
// DeleteMdClass in a callback) the event goes on to its end. The handler outlives both cases: see
// CustomMdSpi's destructor.
bool ReleaseVendorApi() {
    CThostFtdcMdApi* api = nullptr;
    {
        std::unique_lock<std::shared_mutex> exclusive(g_apiMutex);
        api = g_mdApi.exchange(nullptr);
        g_apiCreated.store(false);
        g_frontConnected.store(false);
        g_loggedIn.store(false);
    }
    if (api == nullptr) return false;
    api->Release();
    return true;
}

bool SendLoginRequest(std::atomic<int32_t>& counter, int* result) {
    ApiHold api;
    if (!api) return false;
    CThostFtdcReqUserLoginField request;
    std::memset(&request, 0, sizeof request);
    *result = api->ReqUserLogin(&request, ++counter);
    return true;
}

void FillLogoutRequest(CThostFtdcUserLogoutField* request) {
    std::memset(request, 0, sizeof *request);
    std::lock_guard<std::mutex> texts(g_textMutex);
    std::memcpy(request->BrokerID, g_brokerId, sizeof request->BrokerID);
    std::memcpy(request->UserID, g_userId, sizeof request->UserID);
}
