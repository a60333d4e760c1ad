#include "tessaly_class_impl.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "custom_md_spi.h"
#include "paths.h"
#include "platform.h"
#include "process_state.h"

namespace {

const char kLibraryVersion[] = "V2025.05.1288";

// Null and a text of length zero both mean that the client gave no value.
bool Empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// Waits for the front-connected flag: at most 100 sleeps of 100 ms, ending as soon as it is seen, or as
// soon as the API object is gone (a disconnect, or a callback that ended the connection), when the flag can
// no longer come.
bool WaitForFront() {
    for (int round = 1; !g_frontConnected.load() && g_mdApi.load() != nullptr && round <= 100; ++round) {
        platform::SleepMilliseconds(100);
    }
    return g_frontConnected.load();
}

// Inside a client callback of a vendor event, or of an operation that holds the service mutex on this
// thread: no waiting for the service mutex or the vendor thread (see ServiceLock).
bool CannotWaitHere() {
    return CustomMdSpi::InsideEvent() || ServiceLock::HeldHere();
}

// Connection operations running inside a callback on this thread. One called from a message of such an
// operation fails at once without a message of its own, so a client that answers every message with
// another call cannot recurse without end.
thread_local int t_callbackCalls = 0;

class CallbackCall {
  public:
    CallbackCall() { ++t_callbackCalls; }
    ~CallbackCall() { --t_callbackCalls; }
    CallbackCall(const CallbackCall&) = delete;
    CallbackCall& operator=(const CallbackCall&) = delete;
    static bool Nested() { return t_callbackCalls > 0; }
};

// Reports why an operation was refused inside a callback.
void ReportRefusal(const char* text) {
    if (CallbackCall::Nested()) return;
    CallbackCall call;
    ReportToClient(text);
}

// Stores a client text in a fixed buffer; a text that does not fit is refused, never cut.
template <size_t N>
bool StoreText(char (&destination)[N], const char* text) {
    size_t length = std::strlen(text);
    // The terminator needs a byte too: a 64-byte buffer takes 63 characters and refuses 64. A
    // refusal leaves the former text in place.
    if (length >= N) return false;
    std::memcpy(destination, text, length + 1);
    return true;
}

// Gives the client a number to test for success. An address ending in FFFFFFFE would read as -2,
// Initialize's code for an unwritable directory, so it becomes 1; values outside -8 to -1 pass
// unchanged.
int ApiAddressResult(CThostFtdcMdApi* api) {
    int result = static_cast<int>(reinterpret_cast<intptr_t>(api));
    // The low 32 bits of a 64-bit address must not read as one of the failure values.
    return (result >= -8 && result <= -1) ? 1 : result;
}

// Stores a client's front address (when given) and copies the stored one out; false for an address that
// does not fit.
bool TakeFrontAddress(const char* frontAddress, char (&copy)[sizeof g_frontAddress]) {
    // Storing and copying share one hold, so the caller works with exactly the text it stored even
    // if another thread sets a new address right after.
    std::lock_guard<std::mutex> texts(g_textMutex);
    bool stored = Empty(frontAddress) || StoreText(g_frontAddress, frontAddress);
    std::memcpy(copy, g_frontAddress, sizeof copy);
    return stored;
}

// Calls one of the vendor's subscription operations; false when not logged in or without an API object.
bool CallSubscription(int (CThostFtdcMdApi::*operation)(char*[], int), char** instrumentIds, int count,
                      int* result) {
    // The hold comes before the tests, so the object cannot be released between the check and the
    // call. It ends on return, before the caller reports anything.
    ApiHold api;
    // Leaves result untouched, so the caller's preset -1 stands.
    if (!g_loggedIn.load() || !api) return false;
    *result = (instrumentIds == nullptr || count < 1) ? -1 : (api.get()->*operation)(instrumentIds, count);
    return true;
}

}  // namespace

// Called only where CustomMdSpi's destructor allows it (see there). The handler leaves g_mdSpi first, so a
// client callback reached from its destruction finds none to delete again. A handler that a callback ended
// is written out by then, so no two handlers write the same files at once.
void DeleteHandler() {
    delete g_mdSpi.exchange(nullptr);
    CustomMdSpi::WaitForRetiredHandlers();
}

// Connect's steps. Inside a callback (mayWait false) they never wait for the front: see ServiceLock.
int ConnectSteps(const char* frontAddress, bool mayWait) {
    if (!g_apiCreated.load() || g_mdApi.load() == nullptr) {
        ReportToClient("错误：没有创建CTP行情接口实例！");
        return -1;
    }
    char address[sizeof g_frontAddress];
    if (!TakeFrontAddress(frontAddress, address) || address[0] == '\0') {
        ReportToClient("错误：CTP接口Api行情前置地址配置错误！");
        return -2;
    }
    bool present = false;
    {
        ApiHold api;
        if (api) {
            present = true;
            api->RegisterFront(address);
            api->Init();
        }
    }
    if (present && !g_frontConnected.load()) {
        char message[256];
        if (!mayWait && CustomMdSpi::InsideFrontConnected()) {
            CustomMdSpi::LoginWhenConnected();
            return 0;
        }
        if (!mayWait) {
            std::snprintf(message, sizeof message,
                          "错误：回调函数中不能等待连接服务器！\n使用的行情前置地址：%s", address);
            ReportToClient(message);
            return -3;
        }
        if (!WaitForFront() && g_mdApi.load() != nullptr) {
            std::snprintf(message, sizeof message, "错误：连接服务器超时！\n使用的行情前置地址：%s", address);
            ReportToClient(message);
            return -3;
        }
    }
    int result = -1;
    if (!SendLoginRequest(g_loginRequestId, &result)) {  // released meanwhile
        ReportToClient("错误：没有创建CTP行情接口实例！");
        return -1;
    }
    return result;
}

// The empty operations keep their slots occupied; without them Initialize would no longer be slot
// 2.
void TESSALY_THISCALL TessalyClassImpl::Reserved0() {}

void TESSALY_THISCALL TessalyClassImpl::Reserved1() {}

void TessalyClassImpl::ReportMessage(const char* text) {
    ReportToClient(text);
}

bool TessalyClassImpl::CreateDirectoryTree(const char* path) {
    if (Empty(path)) return false;
    char buffer[260];
    std::snprintf(buffer, sizeof buffer, "%s", path);
    platform::NormalizeSeparators(buffer);
    uint32_t error = 0;
    // Character by character: the second byte of a GBK character may be the separator's byte.
    for (char* p = buffer; *p != '\0'; p += platform::CharacterLength(p)) {
        if (p == buffer || *p != platform::kPathSeparator) continue;
        *p = '\0';
        bool created = platform::CreateDirectoryLevel(buffer, &error);
        *p = platform::kPathSeparator;
        if (!created && error != platform::kErrorAlreadyExists) return false;
    }
    return platform::CreateDirectoryLevel(buffer, &error) || error == platform::kErrorAlreadyExists;
}

// Tests by doing: it opens a probe file for writing and deletes it again. The directory must
// already exist, so Initialize calls CreateDirectoryTree first.
bool TessalyClassImpl::IsDirectoryWritable(const char* directory) {
    if (Empty(directory)) return false;
    char probe[260];
    if (std::snprintf(probe, sizeof probe, "%s%c%s", directory, platform::kPathSeparator,
                      "md_temp_test.tmp") < 0) {
        return false;
    }
    FILE* file = std::fopen(probe, "w");
    if (file == nullptr) return false;
    std::fclose(file);
    platform::DeleteFileAt(probe);
    return true;
}

int TESSALY_STDCALL TessalyClassImpl::Initialize(const char* flowDir, const char* dataDir,
                                                 ClientCallback callback, int payloadFormat,
                                                 const char* unused) {
    (void)unused;
    try {
        if (CannotWaitHere()) {
            ReportRefusal("错误：回调函数中不能调用Initialize，请在回调返回后调用！");
            return -8;
        }
        ServiceLock service;
        ReleaseVendorApi();
        DeleteHandler();

        g_clientCallback.store(callback);
        g_payloadFormat = payloadFormat;

        bool flowTooLong = false;
        bool rootTooLong = false;
        if (!Empty(flowDir)) flowTooLong = !StoreText(g_flowPath, flowDir);
        if (!Empty(dataDir)) rootTooLong = !StoreText(g_tickDir, dataDir);
#if !defined(_WIN32)
        platform::NormalizeSeparators(g_flowPath);
        platform::NormalizeSeparators(g_tickDir);
#endif

        if (!flowTooLong && g_flowPath[0] == '\0') {
            ReportMessage("参数错误：流文件路径不能为空");
            return -3;
        }
        if (flowTooLong || !CreateDirectoryTree(g_flowPath)) {
            ReportMessage("目录错误：创建流文件目录失败!");
            return -1;
        }
        if (!IsDirectoryWritable(g_flowPath)) {
            ReportMessage("权限错误：流文件目录不可写");
            return -2;
        }
        if (rootTooLong || g_tickDir[0] != '\0') {
            if (rootTooLong || !CreateDirectoryTree(g_tickDir)) {
                ReportMessage("路径错误：创建Tick目录失败");
                return -4;
            }
            if (!IsDirectoryWritable(g_tickDir)) {
                ReportMessage("权限错误：Tick目录不可写");
                return -5;
            }
        }

        CustomMdSpi* spi = new (std::nothrow) CustomMdSpi();
        if (spi == nullptr) {
            ReportMessage("内存错误：创建Spi实例失败");
            return -6;
        }
        if (!spi->SetCallback(callback, payloadFormat)) {
            delete spi;
            return -7;
        }
        CThostFtdcMdApi* api = CThostFtdcMdApi::CreateFtdcMdApi(g_flowPath, false, false);
        if (api == nullptr) {
            delete spi;
            ReportMessage("API错误：创建MdApi实例失败");
            return -8;
        }
        g_mdSpi.store(spi);
        api->RegisterSpi(spi);
        g_mdApi.store(api);
        g_apiCreated.store(true);
        return ApiAddressResult(api);
    } catch (...) {
        ReportMessage("内存错误：创建Spi实例失败");
        return -6;
    }
}

int TESSALY_STDCALL TessalyClassImpl::Connect(const char* frontAddress) {
    try {
        if (CannotWaitHere()) {
            if (CallbackCall::Nested()) return -1;
            CallbackCall call;
            return ConnectSteps(frontAddress, false);
        }
        ServiceLock service;
        return ConnectSteps(frontAddress, true);
    } catch (...) {
        return -1;
    }
}

int TESSALY_STDCALL TessalyClassImpl::Reconnect(const char* frontAddress) {
    try {
        if (CannotWaitHere()) {
            ReportRefusal("错误：回调函数中不能调用Reconnect，请在回调返回后调用！");
            return -5;
        }
        ServiceLock service;
        int logout = Logout();
        if (logout != 0 && logout != -1) {
            ReportMessage("错误：断开旧连接失败，重连终止！");
            return logout;
        }
        char address[sizeof g_frontAddress];
        if (!TakeFrontAddress(frontAddress, address) || address[0] == '\0') {
            ReportMessage("错误：行情前置地址为空，重连失败");
            return -2;
        }
        ReleaseVendorApi();
        DeleteHandler();

        CustomMdSpi* spi = new (std::nothrow) CustomMdSpi();
        if (spi == nullptr) {
            ReportMessage("内存错误：创建Spi实例失败");
            return -3;
        }
        if (!spi->SetCallback(g_clientCallback.load(), g_payloadFormat)) {
            delete spi;
            return -4;
        }
        CThostFtdcMdApi* api = CThostFtdcMdApi::CreateFtdcMdApi(g_flowPath, false, false);
        if (api == nullptr) {
            delete spi;
            ReportMessage("API错误：创建MdApi实例失败");
            return -5;
        }
        g_mdSpi.store(spi);
        api->RegisterSpi(spi);
        api->RegisterFront(address);
        g_mdApi.store(api);
        g_apiCreated.store(true);
        {
            // Published: every call through it holds it from here on.
            ApiHold published;
            if (published) published->Init();
        }
        int result = -6;
        if (!WaitForFront() || !SendLoginRequest(g_reconnectRequestId, &result)) {
            ReportMessage("错误：API准备就绪超时");
            return -6;
        }
        ReportMessage("提示：重新连接成功");
        return result;
    } catch (...) {
        return -3;
    }
}

// Takes no ServiceLock, because Reconnect calls it while already holding that mutex. The request
// counter is therefore atomic, unlike the two login counters.
int TESSALY_STDCALL TessalyClassImpl::Logout() {
    int result = -1;
    {
        ApiHold api;
        if (!g_loggedIn.load() || !api) return -1;
        CThostFtdcUserLogoutField request;
        FillLogoutRequest(&request);
        result = api->ReqUserLogout(&request, ++g_logoutRequestId);
    }
    if (result != 0) ReportMessage("错误：发送登出请求失败");
    return result;
}

// Tells two failures apart: no login or API object gives -5 with a message, while a null list or a
// count below 1 gives -1 without one.
int TESSALY_STDCALL TessalyClassImpl::SubscribeMarketData(char** instrumentIds, int count) {
    int result = -1;
    if (CallSubscription(&CThostFtdcMdApi::SubscribeMarketData, instrumentIds, count, &result)) return result;
    ReportMessage("与服务器的连接已断开或未连接！");
    return -5;
}

// This and the two quote operations ignore the helper's answer, so a missing login also gives -1,
// without a message.
int TESSALY_STDCALL TessalyClassImpl::UnSubscribeMarketData(char** instrumentIds, int count) {
    int result = -1;
    CallSubscription(&CThostFtdcMdApi::UnSubscribeMarketData, instrumentIds, count, &result);
    return result;
}

int TESSALY_STDCALL TessalyClassImpl::SubscribeForQuoteRsp(char** instrumentIds, int count) {
    int result = -1;
    CallSubscription(&CThostFtdcMdApi::SubscribeForQuoteRsp, instrumentIds, count, &result);
    return result;
}

int TESSALY_STDCALL TessalyClassImpl::UnSubscribeForQuoteRsp(char** instrumentIds, int count) {
    int result = -1;
    CallSubscription(&CThostFtdcMdApi::UnSubscribeForQuoteRsp, instrumentIds, count, &result);
    return result;
}

// The address is kept for a later Connect or Reconnect called without one, and is also registered
// with an existing API object. Empty or overlong texts change nothing.
void TESSALY_STDCALL TessalyClassImpl::SetFrontAddress(const char* frontAddress) {
    if (Empty(frontAddress)) return;
    char address[sizeof g_frontAddress];
    if (!TakeFrontAddress(frontAddress, address)) return;
    ApiHold api;
    if (api) api->RegisterFront(address);
}

const char* TESSALY_STDCALL TessalyClassImpl::GetTradingDay() {
    ApiHold api;
    return api ? api->GetTradingDay() : nullptr;
}

// The version comes from a static vendor function, so the object is only tested for presence and
// needs no hold.
const char* TESSALY_STDCALL TessalyClassImpl::GetApiVersion() {
    return g_mdApi.load() != nullptr ? CThostFtdcMdApi::GetApiVersion() : "未知";
}

const char* TESSALY_STDCALL TessalyClassImpl::GetLibraryVersion() {
    return kLibraryVersion;
}

// A void pointer carries no type, so no destructor runs. The record types must therefore stay
// trivially destructible.
void TESSALY_STDCALL TessalyClassImpl::ReleaseRecord(void* record) {
    // The copies are plain records allocated one at a time with new.
    ::operator delete(record);
}

void TESSALY_STDCALL TessalyClassImpl::ReleaseArray(void* array) {
    // The arrays are plain records allocated with new[].
    ::operator delete[](array);
}

void TESSALY_STDCALL TessalyClassImpl::Reserved16() {}

int TESSALY_STDCALL TessalyClassImpl::SetStorageModes(int tickMode, int klineMode) {
    // Values outside 0 to 4 fall back to callback only: 7 and -1 both become 1, while 0 stays off.
    auto valid = [](int mode) {
        return mode < StorageOff || mode > StorageJSON ? StorageCallbackOnly : mode;
    };
    g_tickStorageMode.store(valid(tickMode));
    g_klineStorageMode.store(valid(klineMode));
    return 1;
}

void TESSALY_STDCALL TessalyClassImpl::SetCacheFlushInterval(int seconds) {
    g_cacheFlushInterval.store(seconds);
}

int TESSALY_STDCALL TessalyClassImpl::ReadTickData(const char* instrumentId, const char* tradingDay,
                                                   int maxCount, TickData** out) {
    try {
        return tickStorage.readTickData(instrumentId, tradingDay, maxCount, out);
    } catch (...) {
        // Exceptions, such as a failed allocation, must not cross the binary interface into the
        // client, so they become 0 here and in the operations below.
        return 0;
    }
}

int TESSALY_STDCALL TessalyClassImpl::ReadKlineFile(const char* instrumentId, const char* date,
                                                    const char* period, int maxCount, KlineData** out) {
    try {
        return klineManager.ReadKlineFile(instrumentId, date, period, maxCount, out);
    } catch (...) {
        return 0;
    }
}

int TESSALY_STDCALL TessalyClassImpl::GetTickToKlines(const char* instrumentId, const char* tradingDay,
                                                      const char* period, KlineData** out, int32_t write) {
    try {
        // A null period becomes an empty text, since std::string must not be built from null. Only
        // the low byte of write counts, as for a one-byte flag: 0x100 is false, 0x101 is true.
        return klineManager.GetTickToKlines(
            instrumentId, tradingDay, std::string(period != nullptr ? period : ""), out, (write & 0xFF) != 0);
    } catch (...) {
        return 0;
    }
}

int TESSALY_STDCALL TessalyClassImpl::DataTicksToKlines(const char* period, const TickData* ticks, int count,
                                                        KlineData** out) {
    try {
        return klineManager.DataTicksToKlines(period, ticks, count, out);
    } catch (...) {
        return 0;
    }
}

// Hands storageMode on as given, without the range fallback of SetStorageModes.
int TESSALY_STDCALL TessalyClassImpl::GetTDXKlines(const char* fileName, KlineData** out, int storageMode) {
    try {
        return klineManager.GetTDXKlines(fileName, out, storageMode);
    } catch (...) {
        return 0;
    }
}

// The target period is a number here, not a text as in the operations that take a period name.
int TESSALY_STDCALL TessalyClassImpl::ConvertKlinePeriod(const KlineData* source, int count, int targetPeriod,
                                                         KlineData** out) {
    try {
        return klineManager.ConvertKlinePeriod(source, count, targetPeriod, out);
    } catch (...) {
        return 0;
    }
}
