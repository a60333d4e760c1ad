// Control interface of the simulated market-data front behind the stand-in vendor API. Used by tests and the
// recorder, never by the library. Plain C functions, so a Windows client can bind them by name as well.
//
// Every event runs on the vendor thread of the API object that delivers it. The push and raise functions
// target the newest API object that was started and not yet released; they return 1 once the event has run
// and 0 when there is no such object.
#ifndef SIM_FRONT_H
#define SIM_FRONT_H

#include "standin_md_api.h"

extern "C" {

// Kinds of recorded requests (simfront_get_request) and of request results (simfront_set_request_result).
enum SimRequestKind {
    SIM_REQ_REGISTER_FRONT = 1,
    SIM_REQ_INIT = 2,
    SIM_REQ_LOGIN = 3,
    SIM_REQ_LOGOUT = 4,
    SIM_REQ_SUBSCRIBE = 5,
    SIM_REQ_UNSUBSCRIBE = 6,
    SIM_REQ_SUBSCRIBE_FOR_QUOTE = 7,
    SIM_REQ_UNSUBSCRIBE_FOR_QUOTE = 8,
    SIM_REQ_RELEASE = 9,
    SIM_REQ_CREATE = 10,
    // Operations of the vendor's table that the library never calls.
    SIM_REQ_JOIN = 11,
    SIM_REQ_REGISTER_NAME_SERVER = 12,
    SIM_REQ_REGISTER_FENS_USER_INFO = 13,
    SIM_REQ_QRY_MULTICAST_INSTRUMENT = 14
};

struct SimRequest {
    int kind;                 // SimRequestKind
    int requestId;            // login, logout, multicast instrument query
    int result;               // what the call returned
    int allZero;              // login: the request record was all zero bytes
    char brokerId[11];        // logout, FENS user info
    char userId[16];          // logout, FENS user info
    char text[260];           // register front or name server: the address; create: the flow directory
    int instrumentCount;      // subscriptions: the count passed
    char instruments[8][81];  // the first eight instrument IDs; multicast instrument query: its instrument
};

// Back to defaults: front reachable, every answer a success, generator stopped, request log empty. It also
// turns the automatic market off (see simfront_set_auto_market): a program that resets the front controls it.
CTP_MD_API void simfront_reset(void);
// While set, CreateFtdcMdApi yields no object.
CTP_MD_API void simfront_set_create_failure(int fail);
// A silent front never reports the connection after Init.
CTP_MD_API void simfront_set_reachable(int reachable);
// The next answers fail with this ErrorID and text; ErrorID 0 makes them succeed again.
CTP_MD_API void simfront_set_login_failure(int errorId, const char* errorMsg);
CTP_MD_API void simfront_set_logout_failure(int errorId, const char* errorMsg);
CTP_MD_API void simfront_set_subscribe_failure(int errorId, const char* errorMsg);
// Requests of this kind return the given value instead of 0 (and are then not answered).
CTP_MD_API void simfront_set_request_result(int kind, int result);
// BrokerID and UserID of a successful login answer.
CTP_MD_API void simfront_set_login_answer(const char* brokerId, const char* userId);
// Trading day reported by GetTradingDay and used by the generator (YYYYMMDD).
CTP_MD_API void simfront_set_trading_day(const char* tradingDay);

// Events, each delivered on the vendor thread; they return once the event has run.
CTP_MD_API int simfront_push_depth(const CThostFtdcDepthMarketDataField* depth);
CTP_MD_API int simfront_push_for_quote(const CThostFtdcForQuoteRspField* forQuote);
CTP_MD_API int simfront_raise_disconnect(int reason);
CTP_MD_API int simfront_raise_heartbeat_warning(int timeLapse);
// An OnRspError event; a negative errorId delivers a NULL error record.
CTP_MD_API int simfront_raise_rsp_error(int errorId, const char* errorMsg, int requestId, int isLast);
// A subscription answer of the given kind (SIM_REQ_SUBSCRIBE .. SIM_REQ_UNSUBSCRIBE_FOR_QUOTE); a NULL
// instrument delivers a NULL instrument record, a negative errorId a NULL error record.
CTP_MD_API int simfront_push_sub_answer(int kind, const char* instrumentId, int errorId, const char* errorMsg,
                                        int requestId, int isLast);
// Waits until every event queued so far has run; 0 on timeout.
CTP_MD_API int simfront_wait_idle(int timeoutMs);
// 1 when called on a vendor thread of the stand-in.
CTP_MD_API int simfront_on_vendor_thread(void);
// Number of API objects created and not yet released.
CTP_MD_API int simfront_live_api_count(void);

// The request log, in the order the library sent the requests.
CTP_MD_API int simfront_request_count(void);
CTP_MD_API int simfront_get_request(int index, SimRequest* out);
CTP_MD_API void simfront_clear_requests(void);

// A plausible market for every subscribed instrument: updatesPerSecond updates per instrument per real
// second, the market clock running timeSpeedUp times faster than real time from 09:00:00 of the trading day.
// Both turn the automatic market off.
CTP_MD_API void simfront_start_market(double updatesPerSecond, double timeSpeedUp);
CTP_MD_API void simfront_stop_market(void);
// The automatic market, on when the process starts: once a logged-in client has subscribed, the front sends
// it a market as a real one does (20 updates per instrument per real second, 500 ms of market time apart,
// from 09:00:00), while it stays logged in, without any call of this interface. Off stops it.
CTP_MD_API void simfront_set_auto_market(int on);
// Number of depth updates the generator has delivered since it was started.
CTP_MD_API long long simfront_generated_count(void);
}

#endif  // SIM_FRONT_H
