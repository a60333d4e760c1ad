// The handler of every vendor event: turns events into client callbacks and feeds the tick store and the
// live K-lines with each depth update.
#ifndef TESSALY_CUSTOM_MD_SPI_H
#define TESSALY_CUSTOM_MD_SPI_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "ctp_md_api.h"
#include "kline_manager.h"
#include "tessaly_ctp.h"
#include "tick_data_storage.h"

class CustomMdSpi final : public CThostFtdcMdSpi {
  public:
    CustomMdSpi();
    ~CustomMdSpi();
    CustomMdSpi(const CustomMdSpi&) = delete;
    CustomMdSpi& operator=(const CustomMdSpi&) = delete;

    // Stores the callback and the payload format (1 for a value outside 1 to 5). A NULL callback shows a
    // message box and is refused.
    bool SetCallback(ClientCallback newCallback, int newPayloadFormat);
    void ReportMessage(const char* text);
    void ReportRspError(CThostFtdcRspInfoField* rspInfo, int code, bool isLast, int requestId);
    // True on a thread that is running one of the handler's events, and so the client's callback, or that
    // is writing out a handler retired by RetireAfterEvent.
    static bool InsideEvent();
    // For the rest of the event running on this thread: hand the client no record copies (CopyRecipient).
    static void WithholdCopies();
    // DeleteMdClass inside an event, once it has released the API object itself: the handler running it
    // leaves g_mdSpi (when it still is the process's handler) and is deleted on this thread once the event
    // has returned, writing out its tick cache and its open bars.
    static void RetireAfterEvent();
    // Waits until every handler retired by RetireAfterEvent has been written out and deleted. Never called
    // inside an event.
    static void WaitForRetiredHandlers();
    // True inside the client callback of the front-connected event on this thread.
    static bool InsideFrontConnected();
    // Connect inside the front-connected event: the login request goes out once the event has set the flag.
    static void LoginWhenConnected();

    // The documents of PayloadXML and PayloadJSON.
    std::string DepthDataToXml(const CThostFtdcDepthMarketDataField* depth);
    std::string DepthDataToJson(const CThostFtdcDepthMarketDataField* depth);

    void OnFrontConnected() override;
    void OnFrontDisconnected(int nReason) override;
    void OnHeartBeatWarning(int nTimeLapse) override;
    void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin, CThostFtdcRspInfoField* pRspInfo,
                        int nRequestID, bool bIsLast) override;
    void OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout, CThostFtdcRspInfoField* pRspInfo,
                         int nRequestID, bool bIsLast) override;
    void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                            CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                              CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspSubForQuoteRsp(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                             CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspUnSubForQuoteRsp(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                               CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) override;
    void OnRtnForQuoteRsp(CThostFtdcForQuoteRspField* pForQuoteRsp) override;

    ClientCallback callback = nullptr;
    TickDataStorage tickStorage;
    KlineManager klineManager;
    int32_t payloadFormat = PayloadRecord;

  private:
    // Counts an event of this handler as running for the length of the scope and marks the thread.
    class EventScope {
      public:
        explicit EventScope(CustomMdSpi& spi);
        ~EventScope();
        EventScope(const EventScope&) = delete;
        EventScope& operator=(const EventScope&) = delete;

      private:
        CustomMdSpi& spi_;
    };

    // The four subscription answers: the instrument ID text or 1 as first value on success.
    void AnswerSubscription(int code, bool instrumentAsText, CThostFtdcSpecificInstrumentField* instrument,
                            CThostFtdcRspInfoField* rspInfo, int requestId, bool isLast);
    void DeliverDepthPayload(CThostFtdcDepthMarketDataField* depth, const char* instrumentId);
    // The PayloadJSON text; a text field that is not valid UTF-8 is dumped with replacement characters and
    // reported once per instrument instead of failing the update.
    std::string MakeJsonPayload(const CThostFtdcDepthMarketDataField* depth);

    std::set<std::string> invalidUtf8Reported;
    // Events of this handler that have not returned yet, and a high bit set by the destructor once it waits
    // for them; the event that ends last while it waits sets lastEventEnded under eventMutex.
    static constexpr uint32_t kDestructorWaits = 0x80000000u;
    std::atomic<uint32_t> runningEvents{0};
    std::mutex eventMutex;
    std::condition_variable eventsEnded;
    bool lastEventEnded = false;
};

// The payload makers of PayloadRecord and PayloadText.
void FillMarketDataRecord(const CThostFtdcDepthMarketDataField* source, MarketDataRecord* destination);
std::string DepthDataToText(const CThostFtdcDepthMarketDataField* source);

#endif  // TESSALY_CUSTOM_MD_SPI_H
