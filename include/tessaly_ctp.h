// Exported interface of the Tessaly_ctp market-data library.
//
// A client creates one object with CreateMdClass, gives it a callback with Initialize, connects, subscribes
// and receives every event through that callback. The object's operations are virtual slots called by slot
// number; their order and calling conventions are part of the binary interface and never change.
//
// Memory handed to the client:
//   - MarketDataRecord, TickData and KlineData copies passed as the second callback value: release each with
//     slot 14, ReleaseRecord.
//   - Arrays returned through the out-pointers of slots 19 to 24: release each with slot 15, ReleaseArray.
//   - Texts and vendor records passed to the callback live only during the call.
//
// The reference, docs/reference.md in the source tree, gives every slot's arguments, results and failures,
// what each callback code carries, the files of each storage mode and the report texts (GBK); what may be
// called inside the callback is in docs/callbacks.md.
#ifndef TESSALY_CTP_H
#define TESSALY_CTP_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TESSALY_STDCALL __attribute__((stdcall))
#define TESSALY_THISCALL __attribute__((thiscall))
#else
#define TESSALY_STDCALL
#define TESSALY_THISCALL
#endif

#if defined(_WIN32)
#if defined(TESSALY_BUILDING_LIBRARY)
#define TESSALY_API  // exported under their decorated names by the module-definition file only
#else
#define TESSALY_API __declspec(dllimport)
#endif
#else
#define TESSALY_API __attribute__((visibility("default")))
#endif

#if defined(_WIN32) && !defined(_WIN64)
typedef int32_t TessalyValue;  // the 32-bit values of the callback protocol
#else
typedef intptr_t TessalyValue;  // pointer-sized on 64-bit builds so a pointer always fits
#endif

// The client's callback: code, flag, first value, second value; the result is ignored.
typedef void(TESSALY_STDCALL* ClientCallback)(int32_t code, int32_t flag, TessalyValue value1,
                                              TessalyValue value2);

// Callback codes. 74411 is never used. Flag, values, thread and ownership of each: docs/reference.md,
// "The callback"; telling a success answer from a failure: "Telling success from failure" there.
enum {
    MSG_LOG_TEXT = 74400,
    MSG_FRONT_CONNECTED = 74401,
    MSG_RSP_USER_LOGIN = 74402,
    MSG_RSP_USER_LOGOUT = 74403,
    MSG_FRONT_DISCONNECTED = 74404,
    MSG_HEART_BEAT_WARNING = 74405,
    MSG_RSP_ERROR = 74406,
    MSG_RSP_SUB_MARKET_DATA = 74407,
    MSG_RSP_UNSUB_MARKET_DATA = 74408,
    MSG_RTN_DEPTH_MARKET_DATA = 74409,
    MSG_RSP_SUB_FOR_QUOTE_RSP = 74410,
    MSG_RTN_FOR_QUOTE_RSP = 74412,
    MSG_TICK_DATA = 74413,
    MSG_KLINE_S5 = 74414,
    MSG_KLINE_M1 = 74415,
    MSG_KLINE_M5 = 74416
};

// How MSG_RTN_DEPTH_MARKET_DATA hands a depth update over.
enum PayloadFormat {
    PayloadRecord = 1,        // a MarketDataRecord copy; release it with ReleaseRecord
    PayloadVendorRecord = 2,  // the vendor's depth record, valid during the call
    PayloadText = 3,          // tab-separated text, valid during the call
    PayloadXML = 4,           // XML document, valid during the call
    PayloadJSON = 5           // JSON document, valid during the call
};

// One numbering for the tick store and the live K-lines.
enum StorageMode {
    StorageOff = 0,
    StorageCallbackOnly = 1,
    StorageBinary = 2,
    StorageXML = 3,
    StorageJSON = 4
};

#pragma pack(push, 1)

struct OrderBookLevel {
    double BidPrice;
    int32_t BidVolume;
    double AskPrice;
    int32_t AskVolume;
};

// The record of PayloadRecord: 470 bytes, packed, little-endian.
struct MarketDataRecord {
    char InstrumentID[81];
    char ExchangeInstID[81];
    char ExchangeID[9];
    char TradingDay[9];
    char ActionDay[9];
    char UpdateTime[9];
    int32_t UpdateMillisec;
    double LastPrice;
    double AveragePrice;
    double PreClosePrice;
    double OpenPrice;
    double HighestPrice;
    double LowestPrice;
    double ClosePrice;
    int32_t Volume;
    double Turnover;
    int64_t OpenInterest;
    int64_t PreOpenInterest;
    double PreSettlementPrice;
    double SettlementPrice;
    double UpperLimitPrice;
    double LowerLimitPrice;
    double PreDelta;
    double CurrDelta;
    double BandingUpperPrice;
    double BandingLowerPrice;
    OrderBookLevel OrderBook[5];
};

// One tick: 102 bytes, packed, little-endian; also the record of binary tick files.
struct TickData {
    int64_t t;    // local seconds since 1970 of the trading day and update time
    uint16_t ms;  // milliseconds
    double lp;    // last price
    double op;    // open price of the day
    double hp;    // highest price of the day
    double lop;   // lowest price of the day
    double ap;    // average price of the day
    uint32_t v;   // volume since the previous tick of the instrument
    uint64_t oi;  // open interest
    uint64_t tv;  // cumulative volume of the trading day
    double tt;    // cumulative turnover of the trading day
    double bp1;   // best bid price
    int32_t bv1;  // best bid volume
    double ap1;   // best ask price
    int32_t av1;  // best ask volume
};

#pragma pack(pop)

// One K-line: 64 bytes, natural alignment without padding.
struct KlineData {
    uint64_t t;  // bar time in local seconds since 1970
    double o;
    double h;
    double l;
    double c;
    uint64_t v;  // volume of the bar
    double to;   // turnover of the bar
    int32_t pc;  // change of open interest over the bar
    int32_t tc;  // tick count; 8088 marks a record imported from a TDX file
};

#ifdef __cplusplus
static_assert(sizeof(OrderBookLevel) == 24, "OrderBookLevel is 24 bytes");
static_assert(offsetof(OrderBookLevel, BidVolume) == 8 && offsetof(OrderBookLevel, AskPrice) == 12 &&
                  offsetof(OrderBookLevel, AskVolume) == 20,
              "OrderBookLevel layout");
static_assert(sizeof(MarketDataRecord) == 470, "MarketDataRecord is 470 bytes");
static_assert(
    offsetof(MarketDataRecord, ExchangeInstID) == 81 && offsetof(MarketDataRecord, ExchangeID) == 162 &&
        offsetof(MarketDataRecord, TradingDay) == 171 && offsetof(MarketDataRecord, ActionDay) == 180 &&
        offsetof(MarketDataRecord, UpdateTime) == 189 && offsetof(MarketDataRecord, UpdateMillisec) == 198 &&
        offsetof(MarketDataRecord, LastPrice) == 202 && offsetof(MarketDataRecord, AveragePrice) == 210 &&
        offsetof(MarketDataRecord, PreClosePrice) == 218 && offsetof(MarketDataRecord, OpenPrice) == 226 &&
        offsetof(MarketDataRecord, HighestPrice) == 234 && offsetof(MarketDataRecord, LowestPrice) == 242 &&
        offsetof(MarketDataRecord, ClosePrice) == 250 && offsetof(MarketDataRecord, Volume) == 258 &&
        offsetof(MarketDataRecord, Turnover) == 262 && offsetof(MarketDataRecord, OpenInterest) == 270 &&
        offsetof(MarketDataRecord, PreOpenInterest) == 278 &&
        offsetof(MarketDataRecord, PreSettlementPrice) == 286 &&
        offsetof(MarketDataRecord, SettlementPrice) == 294 &&
        offsetof(MarketDataRecord, UpperLimitPrice) == 302 &&
        offsetof(MarketDataRecord, LowerLimitPrice) == 310 && offsetof(MarketDataRecord, PreDelta) == 318 &&
        offsetof(MarketDataRecord, CurrDelta) == 326 &&
        offsetof(MarketDataRecord, BandingUpperPrice) == 334 &&
        offsetof(MarketDataRecord, BandingLowerPrice) == 342 && offsetof(MarketDataRecord, OrderBook) == 350,
    "MarketDataRecord layout");
static_assert(sizeof(TickData) == 102, "TickData is 102 bytes");
static_assert(offsetof(TickData, ms) == 8 && offsetof(TickData, lp) == 10 && offsetof(TickData, op) == 18 &&
                  offsetof(TickData, hp) == 26 && offsetof(TickData, lop) == 34 &&
                  offsetof(TickData, ap) == 42 && offsetof(TickData, v) == 50 &&
                  offsetof(TickData, oi) == 54 && offsetof(TickData, tv) == 62 &&
                  offsetof(TickData, tt) == 70 && offsetof(TickData, bp1) == 78 &&
                  offsetof(TickData, bv1) == 86 && offsetof(TickData, ap1) == 90 &&
                  offsetof(TickData, av1) == 98,
              "TickData layout");
static_assert(sizeof(KlineData) == 64, "KlineData is 64 bytes");
static_assert(offsetof(KlineData, o) == 8 && offsetof(KlineData, h) == 16 && offsetof(KlineData, l) == 24 &&
                  offsetof(KlineData, c) == 32 && offsetof(KlineData, v) == 40 &&
                  offsetof(KlineData, to) == 48 && offsetof(KlineData, pc) == 56 &&
                  offsetof(KlineData, tc) == 60,
              "KlineData layout");

// The exported object (each slot: docs/reference.md, "Slots of TessalyClass"). Clients call its operations by
// slot number; slots 0 and 1 are member calls (thiscall on 32-bit Windows), slots 2 to 24 standard calls with
// the object pushed last. Create it only with CreateMdClass and destroy it only with DeleteMdClass.
class TessalyClass {
  public:
    /* 0 */ virtual void TESSALY_THISCALL Reserved0() = 0;
    /* 1 */ virtual void TESSALY_THISCALL Reserved1() = 0;
    // Inside a callback Initialize and Reconnect refuse (-8, -5) and Connect does not wait for the front; see
    // docs/callbacks.md.
    /* 2 */ virtual int TESSALY_STDCALL Initialize(const char* flowDir, const char* dataDir,
                                                   ClientCallback callback, int payloadFormat,
                                                   const char* unused) = 0;
    /* 3 */ virtual int TESSALY_STDCALL Connect(const char* frontAddress) = 0;
    /* 4 */ virtual int TESSALY_STDCALL Reconnect(const char* frontAddress) = 0;
    /* 5 */ virtual int TESSALY_STDCALL Logout() = 0;
    /* 6 */ virtual int TESSALY_STDCALL SubscribeMarketData(char** instrumentIds, int count) = 0;
    /* 7 */ virtual int TESSALY_STDCALL UnSubscribeMarketData(char** instrumentIds, int count) = 0;
    /* 8 */ virtual int TESSALY_STDCALL SubscribeForQuoteRsp(char** instrumentIds, int count) = 0;
    /* 9 */ virtual int TESSALY_STDCALL UnSubscribeForQuoteRsp(char** instrumentIds, int count) = 0;
    /* 10 */ virtual void TESSALY_STDCALL SetFrontAddress(const char* frontAddress) = 0;
    /* 11 */ virtual const char* TESSALY_STDCALL GetTradingDay() = 0;
    /* 12 */ virtual const char* TESSALY_STDCALL GetApiVersion() = 0;
    /* 13 */ virtual const char* TESSALY_STDCALL GetLibraryVersion() = 0;
    // Releases one MarketDataRecord, TickData or KlineData copy handed through the callback; NULL is ignored.
    /* 14 */ virtual void TESSALY_STDCALL ReleaseRecord(void* record) = 0;
    // Releases one array returned by slots 19 to 24; NULL is ignored.
    /* 15 */ virtual void TESSALY_STDCALL ReleaseArray(void* array) = 0;
    /* 16 */ virtual void TESSALY_STDCALL Reserved16() = 0;
    /* 17 */ virtual int TESSALY_STDCALL SetStorageModes(int tickMode, int klineMode) = 0;
    /* 18 */ virtual void TESSALY_STDCALL SetCacheFlushInterval(int seconds) = 0;
    /* 19 */ virtual int TESSALY_STDCALL ReadTickData(const char* instrumentId, const char* tradingDay,
                                                      int maxCount, TickData** out) = 0;
    /* 20 */ virtual int TESSALY_STDCALL ReadKlineFile(const char* instrumentId, const char* date,
                                                       const char* period, int maxCount, KlineData** out) = 0;
    // Slots 21 and 24 leave *out as it was when they fail (24 sets it to NULL only when its allocation fails);
    // the others set it to NULL first.
    /* 21 */ virtual int TESSALY_STDCALL GetTickToKlines(const char* instrumentId, const char* tradingDay,
                                                         const char* period, KlineData** out,
                                                         int32_t write) = 0;
    /* 22 */ virtual int TESSALY_STDCALL DataTicksToKlines(const char* period, const TickData* ticks,
                                                           int count, KlineData** out) = 0;
    /* 23 */ virtual int TESSALY_STDCALL GetTDXKlines(const char* fileName, KlineData** out,
                                                      int storageMode) = 0;
    /* 24 */ virtual int TESSALY_STDCALL ConvertKlinePeriod(const KlineData* source, int count,
                                                            int targetPeriod, KlineData** out) = 0;

  protected:
    TessalyClass() = default;
    ~TessalyClass() = default;
};

extern "C" {
// Creates an object; NULL when it cannot be allocated.
TESSALY_API TessalyClass* TESSALY_STDCALL CreateMdClass();
// Logs out when logged in, releases the connection and destroys the object; NULL is ignored.
TESSALY_API void TESSALY_STDCALL DeleteMdClass(TessalyClass* object);
}
#endif  // __cplusplus

#endif  // TESSALY_CTP_H
