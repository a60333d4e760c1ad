// Declarations of the vendor market-data API, as this project's stand-in provides them. Only the fields the
// library reads carry names; the rest of each record is filler of the vendor's size. The library reaches
// them through ctp_md_api.h.
#ifndef STANDIN_MD_API_H
#define STANDIN_MD_API_H

#include <cstddef>

#if defined(_WIN32)
#if defined(CTP_MD_API_BUILDING)
#define CTP_MD_API __declspec(dllexport)
// The two static functions are exported under the vendor's decorated names by thostmduserapi_se.def.
#define CTP_MD_API_STATIC
#else
#define CTP_MD_API __declspec(dllimport)
// Clients import the two static functions by their decorated names, so the names in the .def file
// have to match what a client's compiler generates.
#define CTP_MD_API_STATIC __declspec(dllimport)
#endif
#else
// Default visibility keeps the symbols exported even when the library is compiled with hidden
// visibility.
#define CTP_MD_API __attribute__((visibility("default")))
#define CTP_MD_API_STATIC __attribute__((visibility("default")))
#endif

// Carries the outcome of a request: ErrorID 0 is success, anything else a failure described by
// ErrorMsg. The simulated front can also deliver a NULL record, so a handler has to test the
// pointer before reading ErrorID.
struct CThostFtdcRspInfoField {
    int ErrorID;
    char ErrorMsg[81];
};

// The login answer. Two 9-byte strings put BrokerID at 18, and its 11 bytes put UserID at 29.
// Inserting or resizing a field ahead of them shifts both.
struct CThostFtdcRspUserLoginField {
    char TradingDay[9];
    char LoginTime[9];
    char BrokerID[11];
    char UserID[16];
    char SystemName[41];
    int FrontID;
    int SessionID;
    char MaxOrderRef[13];
    char ExchangeTimes[5][9];
    char SysVersion[41];
    char ApiVersion[17];
};

struct CThostFtdcUserLogoutField {
    char BrokerID[11];
    char UserID[16];
};

struct CThostFtdcReqUserLoginField {
    char TradingDay[9];
    char BrokerID[11];
    char UserID[16];
    char Password[41];
    // Pads the record to the vendor's size: the named fields take 9 + 11 + 16 + 41 = 77 bytes, and
    // 77 + 187 = 264. A field named out of this space must shrink the filler by the same number of
    // bytes.
    char Filler[187];
};

struct CThostFtdcSpecificInstrumentField {
    // Holds the place of 31 vendor bytes, so that InstrumentID starts at offset 31. The ID to read
    // is the 81-byte one behind it.
    char reserve1[31];
    char InstrumentID[81];
};

struct CThostFtdcForQuoteRspField {
    char TradingDay[9];
    char reserve1[31];
    char ForQuoteSysID[21];
    char ForQuoteTime[9];
    char ActionDay[9];
    char ExchangeID[9];
    char InstrumentID[81];
};

// The compiler's padding is part of this layout: reserve1 ends at 35, so InstrumentNo starts at
// 36, and VolumeMultiple ends at 52, so PriceTick starts at 56.
struct CThostFtdcMulticastInstrumentField {
    int TopicID;
    char reserve1[31];
    int InstrumentNo;
    double CodePrice;
    int VolumeMultiple;
    double PriceTick;
    char InstrumentID[81];
};

// Records of requests the library never sends: only what the stand-in records carries a name.
struct CThostFtdcFensUserInfoField {
    char BrokerID[11];
    char UserID[16];
    char LoginMode;
};

struct CThostFtdcQryMulticastInstrumentField {
    int TopicID;
    char reserve1[31];
    char InstrumentID[81];
};

struct CThostFtdcDepthMarketDataField {
    char TradingDay[9];
    char reserve1[31];
    char ExchangeID[9];
    // Ends at 49 + 31 = 80, a multiple of eight, so LastPrice follows without padding.
    char reserve2[31];
    double LastPrice;
    double PreSettlementPrice;
    double PreClosePrice;
    double PreOpenInterest;
    double OpenPrice;
    double HighestPrice;
    double LowestPrice;
    // This int ends at 140, and four padding bytes bring Turnover to 144.
    int Volume;
    double Turnover;
    double OpenInterest;
    double ClosePrice;
    double SettlementPrice;
    double UpperLimitPrice;
    double LowerLimitPrice;
    double PreDelta;
    double CurrDelta;
    // Nine bytes from 208 end at 217, and three padding bytes bring UpdateMillisec to 220. The
    // time string and the milliseconds together give the time of the update.
    char UpdateTime[9];
    int UpdateMillisec;
    // Each of the five book levels takes 32 bytes: bid price, bid volume, ask price and ask
    // volume, with four padding bytes after each volume. Level n starts at 224 + 32 * (n - 1), so
    // level 5 starts at 352 and its AskVolume5 is at 352 + 24 = 376.
    double BidPrice1;
    int BidVolume1;
    double AskPrice1;
    int AskVolume1;
    double BidPrice2;
    int BidVolume2;
    double AskPrice2;
    int AskVolume2;
    double BidPrice3;
    int BidVolume3;
    double AskPrice3;
    int AskVolume3;
    double BidPrice4;
    int BidVolume4;
    double AskPrice4;
    int AskVolume4;
    double BidPrice5;
    int BidVolume5;
    double AskPrice5;
    int AskVolume5;
    double AveragePrice;
    char ActionDay[9];
    char InstrumentID[81];
    char ExchangeInstID[81];
    double BandingUpperPrice;
    double BandingLowerPrice;
};

// These checks turn a layout change into a compile error; without them a shifted field would be
// read as garbage at run time. Here 4 + 81 = 85 bytes are rounded up to 88 by the alignment of the
// int.
static_assert(sizeof(CThostFtdcRspInfoField) == 88, "RspInfo size");
static_assert(offsetof(CThostFtdcRspInfoField, ErrorMsg) == 4, "RspInfo layout");
static_assert(offsetof(CThostFtdcRspUserLoginField, BrokerID) == 18 &&
                  offsetof(CThostFtdcRspUserLoginField, UserID) == 29,
              "RspUserLogin layout");
// Only char arrays, so there is no padding and the size is exactly 11 + 16 = 27.
static_assert(sizeof(CThostFtdcUserLogoutField) == 27 && offsetof(CThostFtdcUserLogoutField, UserID) == 11,
              "UserLogout layout");
static_assert(sizeof(CThostFtdcReqUserLoginField) == 264, "ReqUserLogin size");
static_assert(offsetof(CThostFtdcSpecificInstrumentField, InstrumentID) == 31, "SpecificInstrument layout");
static_assert(offsetof(CThostFtdcForQuoteRspField, InstrumentID) == 88, "ForQuoteRsp layout");
// The last double ends at 576 + 8 = 584. The figure assumes doubles aligned to eight bytes; a
// target that aligns them to four inside records fails here.
static_assert(sizeof(CThostFtdcDepthMarketDataField) == 584, "DepthMarketData size");
static_assert(offsetof(CThostFtdcDepthMarketDataField, reserve1) == 9 &&
                  offsetof(CThostFtdcDepthMarketDataField, ExchangeID) == 40 &&
                  offsetof(CThostFtdcDepthMarketDataField, LastPrice) == 80 &&
                  offsetof(CThostFtdcDepthMarketDataField, PreSettlementPrice) == 88 &&
                  offsetof(CThostFtdcDepthMarketDataField, PreClosePrice) == 96 &&
                  offsetof(CThostFtdcDepthMarketDataField, PreOpenInterest) == 104 &&
                  offsetof(CThostFtdcDepthMarketDataField, OpenPrice) == 112 &&
                  offsetof(CThostFtdcDepthMarketDataField, HighestPrice) == 120 &&
                  offsetof(CThostFtdcDepthMarketDataField, LowestPrice) == 128 &&
                  offsetof(CThostFtdcDepthMarketDataField, Volume) == 136 &&
                  offsetof(CThostFtdcDepthMarketDataField, Turnover) == 144 &&
                  offsetof(CThostFtdcDepthMarketDataField, OpenInterest) == 152 &&
                  offsetof(CThostFtdcDepthMarketDataField, ClosePrice) == 160 &&
                  offsetof(CThostFtdcDepthMarketDataField, CurrDelta) == 200 &&
                  offsetof(CThostFtdcDepthMarketDataField, UpdateTime) == 208 &&
                  offsetof(CThostFtdcDepthMarketDataField, UpdateMillisec) == 220 &&
                  offsetof(CThostFtdcDepthMarketDataField, BidPrice1) == 224 &&
                  offsetof(CThostFtdcDepthMarketDataField, BidVolume1) == 232 &&
                  offsetof(CThostFtdcDepthMarketDataField, AskPrice1) == 240 &&
                  offsetof(CThostFtdcDepthMarketDataField, AskVolume1) == 248 &&
                  offsetof(CThostFtdcDepthMarketDataField, BidPrice2) == 256 &&
                  offsetof(CThostFtdcDepthMarketDataField, AskVolume5) == 376 &&
                  offsetof(CThostFtdcDepthMarketDataField, AveragePrice) == 384 &&
                  offsetof(CThostFtdcDepthMarketDataField, ActionDay) == 392 &&
                  offsetof(CThostFtdcDepthMarketDataField, InstrumentID) == 401 &&
                  offsetof(CThostFtdcDepthMarketDataField, ExchangeInstID) == 482 &&
                  offsetof(CThostFtdcDepthMarketDataField, BandingUpperPrice) == 568 &&
                  offsetof(CThostFtdcDepthMarketDataField, BandingLowerPrice) == 576,
              "DepthMarketData layout");

// The handler interface: 13 events in this order, each with an empty default.
class CThostFtdcMdSpi {
  public:
    // Virtual functions take table slots in declaration order, so reordering, inserting or
    // removing one makes separately compiled callers reach the wrong event.
    virtual void OnFrontConnected() {}
    virtual void OnFrontDisconnected(int nReason) { (void)nReason; }
    virtual void OnHeartBeatWarning(int nTimeLapse) { (void)nTimeLapse; }
    virtual void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin, CThostFtdcRspInfoField* pRspInfo,
                                int nRequestID, bool bIsLast) {
        (void)pRspUserLogin, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout, CThostFtdcRspInfoField* pRspInfo,
                                 int nRequestID, bool bIsLast) {
        (void)pUserLogout, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspQryMulticastInstrument(CThostFtdcMulticastInstrumentField* pMulticastInstrument,
                                             CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pMulticastInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // Reports an error through pRspInfo, which may be NULL, as simfront_raise_rsp_error does for a
    // negative errorId.
    virtual void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // Answers for one instrument per call. The front can deliver NULL for the instrument as well
    // as for the error record, so each pointer needs its own test.
    virtual void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                    CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspSubForQuoteRsp(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                     CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspUnSubForQuoteRsp(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // Runs on the vendor thread like the other events, so a slow handler delays whatever is queued
    // behind it.
    virtual void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) {
        (void)pDepthMarketData;
    }
    virtual void OnRtnForQuoteRsp(CThostFtdcForQuoteRspField* pForQuoteRsp) { (void)pForQuoteRsp; }

  protected:
    // Protected and not virtual: a handler cannot be deleted through this base, and no destructor
    // entry disturbs the event table. Whoever created the handler destroys it through its own
    // type.
    ~CThostFtdcMdSpi() = default;
};

// The API object, with the vendor's whole table of virtual operations in the vendor's order and no virtual
// destructor: a vendor object is reached through this table slot by slot. Requests return 0 when sent;
// answers arrive as events of the registered handler on the API's own thread.
class CThostFtdcMdApi {
  public:
    // A new, unstarted API object keeping its flow files in the given directory, or NULL.
    static CTP_MD_API_STATIC CThostFtdcMdApi* CreateFtdcMdApi(const char* pszFlowPath = "",
                                                              const bool bIsUsingUdp = false,
                                                              const bool bIsMulticast = false);
    // Static, so it needs no object and takes no slot in the table.
    static CTP_MD_API_STATIC const char* GetApiVersion();

    // Destroys the object; no event arrives after it returns. Allowed from inside the object's own events.
    virtual void Release() = 0;
    // Starts the object, after which OnFrontConnected may arrive on another thread. Register the
    // front address and the handler first, or that event can be missed.
    virtual void Init() = 0;
    // Waits until the object is released; the library never calls it.
    virtual int Join() = 0;
    virtual const char* GetTradingDay() = 0;
    // Takes a non-const char pointer, so a string literal must be copied into a writable buffer
    // before the call.
    virtual void RegisterFront(char* pszFrontAddress) = 0;
    virtual void RegisterNameServer(char* pszNsAddress) = 0;
    virtual void RegisterFensUserInfo(CThostFtdcFensUserInfoField* pFensUserInfo) = 0;
    virtual void RegisterSpi(CThostFtdcMdSpi* pSpi) = 0;
    // Expects an array of nCount string pointers, for example two pointers and 2. A return of 0
    // means only that the request was sent; acceptance or refusal comes through
    // OnRspSubMarketData.
    virtual int SubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
    virtual int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
    virtual int SubscribeForQuoteRsp(char* ppInstrumentID[], int nCount) = 0;
    virtual int UnSubscribeForQuoteRsp(char* ppInstrumentID[], int nCount) = 0;
    // A nonzero return means the request was not sent and no answer follows, so a caller waiting
    // for OnRspUserLogin must check it first.
    virtual int ReqUserLogin(CThostFtdcReqUserLoginField* pReqUserLoginField, int nRequestID) = 0;
    virtual int ReqUserLogout(CThostFtdcUserLogoutField* pUserLogout, int nRequestID) = 0;
    virtual int ReqQryMulticastInstrument(CThostFtdcQryMulticastInstrumentField* pQryMulticastInstrument,
                                          int nRequestID) = 0;

  protected:
    // Code holding this pointer cannot delete it; the object's life ends through Release. A
    // virtual destructor would add entries to the table and break the vendor's slot order.
    ~CThostFtdcMdApi() = default;
};

#endif  // STANDIN_MD_API_H
