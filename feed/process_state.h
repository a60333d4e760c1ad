// The process-wide connection state and settings. Every TessalyClass object works on this one connection;
// the tick store and the K-line engine only read the settings.
#ifndef TESSALY_PROCESS_STATE_H
#define TESSALY_PROCESS_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tessaly_ctp.h"

class CThostFtdcMdApi;
class CustomMdSpi;

// Used until a client gives a front address.
extern const char* const kDefaultFrontAddress;

extern char g_frontAddress[64];
extern int32_t g_payloadFormat;
extern char g_flowPath[260];
extern char g_tickDir[260];
extern std::atomic<ClientCallback> g_clientCallback;
extern std::atomic<int32_t> g_tickStorageMode;
extern std::atomic<int32_t> g_klineStorageMode;
extern std::atomic<int32_t> g_cacheFlushInterval;

extern std::atomic<CThostFtdcMdApi*> g_mdApi;
extern CustomMdSpi* g_mdSpi;
extern std::atomic<bool> g_apiCreated;
extern std::atomic<bool> g_frontConnected;
extern std::atomic<bool> g_loggedIn;
extern char g_brokerId[11];
extern char g_userId[16];
extern int32_t g_loginRequestId;
extern int32_t g_reconnectRequestId;
extern std::atomic<int32_t> g_logoutRequestId;

extern std::mutex g_serviceMutex;
extern std::mutex g_spiMutex;

// Sends a text to the client callback as MSG_LOG_TEXT; nothing without a callback.
void ReportToClient(const char* text);

#endif  // TESSALY_PROCESS_STATE_H
