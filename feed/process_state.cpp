#include "process_state.h"

const char* const kDefaultFrontAddress = "tcp://127.0.0.1:41213";

char g_frontAddress[64] = "tcp://127.0.0.1:41213";
int32_t g_payloadFormat = PayloadRecord;
char g_flowPath[260] = "";
char g_tickDir[260] = "";
std::atomic<ClientCallback> g_clientCallback{nullptr};
std::atomic<int32_t> g_tickStorageMode{StorageOff};
std::atomic<int32_t> g_klineStorageMode{StorageOff};
std::atomic<int32_t> g_cacheFlushInterval{0};

std::atomic<CThostFtdcMdApi*> g_mdApi{nullptr};
CustomMdSpi* g_mdSpi = nullptr;
std::atomic<bool> g_apiCreated{false};
std::atomic<bool> g_frontConnected{false};
std::atomic<bool> g_loggedIn{false};
char g_brokerId[11] = "";
char g_userId[16] = "";
int32_t g_loginRequestId = 0;
int32_t g_reconnectRequestId = 0;
std::atomic<int32_t> g_logoutRequestId{0};

std::mutex g_serviceMutex;
std::mutex g_spiMutex;

void ReportToClient(const char* text) {
    ClientCallback callback = g_clientCallback.load();
    if (text != nullptr && callback != nullptr)
        callback(MSG_LOG_TEXT, 1, reinterpret_cast<TessalyValue>(text), 0);
}
