// The simulated market-data front behind the stand-in vendor API: API objects with one vendor thread each,
// requests answered on that thread, and the control functions of sim_front.h.
#include "sim_front.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim_front_internal.h"

namespace simfront {

namespace {

// The same text is returned by GetApiVersion and placed in both version fields of a login answer,
// so the two sources agree.
const char kApiVersion[] = "SimFront_1.0";

// Zero-fills the destination and copies at most size - 1 bytes of the source.
void CopyText(char* dst, size_t size, const char* src) {
    // Clearing the whole field first makes a null source an empty string, and gives a copied text
    // its terminator and zero padding.
    std::memset(dst, 0, size);
    if (src == nullptr) return;
    // The size is tested before the source byte is read, so nothing past the first size - 1 bytes
    // is touched. With size 9 and a ten-character source, n stops at 8 and byte 8 stays zero.
    size_t n = 0;
    while (n + 1 < size && src[n] != '\0') ++n;
    std::memcpy(dst, src, n);
}

// Uses the variants that fill a caller's struct, because std::localtime shares one static buffer
// and callers run on several threads. The two platforms take the arguments in opposite order.
std::tm LocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

std::string TodayText() {
    std::tm local = LocalNow();
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

std::string NowTimeText() {
    std::tm local = LocalNow();
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Set once by VendorLoop and true on the vendor thread of whichever object, not of one particular
// object. Deliver and simfront_wait_idle read it to avoid a thread waiting for itself.
thread_local bool t_onVendorThread = false;

// An errorId of 0 means success; MakeRspInfo then leaves the message empty.
struct Failure {
    int errorId = 0;
    std::string errorMsg;
};

CThostFtdcRspInfoField MakeRspInfo(const Failure& failure) {
    CThostFtdcRspInfoField info{};
    info.ErrorID = failure.errorId;
    if (failure.errorId != 0) CopyText(info.ErrorMsg, sizeof info.ErrorMsg, failure.errorMsg.c_str());
    return info;
}

}  // namespace

// One callback to make on the vendor thread. The handler is passed in when the event runs, not
// when it is queued, and may be null, so run has to check it. Events marked generated are counted
// in generatedPending while they wait.
struct Event {
    std::function<void(CThostFtdcMdSpi*)> run;
    bool generated = false;
};

// The state of one API object, shared by its shell, its vendor thread and anyone waiting for its events,
// so a release from inside an event never frees what the running thread still uses.
class ApiCore {
  public:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Event> queue;
    unsigned long long queuedSeq = 0;  // events queued so far
    unsigned long long doneSeq = 0;    // events run so far
    size_t generatedPending = 0;
    bool started = false;
    bool released = false;
    bool running = false;  // an event is running on the vendor thread
    bool loggedIn = false;
    CThostFtdcMdSpi* spi = nullptr;
    std::thread thread;
    std::set<std::string> subscribed;

    // Returns the sequence number of the queued event, 0 when the object was released.
    unsigned long long Queue(Event event, bool toFront = false) {
        std::lock_guard<std::mutex> lock(mutex);
        if (released) return 0;
        if (event.generated) ++generatedPending;
        if (toFront) {
            queue.push_front(std::move(event));
        } else {
            queue.push_back(std::move(event));
        }
        changed.notify_all();
        // The number is a running count, not an identity. An event at the back has run once
        // doneSeq reaches its number, because everything counted before it runs first.
        return ++queuedSeq;
    }

    // Waits until the event of this sequence number has run; false when the object was released before
    // it could run. An event that releases its own object still counts as run.
    bool WaitDone(unsigned long long seq) {
        std::unique_lock<std::mutex> lock(mutex);
        // If event 5 releases its own object, released is set while running is still true, so the
        // wait goes on until the event returns and doneSeq becomes 5. If the object is released
        // while idle with doneSeq at 4, the wait ends at once and the result is false.
        changed.wait(lock, [&] { return doneSeq >= seq || (released && !running); });
        return doneSeq >= seq;
    }
};

namespace {

void SetLoggedIn(ApiCore& api, bool loggedIn) {
    std::lock_guard<std::mutex> lock(api.mutex);
    api.loggedIn = loggedIn;
}

// Settings, request log and object list shared by the whole process. Where both locks are needed,
// this mutex is taken before an ApiCore mutex; taking them the other way round could deadlock with
// NewestStartedApi or simfront_wait_idle.
struct State {
    std::mutex mutex;
    bool reachable = true;
    bool createFails = false;
    Failure loginFailure, logoutFailure, subscribeFailure;
    // Return codes by request kind; a missing entry means 0, the request is accepted.
    std::map<int, int> requestResults;
    std::string loginBroker, loginUser;
    std::string tradingDay;  // empty: today
    std::vector<SimRequest> log;
    std::vector<std::shared_ptr<ApiCore>> live;  // in creation order
    std::set<std::string> dayTexts;              // texts handed out by GetTradingDay, kept for good
    // Not reset with the settings, so session numbers keep rising for the life of the process.
    int sessionCounter = 0;

    // Leaves live, dayTexts and sessionCounter alone: existing objects stay registered and
    // pointers handed out by GetTradingDay stay valid. The caller holds the mutex, except during
    // construction, when no other thread can see the state yet.
    void ResetSettings() {
        reachable = true;
        createFails = false;
        loginFailure = logoutFailure = subscribeFailure = Failure{};
        requestResults.clear();
        loginBroker = "9999";
        loginUser = "simuser";
        tradingDay.clear();
        log.clear();
    }
};

// Never destroyed: vendor threads may still run while the process ends.
State& TheState() {
    // A function-local static is initialised once even when several threads call first, and the
    // lambda applies the defaults before the pointer becomes visible.
    static State* state = [] {
        State* s = new State;
        s->ResetSettings();
        return s;
    }();
    return *state;
}

// The caller must already hold s.mutex. With no day configured the date is worked out on each
// call, so it moves on at local midnight.
std::string TradingDayLocked(const State& s) {
    return s.tradingDay.empty() ? TodayText() : s.tradingDay;
}

// Takes the state mutex itself, so it must not be called with that mutex held. CreateFtdcMdApi,
// which holds it while registering the object, appends to the log directly instead.
void Record(const SimRequest& request) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.push_back(request);
}

// The configured result for requests of this kind (0 when none is set).
int ConfiguredResult(int kind) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.requestResults.find(kind);
    return it == s.requestResults.end() ? 0 : it->second;
}

// Takes its own reference to the core, so the shared state outlives the API object when a handler
// releases it. Each round waits for an event, runs it without the lock and then reports it as
// done.
void VendorLoop(std::shared_ptr<ApiCore> core) {
    t_onVendorThread = true;
    std::unique_lock<std::mutex> lock(core->mutex);
    for (;;) {
        core->changed.wait(lock, [&] { return core->released || !core->queue.empty(); });
        // Release is checked before the queue, so events still waiting are dropped and never
        // counted in doneSeq; waiters are let go by the released flag instead.
        if (core->released) break;
        Event event = std::move(core->queue.front());
        core->queue.pop_front();
        // The count falls when the event is taken, so PendingGenerated does not include one that
        // is already running.
        if (event.generated) --core->generatedPending;
        // Read afresh for each event under the lock, so a handler registered meanwhile is used
        // from the next event on.
        CThostFtdcMdSpi* spi = core->spi;
        core->running = true;
        // Handlers may call back into the API, and Release, RegisterSpi and the requests lock this
        // same mutex. Keeping it held here would deadlock them.
        lock.unlock();
        try {
            event.run(spi);
        } catch (...) {
            // A handler's failure must not end the vendor thread.
        }
        // Destroys the captured records while the lock is free and before the event is reported as
        // done.
        event = Event{};
        lock.lock();
        // Both values change under one lock, so WaitDone cannot see the event as ended but not yet
        // counted.
        core->running = false;
        ++core->doneSeq;
        core->changed.notify_all();
    }
    core->queue.clear();
    // The mutex lives inside the core, so it has to be unlocked before the reference that may be
    // the last one is dropped.
    lock.unlock();
    core.reset();
}

class SimMdApi final : public CThostFtdcMdApi {
  public:
    explicit SimMdApi(std::shared_ptr<ApiCore> core) : core_(std::move(core)) {}

    // The order matters: the object first leaves the live list so that Deliver no longer picks it,
    // then it is marked released, then its thread is ended, and only then is the shell deleted.
    // The two mutexes are taken one after the other, never nested.
    void Release() override {
        SimRequest request{};
        request.kind = SIM_REQ_RELEASE;
        Record(request);
        {
            State& s = TheState();
            std::lock_guard<std::mutex> lock(s.mutex);
            for (auto it = s.live.begin(); it != s.live.end(); ++it) {
                if (it->get() == core_.get()) {
                    s.live.erase(it);
                    break;
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->released = true;
            core_->changed.notify_all();
        }
        // Not joinable when Init was never called or could not start the thread.
        if (core_->thread.joinable()) {
            if (core_->thread.get_id() == std::this_thread::get_id()) {
                // Released from inside its own event: the thread ends once the event returns.
                core_->thread.detach();
            } else {
                // Waits for a running event to finish, so no callback arrives after Release
                // returns to another thread. A handler that itself waits for the releasing thread
                // would therefore block both.
                core_->thread.join();
            }
        }
        delete this;
    }

    void Init() override {
        SimRequest request{};
        request.kind = SIM_REQ_INIT;
        Record(request);
        bool reachable;
        {
            State& s = TheState();
            std::lock_guard<std::mutex> lock(s.mutex);
            reachable = s.reachable;
        }
        std::lock_guard<std::mutex> lock(core_->mutex);
        // A repeated Init is logged but otherwise has no effect.
        if (core_->started || core_->released) return;
        try {
            // The new thread blocks on the core mutex held here until Init returns, so it cannot
            // take an earlier queued event before the connection event has been put in front. If
            // the thread cannot be created, started stays false and a later Init may try again.
            core_->thread = std::thread(VendorLoop, core_);
        } catch (...) {
            return;
        }
        core_->started = true;
        // An unreachable front only leaves out OnFrontConnected; the thread runs all the same and
        // answers requests. The setting is looked at here only, so changing it later does not
        // affect a started object.
        if (reachable) {
            Event event;
            event.run = [](CThostFtdcMdSpi* spi) {
                if (spi != nullptr) spi->OnFrontConnected();
            };
            // Ahead of answers to requests sent before the start.
            core_->queue.push_front(std::move(event));
            // Counted by hand because Queue would lock the mutex that is already held.
            ++core_->queuedSeq;
            core_->changed.notify_all();
        }
    }

    int Join() override {
        SimRequest request{};
        request.kind = SIM_REQ_JOIN;
        Record(request);
        // The object may be gone once released: wait on the shared state only.
        std::shared_ptr<ApiCore> core = core_;
        // Waits for the released flag rather than for the thread to end, so it also works on an
        // object that was never started.
        std::unique_lock<std::mutex> lock(core->mutex);
        core->changed.wait(lock, [&] { return core->released; });
        return 0;
    }

    const char* GetTradingDay() override {
        State& s = TheState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Set nodes do not move when others are inserted and no entry is ever removed, so the
        // returned pointer stays valid after the lock and even the object are gone. The same day
        // gives the same pointer.
        return s.dayTexts.insert(TradingDayLocked(s)).first->c_str();
    }

    // The address is only logged; no connection is made from it.
    void RegisterFront(char* pszFrontAddress) override {
        SimRequest request{};
        request.kind = SIM_REQ_REGISTER_FRONT;
        CopyText(request.text, sizeof request.text, pszFrontAddress);
        Record(request);
    }

    void RegisterNameServer(char* pszNsAddress) override {
        SimRequest request{};
        request.kind = SIM_REQ_REGISTER_NAME_SERVER;
        CopyText(request.text, sizeof request.text, pszNsAddress);
        Record(request);
    }

    void RegisterFensUserInfo(CThostFtdcFensUserInfoField* pFensUserInfo) override {
        SimRequest request{};
        request.kind = SIM_REQ_REGISTER_FENS_USER_INFO;
        if (pFensUserInfo != nullptr) {
            CopyText(request.brokerId, sizeof request.brokerId, pFensUserInfo->BrokerID);
            CopyText(request.userId, sizeof request.userId, pFensUserInfo->UserID);
        }
        Record(request);
    }

    void RegisterSpi(CThostFtdcMdSpi* pSpi) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->spi = pSpi;
    }

    int SubscribeMarketData(char* ppInstrumentID[], int nCount) override {
        return Subscription(SIM_REQ_SUBSCRIBE, ppInstrumentID, nCount);
    }
    int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) override {
        return Subscription(SIM_REQ_UNSUBSCRIBE, ppInstrumentID, nCount);
    }
    int SubscribeForQuoteRsp(char* ppInstrumentID[], int nCount) override {
        return Subscription(SIM_REQ_SUBSCRIBE_FOR_QUOTE, ppInstrumentID, nCount);
    }
    int UnSubscribeForQuoteRsp(char* ppInstrumentID[], int nCount) override {
        return Subscription(SIM_REQ_UNSUBSCRIBE_FOR_QUOTE, ppInstrumentID, nCount);
    }

    int ReqUserLogin(CThostFtdcReqUserLoginField* pReqUserLoginField, int nRequestID) override {
        SimRequest request{};
        request.kind = SIM_REQ_LOGIN;
        request.requestId = nRequestID;
        if (pReqUserLoginField != nullptr) {
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pReqUserLoginField);
            request.allZero = 1;
            for (size_t i = 0; i < sizeof *pReqUserLoginField; ++i) {
                if (bytes[i] != 0) request.allZero = 0;
            }
        }
        int result = ConfiguredResult(SIM_REQ_LOGIN);
        if (result == 0 && pReqUserLoginField == nullptr) result = -1;
        request.result = result;
        Record(request);
        if (result != 0) return result;

        CThostFtdcRspUserLoginField answer{};
        CThostFtdcRspInfoField info{};
        {
            State& s = TheState();
            std::lock_guard<std::mutex> lock(s.mutex);
            std::string day = TradingDayLocked(s);
            std::string now = NowTimeText();
            CopyText(answer.TradingDay, sizeof answer.TradingDay, day.c_str());
            CopyText(answer.LoginTime, sizeof answer.LoginTime, now.c_str());
            CopyText(answer.BrokerID, sizeof answer.BrokerID, s.loginBroker.c_str());
            CopyText(answer.UserID, sizeof answer.UserID, s.loginUser.c_str());
            CopyText(answer.SystemName, sizeof answer.SystemName, "SimFront");
            answer.FrontID = 1;
            answer.SessionID = ++s.sessionCounter;
            CopyText(answer.MaxOrderRef, sizeof answer.MaxOrderRef, "1");
            for (auto& exchangeTime : answer.ExchangeTimes) {
                CopyText(exchangeTime, sizeof exchangeTime, now.c_str());
            }
            CopyText(answer.SysVersion, sizeof answer.SysVersion, kApiVersion);
            CopyText(answer.ApiVersion, sizeof answer.ApiVersion, kApiVersion);
            info = MakeRspInfo(s.loginFailure);
        }
        Event event;
        // The vendor thread holds the core while the event runs.
        ApiCore* core = core_.get();
        event.run = [answer, info, nRequestID, core](CThostFtdcMdSpi* spi) mutable {
            if (info.ErrorID == 0) SetLoggedIn(*core, true);
            if (spi != nullptr) spi->OnRspUserLogin(&answer, &info, nRequestID, true);
        };
        core_->Queue(std::move(event));
        return 0;
    }

    int ReqUserLogout(CThostFtdcUserLogoutField* pUserLogout, int nRequestID) override {
        SimRequest request{};
        request.kind = SIM_REQ_LOGOUT;
        request.requestId = nRequestID;
        CThostFtdcUserLogoutField answer{};
        if (pUserLogout != nullptr) {
            CopyText(answer.BrokerID, sizeof answer.BrokerID, pUserLogout->BrokerID);
            CopyText(answer.UserID, sizeof answer.UserID, pUserLogout->UserID);
            std::memcpy(request.brokerId, answer.BrokerID, sizeof answer.BrokerID);
            std::memcpy(request.userId, answer.UserID, sizeof answer.UserID);
        }
        int result = ConfiguredResult(SIM_REQ_LOGOUT);
        if (result == 0 && pUserLogout == nullptr) result = -1;
        request.result = result;
        Record(request);
        if (result != 0) return result;

        CThostFtdcRspInfoField info{};
        {
            State& s = TheState();
            std::lock_guard<std::mutex> lock(s.mutex);
            info = MakeRspInfo(s.logoutFailure);
        }
        Event event;
        ApiCore* core = core_.get();
        event.run = [answer, info, nRequestID, core](CThostFtdcMdSpi* spi) mutable {
            if (info.ErrorID == 0) SetLoggedIn(*core, false);
            if (spi != nullptr) spi->OnRspUserLogout(&answer, &info, nRequestID, true);
        };
        core_->Queue(std::move(event));
        return 0;
    }

    // Answered by an empty last answer: the simulated front has no multicast topics.
    int ReqQryMulticastInstrument(CThostFtdcQryMulticastInstrumentField* pQryMulticastInstrument,
                                  int nRequestID) override {
        SimRequest request{};
        request.kind = SIM_REQ_QRY_MULTICAST_INSTRUMENT;
        request.requestId = nRequestID;
        if (pQryMulticastInstrument != nullptr) {
            CopyText(request.instruments[0], sizeof request.instruments[0],
                     pQryMulticastInstrument->InstrumentID);
        }
        int result = ConfiguredResult(SIM_REQ_QRY_MULTICAST_INSTRUMENT);
        if (result == 0 && pQryMulticastInstrument == nullptr) result = -1;
        request.result = result;
        Record(request);
        if (result != 0) return result;

        Event event;
        event.run = [nRequestID](CThostFtdcMdSpi* spi) {
            CThostFtdcRspInfoField info{};
            if (spi != nullptr) spi->OnRspQryMulticastInstrument(nullptr, &info, nRequestID, true);
        };
        core_->Queue(std::move(event));
        return 0;
    }

  private:
    ~SimMdApi() = default;

    int Subscription(int kind, char* ids[], int count) {
        SimRequest request{};
        request.kind = kind;
        request.instrumentCount = count;
        if (ids != nullptr) {
            for (int i = 0; i < count && i < 8; ++i) {
                CopyText(request.instruments[i], sizeof request.instruments[i], ids[i]);
            }
        }
        int result = ConfiguredResult(kind);
        if (result == 0 && (ids == nullptr || count < 1)) result = -1;
        request.result = result;
        Record(request);
        if (result != 0) return result;

        std::vector<std::string> instruments;
        for (int i = 0; i < count; ++i) {
            if (ids[i] == nullptr) continue;
            char id[81];
            CopyText(id, sizeof id, ids[i]);
            instruments.push_back(id);
        }
        CThostFtdcRspInfoField info{};
        {
            State& s = TheState();
            std::lock_guard<std::mutex> lock(s.mutex);
            info = MakeRspInfo(s.subscribeFailure);
        }
        bool marketWanted = false;
        if (info.ErrorID == 0 && (kind == SIM_REQ_SUBSCRIBE || kind == SIM_REQ_UNSUBSCRIBE)) {
            std::lock_guard<std::mutex> lock(core_->mutex);
            marketWanted = kind == SIM_REQ_SUBSCRIBE && core_->loggedIn && !instruments.empty();
            for (const std::string& id : instruments) {
                if (kind == SIM_REQ_SUBSCRIBE) {
                    core_->subscribed.insert(id);
                } else {
                    core_->subscribed.erase(id);
                }
            }
        }
        for (size_t i = 0; i < instruments.size(); ++i) {
            CThostFtdcSpecificInstrumentField instrument{};
            CopyText(instrument.InstrumentID, sizeof instrument.InstrumentID, instruments[i].c_str());
            core_->Queue(SubscriptionAnswer(kind, &instrument, &info, 0, i + 1 == instruments.size()));
        }
        // As a real front does: a logged-in client that subscribed gets a market, after the answers.
        if (marketWanted) StartAutomaticMarket();
        return 0;
    }

  public:
    // An answer event of the given subscription kind; NULL records stay NULL.
    static Event SubscriptionAnswer(int kind, const CThostFtdcSpecificInstrumentField* instrument,
                                    const CThostFtdcRspInfoField* info, int requestId, bool isLast) {
        // The event runs after the caller's records may be gone, so their contents are copied and
        // only the flags remember which were null. The pointers for the handler are formed inside
        // the lambda, from its own copies.
        CThostFtdcSpecificInstrumentField instrumentCopy{};
        CThostFtdcRspInfoField infoCopy{};
        bool hasInstrument = instrument != nullptr, hasInfo = info != nullptr;
        if (hasInstrument) instrumentCopy = *instrument;
        if (hasInfo) infoCopy = *info;
        Event event;
        event.run = [=](CThostFtdcMdSpi* spi) mutable {
            if (spi == nullptr) return;
            CThostFtdcSpecificInstrumentField* i = hasInstrument ? &instrumentCopy : nullptr;
            CThostFtdcRspInfoField* r = hasInfo ? &infoCopy : nullptr;
            switch (kind) {
                case SIM_REQ_SUBSCRIBE:
                    spi->OnRspSubMarketData(i, r, requestId, isLast);
                    break;
                case SIM_REQ_UNSUBSCRIBE:
                    spi->OnRspUnSubMarketData(i, r, requestId, isLast);
                    break;
                case SIM_REQ_SUBSCRIBE_FOR_QUOTE:
                    spi->OnRspSubForQuoteRsp(i, r, requestId, isLast);
                    break;
                case SIM_REQ_UNSUBSCRIBE_FOR_QUOTE:
                    spi->OnRspUnSubForQuoteRsp(i, r, requestId, isLast);
                    break;
                // Another kind makes no callback, yet the event still runs and is counted as done.
                default:
                    break;
            }
        };
        return event;
    }

  private:
    std::shared_ptr<ApiCore> core_;
};

// Queues the event on the newest started object and waits until it has run. On a vendor thread the event
// cannot be awaited: it is queued and runs after the current one.
int Deliver(Event event) {
    std::shared_ptr<ApiCore> core = NewestStartedApi();
    if (!core) return 0;
    unsigned long long seq = core->Queue(std::move(event));
    // The object may be released between being picked and this call; Queue then refuses the event.
    if (seq == 0) return 0;
    // Here 1 means queued, not yet run.
    if (t_onVendorThread) return 1;
    return core->WaitDone(seq) ? 1 : 0;
}

// An errorId of 0 clears the failure, and any message given with it is ignored.
Failure MakeFailure(int errorId, const char* errorMsg) {
    Failure failure;
    failure.errorId = errorId;
    if (errorId != 0 && errorMsg != nullptr) failure.errorMsg = errorMsg;
    return failure;
}

}  // namespace

// Searches from the end because live is in creation order. The result may be released as soon as
// the locks are dropped, so callers rely on Queue returning 0 in that case; the shared pointer
// only keeps the state in memory.
std::shared_ptr<ApiCore> NewestStartedApi() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.live.rbegin(); it != s.live.rend(); ++it) {
        std::lock_guard<std::mutex> coreLock((*it)->mutex);
        if ((*it)->started && !(*it)->released) return *it;
    }
    return nullptr;
}

// Returns a sorted copy, so the caller can go through it without holding the lock.
std::vector<std::string> SubscribedInstruments(ApiCore& api) {
    std::lock_guard<std::mutex> lock(api.mutex);
    return std::vector<std::string>(api.subscribed.begin(), api.subscribed.end());
}

bool LoggedIn(ApiCore& api) {
    std::lock_guard<std::mutex> lock(api.mutex);
    return api.loggedIn;
}

size_t PendingGenerated(ApiCore& api) {
    std::lock_guard<std::mutex> lock(api.mutex);
    return api.generatedPending;
}

// Returns false once the object is released. It does not wait for the event, unlike Deliver.
bool QueueGenerated(ApiCore& api, std::function<void(CThostFtdcMdSpi*)> run) {
    Event event;
    event.run = std::move(run);
    event.generated = true;
    return api.Queue(std::move(event)) != 0;
}

std::string CurrentTradingDay() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return TradingDayLocked(s);
}

}  // namespace simfront

using namespace simfront;

CThostFtdcMdApi* CThostFtdcMdApi::CreateFtdcMdApi(const char* pszFlowPath, const bool bIsUsingUdp,
                                                  const bool bIsMulticast) {
    (void)bIsUsingUdp, (void)bIsMulticast;
    try {
        SimRequest request{};
        request.kind = SIM_REQ_CREATE;
        CopyText(request.text, sizeof request.text, pszFlowPath);
        State& s = TheState();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // A creation made to fail is not logged.
            if (s.createFails) return nullptr;
        }
        auto core = std::make_shared<ApiCore>();
        SimMdApi* api = new SimMdApi(core);
        // Log entry and registration happen under one lock. Appending at the end keeps the
        // creation order that NewestStartedApi depends on.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.log.push_back(request);
        s.live.push_back(core);
        return api;
    } catch (...) {
        return nullptr;
    }
}

const char* CThostFtdcMdApi::GetApiVersion() {
    return kApiVersion;
}

extern "C" {

void simfront_reset(void) {
    ResetMarket();
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ResetSettings();
}

void simfront_set_create_failure(int fail) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.createFails = fail != 0;
}

void simfront_set_reachable(int reachable) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.reachable = reachable != 0;
}

// The login call still returns 0; the error reaches the handler in the answer. To make the call
// itself fail, use simfront_set_request_result.
void simfront_set_login_failure(int errorId, const char* errorMsg) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loginFailure = MakeFailure(errorId, errorMsg);
}

void simfront_set_logout_failure(int errorId, const char* errorMsg) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logoutFailure = MakeFailure(errorId, errorMsg);
}

// Applies to all four subscription kinds.
void simfront_set_subscribe_failure(int errorId, const char* errorMsg) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.subscribeFailure = MakeFailure(errorId, errorMsg);
}

// A nonzero result is returned directly by the request, which then queues no answer. Setting 0
// removes the entry and restores normal handling.
void simfront_set_request_result(int kind, int result) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (result == 0) {
        s.requestResults.erase(kind);
    } else {
        s.requestResults[kind] = result;
    }
}

void simfront_set_login_answer(const char* brokerId, const char* userId) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A std::string must not be assigned a null pointer, so null becomes an empty text.
    s.loginBroker = brokerId != nullptr ? brokerId : "";
    s.loginUser = userId != nullptr ? userId : "";
}

void simfront_set_trading_day(const char* tradingDay) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Room for eight characters and the terminator; longer text is cut. Null or empty text leaves
    // the setting empty, which brings back today's date.
    char text[9];
    CopyText(text, sizeof text, tradingDay);
    s.tradingDay = text;
}

int simfront_push_depth(const CThostFtdcDepthMarketDataField* depth) {
    if (depth == nullptr) return 0;
    // Copied because on a vendor thread Deliver returns before the event has run. The subscribed
    // set is not consulted, so the record is delivered for an instrument nobody subscribed to. An
    // event also counts as delivered when no handler is registered.
    CThostFtdcDepthMarketDataField copy = *depth;
    Event event;
    event.run = [copy](CThostFtdcMdSpi* spi) mutable {
        if (spi != nullptr) spi->OnRtnDepthMarketData(&copy);
    };
    return Deliver(std::move(event));
}

int simfront_push_for_quote(const CThostFtdcForQuoteRspField* forQuote) {
    if (forQuote == nullptr) return 0;
    CThostFtdcForQuoteRspField copy = *forQuote;
    Event event;
    event.run = [copy](CThostFtdcMdSpi* spi) mutable {
        if (spi != nullptr) spi->OnRtnForQuoteRsp(&copy);
    };
    return Deliver(std::move(event));
}

// Only makes the callback: the vendor thread keeps running and later requests are still answered.
int simfront_raise_disconnect(int reason) {
    Event event;
    event.run = [reason](CThostFtdcMdSpi* spi) {
        if (spi != nullptr) spi->OnFrontDisconnected(reason);
    };
    return Deliver(std::move(event));
}

int simfront_raise_heartbeat_warning(int timeLapse) {
    Event event;
    event.run = [timeLapse](CThostFtdcMdSpi* spi) {
        if (spi != nullptr) spi->OnHeartBeatWarning(timeLapse);
    };
    return Deliver(std::move(event));
}

int simfront_raise_rsp_error(int errorId, const char* errorMsg, int requestId, int isLast) {
    CThostFtdcRspInfoField info{};
    info.ErrorID = errorId;
    CopyText(info.ErrorMsg, sizeof info.ErrorMsg, errorMsg);
    // A negative errorId passes a null info record to the handler, while 0 passes a record with
    // code 0.
    bool hasInfo = errorId >= 0;
    Event event;
    event.run = [info, hasInfo, requestId, isLast](CThostFtdcMdSpi* spi) mutable {
        if (spi != nullptr) spi->OnRspError(hasInfo ? &info : nullptr, requestId, isLast != 0);
    };
    return Deliver(std::move(event));
}

int simfront_push_sub_answer(int kind, const char* instrumentId, int errorId, const char* errorMsg,
                             int requestId, int isLast) {
    // The range test relies on the four subscription kinds having consecutive values. The pushed
    // answer does not change the subscribed set.
    if (kind < SIM_REQ_SUBSCRIBE || kind > SIM_REQ_UNSUBSCRIBE_FOR_QUOTE) return 0;
    CThostFtdcSpecificInstrumentField instrument{};
    CopyText(instrument.InstrumentID, sizeof instrument.InstrumentID, instrumentId);
    CThostFtdcRspInfoField info{};
    info.ErrorID = errorId;
    CopyText(info.ErrorMsg, sizeof info.ErrorMsg, errorMsg);
    return Deliver(SimMdApi::SubscriptionAnswer(kind, instrumentId != nullptr ? &instrument : nullptr,
                                                errorId >= 0 ? &info : nullptr, requestId, isLast != 0));
}

int simfront_wait_idle(int timeoutMs) {
    // One deadline covers all objects together, and a negative timeout counts as 0, which only
    // checks the present state.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<std::pair<std::shared_ptr<ApiCore>, unsigned long long>> targets;
    {
        State& s = TheState();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto& core : s.live) {
            std::lock_guard<std::mutex> coreLock(core->mutex);
            if (!core->started || core->released) continue;
            // A vendor thread cannot wait for its own events.
            if (t_onVendorThread && core->thread.get_id() == std::this_thread::get_id()) continue;
            // Fixes the goal at this moment. With queuedSeq 7 and doneSeq 5 the wait ends when 7
            // is reached, even if an eighth event is queued meanwhile. The shared pointer keeps
            // the core alive after the locks are dropped.
            targets.emplace_back(core, core->queuedSeq);
        }
    }
    // The waiting is done without the state mutex, because handlers that make requests need it to
    // finish. An object released meanwhile counts as idle.
    for (auto& target : targets) {
        ApiCore& core = *target.first;
        std::unique_lock<std::mutex> lock(core.mutex);
        if (!core.changed.wait_until(lock, deadline,
                                     [&] { return core.doneSeq >= target.second || core.released; })) {
            return 0;
        }
    }
    return 1;
}

int simfront_on_vendor_thread(void) {
    return t_onVendorThread ? 1 : 0;
}

// Counts objects created and not yet released, whether or not Init was called.
int simfront_live_api_count(void) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.live.size());
}

int simfront_request_count(void) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.log.size());
}

// Index 0 is the oldest entry since the log was last cleared. On failure the output is left
// untouched.
int simfront_get_request(int index, SimRequest* out) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (out == nullptr || index < 0 || static_cast<size_t>(index) >= s.log.size()) return 0;
    *out = s.log[static_cast<size_t>(index)];
    return 1;
}

void simfront_clear_requests(void) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
}

}  // extern "C"
