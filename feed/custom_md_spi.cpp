#include "custom_md_spi.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "platform.h"
#include "process_state.h"

namespace {

TessalyValue Value(const void* pointer) {
    return reinterpret_cast<TessalyValue>(pointer);
}

// Copies a fixed-width vendor text into a zero-filled buffer of at least its width plus one.
template <size_t N, size_t M>
void CopyField(char (&buffer)[M], const char (&field)[N]) {
    std::memset(buffer, 0, M);
    size_t length = 0;
    while (length < N && length < M - 1 && field[length] != '\0') ++length;
    std::memcpy(buffer, field, length);
}

bool IsSuccess(const CThostFtdcRspInfoField* rspInfo) {
    return rspInfo == nullptr || rspInfo->ErrorID == 0;
}

thread_local int t_eventDepth = 0;
// The handler of the outermost event running on this thread, and whether it is to be retired at its end.
thread_local CustomMdSpi* t_eventHandler = nullptr;
thread_local bool t_retireAtEnd = false;
thread_local bool t_retiring = false;
thread_local bool t_frontConnectedCallback = false;
thread_local bool t_loginWhenConnected = false;

// Handlers retired inside an event and not yet deleted.
std::mutex g_retiredMutex;
std::condition_variable g_retiredChanged;
int g_retiredHandlers = 0;

void DeleteRetired(CustomMdSpi* spi) {
    t_retiring = true;
    delete spi;
    t_retiring = false;
    std::lock_guard<std::mutex> hold(g_retiredMutex);
    --g_retiredHandlers;
    g_retiredChanged.notify_all();
}

// A process that ends right after its callback ended the object lets that handler finish writing first.
// Registered with the first retired handler, so it runs before the destructors of everything the library
// had set up by then. On Windows the process's other threads are gone by the time a library is unloaded,
// so there is nothing to wait for there.
#if !defined(_WIN32)
void WaitForRetiredAtExit() {
    std::unique_lock<std::mutex> hold(g_retiredMutex);
    g_retiredChanged.wait_for(hold, std::chrono::seconds(10), [] { return g_retiredHandlers == 0; });
}
#endif

void WaitAtExitOnce() {
#if !defined(_WIN32)
    static const bool registered = std::atexit(WaitForRetiredAtExit) == 0;
    (void)registered;
#endif
}

}  // namespace

CustomMdSpi::EventScope::EventScope(CustomMdSpi& spi) : spi_(spi) {
    spi_.runningEvents.fetch_add(1, std::memory_order_relaxed);
    if (t_eventDepth++ == 0) t_eventHandler = &spi;
}

CustomMdSpi::EventScope::~EventScope() {
    bool retire = false;
    if (--t_eventDepth == 0) {
        SetCopiesWithheld(false);
        retire = t_retireAtEnd;
        t_retireAtEnd = false;
        t_eventHandler = nullptr;
    }
    CustomMdSpi* const spi = &spi_;
    // The last touch of the handler: once the count is down, its destructor may go on. Only the last event
    // to end while the destructor waits takes the mutex, to wake it; the others never touch the handler
    // after their decrement.
    const uint32_t before = spi->runningEvents.fetch_sub(1, std::memory_order_acq_rel);
    if (before == (kDestructorWaits | 1u)) {
        std::lock_guard<std::mutex> hold(spi->eventMutex);
        spi->lastEventEnded = true;
        spi->eventsEnded.notify_all();
    }
    // Retired, it left g_mdSpi, so no other thread deletes it.
    if (retire) DeleteRetired(spi);
}

CustomMdSpi::CustomMdSpi() = default;

// The rule for the handler: it is deleted after the API object it was registered with was released, so no
// new event can begin, either on a client thread outside every one of its events or, when the client ended
// its object inside one and that released the object, on the vendor thread once that event has returned
// (RetireAfterEvent). An event may still be returning on a vendor thread whose object was released from
// inside that event (the disconnect, or DeleteMdClass in a callback, the logout answer, which runs without
// the handler mutex, included): the destructor waits for it.
CustomMdSpi::~CustomMdSpi() {
    try {
        // Marks the wait in the count itself, so the event that brings it to zero knows to wake us.
        if (runningEvents.fetch_or(kDestructorWaits, std::memory_order_acq_rel) != 0) {
            std::unique_lock<std::mutex> hold(eventMutex);
            eventsEnded.wait(hold, [this] { return lastEventEnded; });
        }
        tickStorage.flushAll();
        klineManager.FlushPendingKlines();
        klineManager.CloseKlineStreams();
    } catch (...) {
    }
}

bool CustomMdSpi::InsideEvent() {
    return t_eventDepth > 0 || t_retiring;
}

void CustomMdSpi::WithholdCopies() {
    if (t_eventDepth > 0) SetCopiesWithheld(true);
}

void CustomMdSpi::RetireAfterEvent() {
    if (t_eventDepth == 0 || t_retireAtEnd) return;
    CustomMdSpi* running = t_eventHandler;
    // Another handler, or none: a client thread that took it out deletes it once the event has ended.
    if (running == nullptr || !g_mdSpi.compare_exchange_strong(running, nullptr)) return;
    WaitAtExitOnce();
    std::lock_guard<std::mutex> hold(g_retiredMutex);
    ++g_retiredHandlers;
    t_retireAtEnd = true;
}

void CustomMdSpi::WaitForRetiredHandlers() {
    std::unique_lock<std::mutex> hold(g_retiredMutex);
    g_retiredChanged.wait(hold, [] { return g_retiredHandlers == 0; });
}

bool CustomMdSpi::InsideFrontConnected() {
    return t_frontConnectedCallback;
}

void CustomMdSpi::LoginWhenConnected() {
    if (t_frontConnectedCallback) t_loginWhenConnected = true;
}

bool CustomMdSpi::SetCallback(ClientCallback newCallback, int newPayloadFormat) {
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (newCallback == nullptr) {
        platform::ShowMessageBox("请正确设置应用实例回调函数！", "提示：", platform::kMbOk);
        return false;
    }
    callback = newCallback;
    payloadFormat = (newPayloadFormat >= PayloadRecord && newPayloadFormat <= PayloadJSON) ? newPayloadFormat
                                                                                           : PayloadRecord;
    return true;
}

void CustomMdSpi::ReportMessage(const char* text) {
    if (text != nullptr && callback != nullptr) callback(MSG_LOG_TEXT, 1, Value(text), 0);
}

void CustomMdSpi::ReportRspError(CThostFtdcRspInfoField* rspInfo, int code, bool isLast, int requestId) {
    (void)requestId;
    if (callback == nullptr || rspInfo == nullptr || rspInfo->ErrorID == 0) return;
    char buffer[256];
    CopyField(buffer, rspInfo->ErrorMsg);
    callback(code, isLast ? 1 : 0, Value(buffer), rspInfo->ErrorID);
}

void CustomMdSpi::OnFrontConnected() {
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (callback == nullptr) return;
    t_frontConnectedCallback = true;
    t_loginWhenConnected = false;
    try {
        callback(MSG_FRONT_CONNECTED, 1, 0, 1);
    } catch (...) {
    }
    t_frontConnectedCallback = false;
    {
        // A client that ended the connection in its callback leaves the flag clear with the API object.
        ApiHold api;
        if (api) g_frontConnected.store(true);
    }
    if (!t_loginWhenConnected) return;
    t_loginWhenConnected = false;
    int result = -1;
    if (!SendLoginRequest(g_loginRequestId, &result) || result != 0) ReportMessage("错误：发送登录请求失败");
}

void CustomMdSpi::OnFrontDisconnected(int nReason) {
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    g_loggedIn.store(false);
    g_frontConnected.store(false);
    g_apiCreated.store(false);
    if (callback != nullptr) {
        try {
            tickStorage.flushAll();
            klineManager.FlushPendingKlines();
            klineManager.CloseKlineStreams();
        } catch (const std::exception& error) {
            ReportMessage(error.what());
        } catch (...) {
        }
        callback(MSG_FRONT_DISCONNECTED, 1, 0, nReason);
    }
    ReportMessage("ZEDRA消息：与服务器的连接已断开！");
    // Released from inside its own event, which the vendor's library allows; this waits only for client
    // calls through the object that are in progress (see ReleaseVendorApi).
    ReleaseVendorApi();
}

void CustomMdSpi::OnHeartBeatWarning(int nTimeLapse) {
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (callback == nullptr) return;
    callback(MSG_HEART_BEAT_WARNING, 1, 0, nTimeLapse);
}

void CustomMdSpi::OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin, CThostFtdcRspInfoField* pRspInfo,
                                 int nRequestID, bool bIsLast) {
    (void)nRequestID;
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (callback == nullptr) return;
    if (IsSuccess(pRspInfo)) {
        g_loggedIn.store(true);
        if (pRspUserLogin != nullptr) {
            std::lock_guard<std::mutex> texts(g_textMutex);
            CopyField(g_brokerId, pRspUserLogin->BrokerID);
            CopyField(g_userId, pRspUserLogin->UserID);
        }
        callback(MSG_RSP_USER_LOGIN, bIsLast ? 1 : 0, 1, Value(pRspUserLogin));
        ReportMessage("ZEDRA消息：已连接到服务器！");
    } else {
        g_loggedIn.store(false);
        callback(MSG_RSP_USER_LOGIN, bIsLast ? 1 : 0, 0, Value(pRspInfo));
    }
}

void CustomMdSpi::OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout, CThostFtdcRspInfoField* pRspInfo,
                                  int nRequestID, bool bIsLast) {
    (void)nRequestID;
    // Takes no lock: events come one at a time, and a logout may be answered while a client thread holds
    // the handler mutex.
    EventScope scope(*this);
    if (callback == nullptr) return;
    if (IsSuccess(pRspInfo)) {
        g_loggedIn.store(false);
        g_frontConnected.store(false);
        g_apiCreated.store(false);
        try {
            tickStorage.flushAll();
        } catch (...) {
        }
        callback(MSG_RSP_USER_LOGOUT, bIsLast ? 1 : 0, 1, Value(pUserLogout));
        ReportMessage("ZEDRA消息：已退出服务器登录！");
    } else {
        callback(MSG_RSP_USER_LOGOUT, bIsLast ? 1 : 0, 0, Value(pRspInfo));
    }
}

void CustomMdSpi::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (callback == nullptr || pRspInfo == nullptr) return;
    char text[256];
    CopyField(text, pRspInfo->ErrorMsg);
    ReportMessage(text);
    ReportRspError(pRspInfo, MSG_RSP_ERROR, bIsLast, nRequestID);
}

void CustomMdSpi::AnswerSubscription(int code, bool instrumentAsText,
                                     CThostFtdcSpecificInstrumentField* instrument,
                                     CThostFtdcRspInfoField* rspInfo, int requestId, bool isLast) {
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (callback == nullptr || instrument == nullptr) return;
    if (!IsSuccess(rspInfo)) {
        ReportRspError(rspInfo, code, isLast, requestId);
        return;
    }
    char text[81];
    CopyField(text, instrument->InstrumentID);
    callback(code, isLast ? 1 : 0, instrumentAsText ? Value(text) : 1, Value(instrument));
}

void CustomMdSpi::OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                     CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
    AnswerSubscription(MSG_RSP_SUB_MARKET_DATA, true, pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
}

void CustomMdSpi::OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
    AnswerSubscription(MSG_RSP_UNSUB_MARKET_DATA, true, pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
}

void CustomMdSpi::OnRspSubForQuoteRsp(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
    AnswerSubscription(MSG_RSP_SUB_FOR_QUOTE_RSP, false, pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
}

void CustomMdSpi::OnRspUnSubForQuoteRsp(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
    // For-quote unsubscription answers travel under the market-data unsubscription code.
    AnswerSubscription(MSG_RSP_UNSUB_MARKET_DATA, false, pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
}

void CustomMdSpi::DeliverDepthPayload(CThostFtdcDepthMarketDataField* depth, const char* instrumentId) {
    std::string text;
    switch (payloadFormat) {
        case PayloadVendorRecord:
            callback(MSG_RTN_DEPTH_MARKET_DATA, 1, Value(instrumentId), Value(depth));
            return;
        case PayloadText:
            text = DepthDataToText(depth);
            break;
        case PayloadXML:
            text = DepthDataToXml(depth);
            break;
        case PayloadJSON:
            text = MakeJsonPayload(depth);
            break;
        default: {
            // The copy passes to the client, which gives it back with ReleaseRecord.
            MarketDataRecord* record = new MarketDataRecord();
            FillMarketDataRecord(depth, record);
            callback(MSG_RTN_DEPTH_MARKET_DATA, 1, Value(instrumentId), Value(record));
            return;
        }
    }
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    callback(MSG_RTN_DEPTH_MARKET_DATA, 1, Value(instrumentId), Value(buffer.get()));
}

void CustomMdSpi::OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) {
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (callback == nullptr || pDepthMarketData == nullptr) return;
    char instrument[81];
    CopyField(instrument, pDepthMarketData->InstrumentID);
    // Each stage is guarded on its own: a payload that cannot be made must not cost the stores the update.
    try {
        DeliverDepthPayload(pDepthMarketData, instrument);
    } catch (const std::exception& error) {
        ReportMessage(error.what());
    } catch (...) {
    }
    // The update's time is read and converted once, for both stores.
    UpdateSeconds time;
    bool timeRead = false;
    auto readTime = [&]() {
        if (!timeRead) time = ReadUpdateSeconds(pDepthMarketData->TradingDay, pDepthMarketData->UpdateTime);
        timeRead = true;
        return &time;
    };
    try {
        if (g_tickStorageMode.load(std::memory_order_relaxed) > StorageOff) {
            tickStorage.processDepthMarketData(pDepthMarketData, readTime());
        }
    } catch (const std::exception& error) {
        ReportMessage(error.what());
    } catch (...) {
    }
    try {
        if (g_klineStorageMode.load(std::memory_order_relaxed) > StorageOff) {
            klineManager.UpdateRealtimeKlines(pDepthMarketData, readTime());
        }
    } catch (const std::exception& error) {
        ReportMessage(error.what());
    } catch (...) {
    }
}

void CustomMdSpi::OnRtnForQuoteRsp(CThostFtdcForQuoteRspField* pForQuoteRsp) {
    EventScope scope(*this);
    std::lock_guard<std::mutex> hold(g_spiMutex);
    if (callback == nullptr || pForQuoteRsp == nullptr) return;
    char instrument[81];
    CopyField(instrument, pForQuoteRsp->InstrumentID);
    callback(MSG_RTN_FOR_QUOTE_RSP, 1, Value(instrument), Value(pForQuoteRsp));
}
