/*
 * Drives the simulated front through the vendor's API and the simfront_ control functions, and
 * checks the answers, market data, threads and object lifetimes that a client sees. A RecordingSpi
 * turns each callback into a Seen value on the delivering thread, and the test threads wait for
 * events by name and read copies. The SimFront fixture resets the front before and after each test
 * and owns one API object with that handler; what its helpers send comes back both as recorded
 * events and as entries of the front's request log. Tests wait for a named event or for
 * simfront_wait_idle before they count, because answers arrive on another thread. The last test
 * runs the library itself against the same front and then reads the request log.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.h"
#include "sim_front.h"

namespace {

using namespace std::chrono_literals;

// One event as the handler saw it.
struct Seen {
    // Tag chosen by the callback, such as "login" or "depth". WaitFor and Named compare it as
    // text, so it must agree with the strings in the tests and in kSubEvent.
    std::string name;
    // Has to be taken inside the callback, because simfront_on_vendor_thread answers for the
    // thread that asks.
    bool onVendorThread = false;
    // Kept beside the flag so that a test can show that two events ran on one and the same thread.
    std::thread::id thread;
    // Stays 0 for events that carry no request number, such as depth and heartbeat.
    int requestId = 0;
    bool isLast = false;
    bool hasRecord = false;  // the event's main record was not NULL
    int errorId = -1;        // -1: NULL error record
    std::string errorMsg;
    std::string instrument;  // subscription answers, depth, for-quote
    int value = 0;           // disconnect reason, heartbeat lapse
    std::string brokerId, userId, tradingDay;
    // A copy by value, so tests can read it after the callback has returned without relying on the
    // pointer it was given.
    CThostFtdcDepthMarketDataField depth{};
};

// Callbacks run on the front's thread while tests read from theirs, so one mutex guards the event
// list and the hook, and readers get copies. The API object is given a plain pointer to the
// handler, so the tests release that object before they destroy or replace the handler.
class RecordingSpi final : public CThostFtdcMdSpi {
  public:
    // Runs inside every later event, after it was recorded.
    void SetHook(std::function<void(const Seen&)> hook) {
        // Add copies the hook under the same lock, so a hook can be set or replaced while events
        // are arriving.
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    // Returns a snapshot. A test can loop over it at leisure without blocking the front's thread
    // in Add, and events that arrive later do not show up in it.
    std::vector<Seen> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Filters one snapshot and keeps the order of arrival. The lock is taken inside Events and
    // must not be held here, since the mutex is not recursive.
    std::vector<Seen> Named(const std::string& name) {
        std::vector<Seen> out;
        for (const Seen& e : Events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    // Waits until at least count events of this name have arrived.
    bool WaitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate counts over the whole history, so an event that came before the call
        // counts too, and waiting for a second login means asking for 2, not 1. On a timeout the
        // result is false unless the count was reached by then.
        return changed_.wait_for(lock, timeout, [&] {
            size_t n = 0;
            // The comparison is evaluated first and adds 1 for a match and 0 otherwise.
            for (const Seen& e : events_) n += e.name == name;
            return n >= count;
        });
    }

    void OnFrontConnected() override { Add(Make("connected")); }
    void OnFrontDisconnected(int nReason) override {
        Seen e = Make("disconnected");
        e.value = nReason;
        Add(e);
    }
    void OnHeartBeatWarning(int nTimeLapse) override {
        Seen e = Make("heartbeat");
        e.value = nTimeLapse;
        Add(e);
    }
    // A NULL answer leaves hasRecord false and the three strings empty. A refused login can still
    // carry a record, so hasRecord and errorId are kept apart.
    void OnRspUserLogin(CThostFtdcRspUserLoginField* answer, CThostFtdcRspInfoField* info, int id,
                        bool last) override {
        Seen e = Answer("login", info, id, last);
        e.hasRecord = answer != nullptr;
        if (answer != nullptr) {
            e.brokerId = answer->BrokerID;
            e.userId = answer->UserID;
            e.tradingDay = answer->TradingDay;
        }
        Add(e);
    }
    void OnRspUserLogout(CThostFtdcUserLogoutField* answer, CThostFtdcRspInfoField* info, int id,
                         bool last) override {
        Seen e = Answer("logout", info, id, last);
        e.hasRecord = answer != nullptr;
        if (answer != nullptr) {
            e.brokerId = answer->BrokerID;
            e.userId = answer->UserID;
        }
        Add(e);
    }
    // Only the presence of the record is kept, because the test of this query expects an answer
    // without one.
    void OnRspQryMulticastInstrument(CThostFtdcMulticastInstrumentField* instrument,
                                     CThostFtdcRspInfoField* info, int id, bool last) override {
        Seen e = Answer("multicast", info, id, last);
        e.hasRecord = instrument != nullptr;
        Add(e);
    }
    // This event has no main record, so hasRecord stays false and the error record is read by
    // Answer.
    void OnRspError(CThostFtdcRspInfoField* info, int id, bool last) override {
        Add(Answer("error", info, id, last));
    }
    // The four subscription callbacks differ just in their tag; Sub does the copying for all of
    // them.
    void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* i, CThostFtdcRspInfoField* info, int id,
                            bool last) override {
        Add(Sub("sub", i, info, id, last));
    }
    void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* i, CThostFtdcRspInfoField* info, int id,
                              bool last) override {
        Add(Sub("unsub", i, info, id, last));
    }
    void OnRspSubForQuoteRsp(CThostFtdcSpecificInstrumentField* i, CThostFtdcRspInfoField* info, int id,
                             bool last) override {
        Add(Sub("subquote", i, info, id, last));
    }
    void OnRspUnSubForQuoteRsp(CThostFtdcSpecificInstrumentField* i, CThostFtdcRspInfoField* info, int id,
                               bool last) override {
        Add(Sub("unsubquote", i, info, id, last));
    }
    void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* depth) override {
        Seen e = Make("depth");
        e.hasRecord = depth != nullptr;
        if (depth != nullptr) {
            e.instrument = depth->InstrumentID;
            e.depth = *depth;
        }
        Add(e);
    }
    void OnRtnForQuoteRsp(CThostFtdcForQuoteRspField* forQuote) override {
        Seen e = Make("forquote");
        e.hasRecord = forQuote != nullptr;
        if (forQuote != nullptr) e.instrument = forQuote->InstrumentID;
        Add(e);
    }

  private:
    // Must be called from the callback itself, since both thread fields describe the calling
    // thread.
    static Seen Make(const char* name) {
        Seen e;
        e.name = name;
        e.onVendorThread = simfront_on_vendor_thread() == 1;
        e.thread = std::this_thread::get_id();
        return e;
    }
    // Adds the request number, the last flag and the error to a new event. With a NULL info,
    // errorId keeps its -1, while a record that reports success gives 0, so the two cases stay
    // distinct.
    static Seen Answer(const char* name, CThostFtdcRspInfoField* info, int id, bool last) {
        Seen e = Make(name);
        e.requestId = id;
        e.isLast = last;
        if (info != nullptr) {
            e.errorId = info->ErrorID;
            e.errorMsg = info->ErrorMsg;
        }
        return e;
    }
    // A NULL instrument record gives hasRecord false and an empty instrument, which differs from a
    // record with an empty name.
    static Seen Sub(const char* name, CThostFtdcSpecificInstrumentField* i, CThostFtdcRspInfoField* info,
                    int id, bool last) {
        Seen e = Answer(name, info, id, last);
        e.hasRecord = i != nullptr;
        if (i != nullptr) e.instrument = i->InstrumentID;
        return e;
    }
    // Records first, then wakes the waiters, then runs the hook. A waiter can therefore see the
    // event while its hook is still running.
    void Add(const Seen& e) {
        std::function<void(const Seen&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
            // The hook is copied so that it can run without the lock. Called under the lock, a
            // hook that sleeps would block the readers, and one that calls Events would deadlock.
            hook = hook_;
        }
        changed_.notify_all();
        // Runs on the delivering thread, so a slow hook prolongs the event itself; several tests
        // use this to hold the front inside a callback. Nothing of the handler is touched after
        // the hook returns.
        if (hook) hook(e);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Grows and is never cleared. Tests that need a count from zero put a new handler in its
    // place.
    std::vector<Seen> events_;
    std::function<void(const Seen&)> hook_;
};

// Copies the front's log, oldest request first, so that a test can compare it by index.
std::vector<SimRequest> RequestLog() {
    std::vector<SimRequest> log;
    for (int i = 0; i < simfront_request_count(); ++i) {
        // Zeroed before the read, so a failed read adds an empty entry beside the reported failure
        // and not leftover memory.
        SimRequest r{};
        EXPECT_EQ(simfront_get_request(i, &r), 1);
        log.push_back(r);
    }
    return log;
}

// A fresh front for each test and one API object with a recording handler.
class SimFront : public ::testing::Test {
  protected:
    void SetUp() override {
        simfront_reset();
        // An object left alive by an earlier test could become the target of this test's pushes,
        // so the test does not start with one.
        ASSERT_EQ(simfront_live_api_count(), 0);
    }
    void TearDown() override {
        // The market is stopped before the release so that no new updates are generated meanwhile,
        // and the reset comes last to drop the answers, failures and results a test has
        // configured.
        simfront_stop_market();
        // Null when the test has already released the object. A test that releases it through
        // another pointer has to clear api_ itself, or it would be released twice here.
        if (api_ != nullptr) api_->Release();
        simfront_reset();
    }

    // Creates the API object; with start, registers a front, starts it and waits for the connection.
    void Create(bool start = true) {
        api_ = CThostFtdcMdApi::CreateFtdcMdApi("flow/", false, false);
        ASSERT_NE(api_, nullptr);
        // Registered before Init, so that the connection event cannot come before there is a
        // handler.
        api_->RegisterSpi(spi_.get());
        // Without start the object has no front and is not running, which lets a test queue
        // requests ahead of Init.
        if (!start) return;
        // RegisterFront takes a writable char pointer, which a string literal does not convert to.
        char front[] = "tcp://127.0.0.1:41213";
        api_->RegisterFront(front);
        api_->Init();
        // After this wait "connected" is in the record, so tests can count further events from a
        // known start.
        ASSERT_TRUE(spi_->WaitFor("connected", 1));
    }
    void Release() {
        api_->Release();
        api_ = nullptr;
    }
    // Sends one of the four subscription requests and returns the immediate result, not the
    // answer. The ids are taken by value because the vendor's functions want writable strings; the
    // pointers into them are good until this function returns.
    int Subscribe(int kind, std::vector<std::string> ids) {
        std::vector<char*> pointers;
        for (std::string& id : ids) pointers.push_back(&id[0]);
        // An empty list is passed as a null array with count 0, which the front refuses with -1.
        char** array = pointers.empty() ? nullptr : pointers.data();
        int count = static_cast<int>(pointers.size());
        switch (kind) {
            case SIM_REQ_SUBSCRIBE:
                return api_->SubscribeMarketData(array, count);
            case SIM_REQ_UNSUBSCRIBE:
                return api_->UnSubscribeMarketData(array, count);
            case SIM_REQ_SUBSCRIBE_FOR_QUOTE:
                return api_->SubscribeForQuoteRsp(array, count);
            // Any other kind ends up here too, so callers must pass one of the four subscription
            // kinds.
            default:
                return api_->UnSubscribeForQuoteRsp(array, count);
        }
    }
    // By default sends an all-zero request; zero = false fills in a user, so that the log's
    // allZero flag can be seen to change. Returns the send result; the answer comes later as a
    // "login" event.
    int Login(int requestId, bool zero = true) {
        CThostFtdcReqUserLoginField request{};
        if (!zero) std::snprintf(request.UserID, sizeof request.UserID, "%s", "u1");
        return api_->ReqUserLogin(&request, requestId);
    }
    int Logout(const char* broker, const char* user, int requestId) {
        CThostFtdcUserLogoutField request{};
        // snprintf cuts a long value to the field's size and always ends it with a zero.
        std::snprintf(request.BrokerID, sizeof request.BrokerID, "%s", broker);
        std::snprintf(request.UserID, sizeof request.UserID, "%s", user);
        return api_->ReqUserLogout(&request, requestId);
    }

    CThostFtdcMdApi* api_ = nullptr;
    // Held by pointer so that a test can swap in an empty handler between two rounds, once the API
    // object has been released.
    std::unique_ptr<RecordingSpi> spi_ = std::make_unique<RecordingSpi>();
};

// Indexed by the SIM_REQ_ kind of a subscription request. The five empty entries pad the index up
// to SIM_REQ_SUBSCRIBE, and the last four must keep the order of the constants.
const char* const kSubEvent[] = {"", "", "", "", "", "sub", "unsub", "subquote", "unsubquote"};

// Compares the thread id of every event, and then repeats the start with a front that cannot be
// reached.
TEST_F(SimFront, ReachableFrontConnectsOnOneVendorThreadAndSilentOneNever) {
    Create();
    api_->Init();  // a second start starts nothing new
    // The call returns after the handler has run, so the list can be read at once. A second
    // connection made by then would show up as a third event.
    ASSERT_EQ(simfront_raise_heartbeat_warning(7), 1);
    std::vector<Seen> events = spi_->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "connected");
    EXPECT_EQ(events[1].name, "heartbeat");
    EXPECT_EQ(events[1].value, 7);
    for (const Seen& e : events) {
        EXPECT_TRUE(e.onVendorThread) << e.name;
        EXPECT_NE(e.thread, std::this_thread::get_id()) << e.name;
        EXPECT_EQ(e.thread, events[0].thread) << e.name;
    }
    // The test's own thread must answer 0, which shows that the flag really tells threads apart.
    EXPECT_EQ(simfront_on_vendor_thread(), 0);
    Release();

    simfront_set_reachable(0);
    // Started by hand here, because Create with its wait for the connection would run into the
    // timeout.
    Create(false);
    api_->Init();
    ASSERT_EQ(simfront_raise_heartbeat_warning(1), 1);   // the thread runs, the front stays silent
    EXPECT_TRUE(spi_->Named("connected").size() == 1u);  // only the first object's
}

TEST_F(SimFront, UnstartedObjectDeliversNothing) {
    Create(false);
    // The request is accepted with 0 although nothing is running yet; its answer is held until
    // Init.
    EXPECT_EQ(Login(1), 0);
    EXPECT_EQ(simfront_raise_disconnect(1), 0);  // no started object to target
    // The held answer does not keep the front busy, so the wait succeeds without Init.
    EXPECT_EQ(simfront_wait_idle(100), 1);
    EXPECT_TRUE(spi_->Events().empty());
    api_->Init();
    ASSERT_TRUE(spi_->WaitFor("login", 1));
    EXPECT_EQ(spi_->Events()[0].name, "connected");  // the connection comes before earlier answers
}

TEST_F(SimFront, RequestLogRecordsEveryRequest) {
    Create();
    ASSERT_EQ(Login(1), 0);
    ASSERT_EQ(Login(2, false), 0);
    ASSERT_EQ(Logout("4040", "user7", 3), 0);
    std::vector<std::string> ids;
    // Makes "rb2410" to "rb2419", ten names in all.
    for (int i = 0; i < 10; ++i) ids.push_back("rb24" + std::to_string(10 + i));
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, ids), 0);
    ASSERT_EQ(Subscribe(SIM_REQ_UNSUBSCRIBE_FOR_QUOTE, {"IF2406"}), 0);
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    Release();

    std::vector<SimRequest> log = RequestLog();
    // In order of the calls: the first three come from Create, the last from Release.
    const int kinds[] = {
        SIM_REQ_CREATE, SIM_REQ_REGISTER_FRONT, SIM_REQ_INIT,      SIM_REQ_LOGIN,
        SIM_REQ_LOGIN,  SIM_REQ_LOGOUT,         SIM_REQ_SUBSCRIBE, SIM_REQ_UNSUBSCRIBE_FOR_QUOTE,
        SIM_REQ_RELEASE};
    ASSERT_EQ(log.size(), sizeof kinds / sizeof kinds[0]);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].kind, kinds[i]) << i;
        EXPECT_EQ(log[i].result, 0) << i;
    }
    EXPECT_STREQ(log[0].text, "flow/");
    EXPECT_STREQ(log[1].text, "tcp://127.0.0.1:41213");
    EXPECT_EQ(log[3].requestId, 1);
    EXPECT_EQ(log[3].allZero, 1);
    EXPECT_EQ(log[4].requestId, 2);
    EXPECT_EQ(log[4].allZero, 0);
    EXPECT_EQ(log[5].requestId, 3);
    EXPECT_STREQ(log[5].brokerId, "4040");
    EXPECT_STREQ(log[5].userId, "user7");
    // The count covers all ten names, while the names themselves are compared for the first eight.
    EXPECT_EQ(log[6].instrumentCount, 10);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(log[6].instruments[i], ids[static_cast<size_t>(i)]);
    EXPECT_EQ(log[7].instrumentCount, 1);
    EXPECT_STREQ(log[7].instruments[0], "IF2406");

    // Clearing starts the numbering afresh, so even index 0 has no entry and the read returns 0.
    simfront_clear_requests();
    EXPECT_EQ(simfront_request_count(), 0);
    SimRequest out{};
    EXPECT_EQ(simfront_get_request(0, &out), 0);
}

// The cases share one object and build on each other. The default answer has to come first,
// because an answer chosen by a later case stays set.
TEST_F(SimFront, LoginAndLogoutAnswers) {
    struct Case {
        const char* label;
        int failureId;
        const char* failureMsg;
        const char* broker;  // nullptr: the default answer
        const char* user;
        const char* tradingDay;
    } cases[] = {
        {"default answer", 0, nullptr, nullptr, nullptr, "20240315"},
        {"chosen answer", 0, nullptr, "8888", "trader01", "20231229"},
        {"failure", 3, "不合法的登录", "8888", "trader01", "20240102"},
    };
    // Goes up by one per case and so serves both as the request number and as the number of logins
    // to wait for.
    int requestId = 0;
    Create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An id of 0 with a null message means success.
        simfront_set_login_failure(c.failureId, c.failureMsg);
        if (c.broker != nullptr) simfront_set_login_answer(c.broker, c.user);
        simfront_set_trading_day(c.tradingDay);
        ASSERT_EQ(Login(++requestId), 0);
        ASSERT_TRUE(spi_->WaitFor("login", static_cast<size_t>(requestId)));
        // The newest login is the one of this case, since the earlier ones stay in the record.
        Seen e = spi_->Named("login").back();
        EXPECT_TRUE(e.onVendorThread);
        EXPECT_EQ(e.requestId, requestId);
        EXPECT_TRUE(e.isLast);
        // The record is expected for the failed login as well, beside its error.
        EXPECT_TRUE(e.hasRecord);
        EXPECT_EQ(e.errorId, c.failureId);
        EXPECT_EQ(e.errorMsg, c.failureMsg != nullptr ? c.failureMsg : "");
        EXPECT_EQ(e.tradingDay, c.tradingDay);
        EXPECT_STREQ(api_->GetTradingDay(), c.tradingDay);
        if (c.broker != nullptr) {
            EXPECT_EQ(e.brokerId, c.broker);
            EXPECT_EQ(e.userId, c.user);
        } else {
            // The default names are left open; they just must not be empty.
            EXPECT_FALSE(e.brokerId.empty());
            EXPECT_FALSE(e.userId.empty());
        }
    }

    ASSERT_EQ(Logout("8888", "trader01", 1), 0);
    // Set after the first logout was sent and perhaps before it was answered. The first answer
    // must still report 0, so the outcome belongs to the moment of the request.
    simfront_set_logout_failure(12, "登出失败");
    ASSERT_EQ(Logout("8888", "trader01", 2), 0);
    ASSERT_TRUE(spi_->WaitFor("logout", 2));
    std::vector<Seen> logouts = spi_->Named("logout");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(logouts[i].onVendorThread);
        EXPECT_EQ(logouts[i].requestId, static_cast<int>(i) + 1);
        EXPECT_TRUE(logouts[i].isLast);
        EXPECT_EQ(logouts[i].brokerId, "8888");
        EXPECT_EQ(logouts[i].userId, "trader01");
    }
    EXPECT_EQ(logouts[0].errorId, 0);
    EXPECT_EQ(logouts[1].errorId, 12);
    EXPECT_EQ(logouts[1].errorMsg, "登出失败");
}

// The operations of the vendor's table that the library leaves alone still behave like the vendor's.
TEST_F(SimFront, OperationsTheLibraryNeverCalls) {
    Create();
    // Drops the entries made by Create, so that index 0 below is the name server call.
    simfront_clear_requests();
    char nameServer[] = "tcp://127.0.0.1:41300";
    api_->RegisterNameServer(nameServer);
    CThostFtdcFensUserInfoField fens{};
    std::snprintf(fens.BrokerID, sizeof fens.BrokerID, "%s", "4040");
    std::snprintf(fens.UserID, sizeof fens.UserID, "%s", "user7");
    api_->RegisterFensUserInfo(&fens);
    CThostFtdcQryMulticastInstrumentField query{};
    std::snprintf(query.InstrumentID, sizeof query.InstrumentID, "%s", "rb2410");
    ASSERT_EQ(api_->ReqQryMulticastInstrument(&query, 17), 0);
    // A null query is refused with -1 and gets no answer, but it is logged like the others, as the
    // fourth entry.
    EXPECT_EQ(api_->ReqQryMulticastInstrument(nullptr, 18), -1);
    ASSERT_TRUE(spi_->WaitFor("multicast", 1));
    // Waits until the queue is empty, so that an unwanted answer to the refused query would be
    // counted below.
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    std::vector<Seen> answers = spi_->Named("multicast");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].onVendorThread);
    EXPECT_FALSE(answers[0].hasRecord);
    EXPECT_EQ(answers[0].errorId, 0);
    EXPECT_EQ(answers[0].requestId, 17);
    EXPECT_TRUE(answers[0].isLast);

    // Join returns only once another thread has released the object.
    std::future<int> joined = std::async(std::launch::async, [api = api_] { return api->Join(); });
    // No result within 100 ms shows that Join is blocking, and it gives the other thread time to
    // enter Join before the release, an order the log below expects. The lambda holds its own copy
    // of the pointer because Release clears api_.
    EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout);
    Release();
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(joined.get(), 0);

    std::vector<SimRequest> log = RequestLog();
    const int kinds[] = {SIM_REQ_REGISTER_NAME_SERVER,
                         SIM_REQ_REGISTER_FENS_USER_INFO,
                         SIM_REQ_QRY_MULTICAST_INSTRUMENT,
                         SIM_REQ_QRY_MULTICAST_INSTRUMENT,
                         SIM_REQ_JOIN,
                         SIM_REQ_RELEASE};
    ASSERT_EQ(log.size(), sizeof kinds / sizeof kinds[0]);
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].kind, kinds[i]) << i;
    EXPECT_STREQ(log[0].text, "tcp://127.0.0.1:41300");
    EXPECT_STREQ(log[1].brokerId, "4040");
    EXPECT_STREQ(log[1].userId, "user7");
    EXPECT_EQ(log[2].requestId, 17);
    EXPECT_STREQ(log[2].instruments[0], "rb2410");
    EXPECT_EQ(log[2].result, 0);
    EXPECT_EQ(log[3].result, -1);
}

TEST_F(SimFront, TradingDayDefaultsToToday) {
    Create(false);
    std::time_t now = std::time(nullptr);
    char today[16];
    // The day is the local date as eight digits, for example 20240105 for 5 January 2024.
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
    EXPECT_STREQ(api_->GetTradingDay(), today);
    // Takes effect on an object that already exists, without a login.
    simfront_set_trading_day("20240105");
    EXPECT_STREQ(api_->GetTradingDay(), "20240105");
    EXPECT_STRNE(CThostFtdcMdApi::GetApiVersion(), "");
}

TEST_F(SimFront, OneAnswerPerInstrumentWithLastOnTheLast) {
    Create();
    const std::vector<std::string> ids = {"rb2410", "IF2406", "m2409"};
    // The first round answers with success, the second with error 42 in every answer.
    for (int failure : {0, 42}) {
        simfront_set_subscribe_failure(failure, failure != 0 ? "订阅失败" : nullptr);
        // Counts through the four kinds, so their constants must be consecutive.
        for (int kind = SIM_REQ_SUBSCRIBE; kind <= SIM_REQ_UNSUBSCRIBE_FOR_QUOTE; ++kind) {
            SCOPED_TRACE(std::string(kSubEvent[kind]) + " failure " + std::to_string(failure));
            ASSERT_EQ(Subscribe(kind, ids), 0);
            ASSERT_EQ(simfront_wait_idle(5000), 1);
            std::vector<Seen> answers = spi_->Named(kSubEvent[kind]);
            // Each kind has its own tag, so the answers of the kinds before it do not add to this
            // count.
            ASSERT_EQ(answers.size(), ids.size());
            for (size_t i = 0; i < ids.size(); ++i) {
                EXPECT_TRUE(answers[i].onVendorThread);
                EXPECT_TRUE(answers[i].hasRecord);
                EXPECT_EQ(answers[i].instrument, ids[i]);
                // With three instruments only index 2 is the last one, as 2 + 1 == 3.
                EXPECT_EQ(answers[i].isLast, i + 1 == ids.size());
                EXPECT_EQ(answers[i].errorId, failure);
                EXPECT_EQ(answers[i].errorMsg, failure != 0 ? "订阅失败" : "");
            }
        }
        // Released before its handler is replaced. Without a new handler the second round would
        // find six answers per kind and not three. The object made after the last round is left to
        // TearDown.
        Release();
        spi_ = std::make_unique<RecordingSpi>();  // a fresh handler for the next round
        Create();
    }
}

// A configured result stands for a request that was not sent: the caller gets the number, the log
// keeps it, and no event follows.
TEST_F(SimFront, ConfiguredResultsAreReturnedAndNotAnswered) {
    Create();
    struct Case {
        int kind;
        int result;
        std::function<int()> call;
    } cases[] = {
        {SIM_REQ_LOGIN, -2, [&] { return Login(5); }},
        {SIM_REQ_LOGOUT, -3, [&] { return Logout("1", "2", 6); }},
        {SIM_REQ_SUBSCRIBE, -4, [&] { return Subscribe(SIM_REQ_SUBSCRIBE, {"rb2410"}); }},
        {SIM_REQ_UNSUBSCRIBE, 7, [&] { return Subscribe(SIM_REQ_UNSUBSCRIBE, {"rb2410"}); }},
        {SIM_REQ_SUBSCRIBE_FOR_QUOTE, -1, [&] { return Subscribe(SIM_REQ_SUBSCRIBE_FOR_QUOTE, {"rb2410"}); }},
        {SIM_REQ_UNSUBSCRIBE_FOR_QUOTE, -2,
         [&] { return Subscribe(SIM_REQ_UNSUBSCRIBE_FOR_QUOTE, {"rb2410"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        simfront_clear_requests();
        simfront_set_request_result(c.kind, c.result);
        // The number comes back unchanged, positive ones such as 7 included.
        EXPECT_EQ(c.call(), c.result);
        // Back to 0, so that a single kind is affected at a time and the requests at the end of
        // the test succeed.
        simfront_set_request_result(c.kind, 0);
        std::vector<SimRequest> log = RequestLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].kind, c.kind);
        EXPECT_EQ(log[0].result, c.result);
    }
    // The absence of answers means something only once the queue has run empty.
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    EXPECT_EQ(spi_->Events().size(), 1u);  // the connection only

    // An empty subscription is refused, and back at 0 the requests are answered again.
    EXPECT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {}), -1);
    EXPECT_EQ(Login(9), 0);
    EXPECT_TRUE(spi_->WaitFor("login", 1));
}

// Runs the same table of pushes twice: without an object, where each returns 0, and with one,
// where each must return 1 and leave exactly one new event.
TEST_F(SimFront, PushFunctionsReturnAfterTheEventRan) {
    CThostFtdcDepthMarketDataField depth{};
    std::snprintf(depth.InstrumentID, sizeof depth.InstrumentID, "%s", "rb2410");
    // A price the check can recognise, which shows that the whole record arrives and not just the
    // name.
    depth.LastPrice = 3512;
    CThostFtdcForQuoteRspField forQuote{};
    std::snprintf(forQuote.InstrumentID, sizeof forQuote.InstrumentID, "%s", "IF2406");
    struct Case {
        const char* event;
        std::function<int()> push;
        std::function<void(const Seen&)> check;
    } cases[] = {
        {"depth", [&] { return simfront_push_depth(&depth); },
         [](const Seen& e) {
             EXPECT_EQ(e.instrument, "rb2410");
             EXPECT_EQ(e.depth.LastPrice, 3512);
         }},
        {"forquote", [&] { return simfront_push_for_quote(&forQuote); },
         [](const Seen& e) { EXPECT_EQ(e.instrument, "IF2406"); }},
        {"disconnected", [] { return simfront_raise_disconnect(4097); },
         [](const Seen& e) { EXPECT_EQ(e.value, 4097); }},
        {"heartbeat", [] { return simfront_raise_heartbeat_warning(30); },
         [](const Seen& e) { EXPECT_EQ(e.value, 30); }},
        {"error", [] { return simfront_raise_rsp_error(3, "错误的请求", 11, 1); },
         [](const Seen& e) {
             EXPECT_EQ(e.errorId, 3);
             EXPECT_EQ(e.errorMsg, "错误的请求");
             EXPECT_EQ(e.requestId, 11);
             EXPECT_TRUE(e.isLast);
         }},
        {"error", [] { return simfront_raise_rsp_error(-1, "x", 12, 0); },
         [](const Seen& e) {
             EXPECT_EQ(e.errorId, -1);  // NULL record
             EXPECT_FALSE(e.isLast);
         }},
        {"sub", [] { return simfront_push_sub_answer(SIM_REQ_SUBSCRIBE, "rb2410", 0, "", 0, 1); },
         [](const Seen& e) {
             EXPECT_TRUE(e.hasRecord);
             EXPECT_EQ(e.instrument, "rb2410");
             EXPECT_EQ(e.errorId, 0);
         }},
        {"unsub", [] { return simfront_push_sub_answer(SIM_REQ_UNSUBSCRIBE, nullptr, 5, "无此合约", 0, 1); },
         [](const Seen& e) {
             EXPECT_FALSE(e.hasRecord);
             EXPECT_EQ(e.errorId, 5);
             EXPECT_EQ(e.errorMsg, "无此合约");
         }},
        {"subquote",
         [] { return simfront_push_sub_answer(SIM_REQ_SUBSCRIBE_FOR_QUOTE, "a", -1, nullptr, 2, 0); },
         [](const Seen& e) {
             EXPECT_TRUE(e.hasRecord);
             EXPECT_EQ(e.errorId, -1);
             EXPECT_EQ(e.requestId, 2);
             EXPECT_FALSE(e.isLast);
         }},
        {"unsubquote",
         [] { return simfront_push_sub_answer(SIM_REQ_UNSUBSCRIBE_FOR_QUOTE, "b", 0, "", 0, 1); },
         [](const Seen& e) { EXPECT_EQ(e.instrument, "b"); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.push(), 0) << c.event << ": no object yet";
    Create();
    // Each event is slow, so only a push that waits sees it recorded on return.
    spi_->SetHook([](const Seen&) { std::this_thread::sleep_for(5ms); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Events of the earlier cases stay in the record, so each case is measured against the
        // count before its push.
        size_t before = spi_->Events().size();
        ASSERT_EQ(c.push(), 1);
        std::vector<Seen> events = spi_->Events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().name, c.event);
        EXPECT_TRUE(events.back().onVendorThread);
        c.check(events.back());
    }
    // Accepts the four subscription kinds; for a login it returns 0 and delivers nothing.
    EXPECT_EQ(simfront_push_sub_answer(SIM_REQ_LOGIN, "rb2410", 0, "", 0, 1), 0);
}

TEST_F(SimFront, PushesTargetTheNewestStartedObject) {
    Create();
    RecordingSpi second;
    CThostFtdcMdApi* newer = CThostFtdcMdApi::CreateFtdcMdApi("flow2/", false, false);
    newer->RegisterSpi(&second);
    // An object counts as live from its creation, before Init.
    EXPECT_EQ(simfront_live_api_count(), 2);
    ASSERT_EQ(simfront_raise_heartbeat_warning(1), 1);  // the newer one is not started yet
    newer->Init();
    ASSERT_EQ(simfront_raise_heartbeat_warning(2), 1);
    // Once the newer object has gone, the older one is the target again: it gets heartbeats 1 and
    // 3, the newer one just 2.
    newer->Release();
    ASSERT_EQ(simfront_raise_heartbeat_warning(3), 1);
    std::vector<Seen> first = spi_->Named("heartbeat");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].value, 1);
    EXPECT_EQ(first[1].value, 3);
    std::vector<Seen> newerEvents = second.Named("heartbeat");
    ASSERT_EQ(newerEvents.size(), 1u);
    EXPECT_EQ(newerEvents[0].value, 2);
    EXPECT_EQ(simfront_live_api_count(), 1);
}

TEST_F(SimFront, ReleaseFromAnotherThreadWaitsForTheRunningEvent) {
    Create();
    // The first flag tells the test that the handler is inside the event, the second that the
    // event has run to its end.
    std::atomic<bool> inEvent{false}, eventEnded{false};
    spi_->SetHook([&](const Seen& e) {
        // The hook runs for the other events too, so it has to pick out the heartbeat.
        if (e.name != "heartbeat") return;
        inEvent = true;
        std::this_thread::sleep_for(50ms);
        eventEnded = true;
    });
    // Pushed from a second thread because the call returns only after the event; from here the
    // release would come too late to meet a running event.
    std::thread pusher([] { simfront_raise_heartbeat_warning(1); });
    while (!inEvent) std::this_thread::sleep_for(1ms);
    // Events queued behind the running one never arrive.
    ASSERT_EQ(Login(1), 0);
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"rb2410", "IF2406"}), 0);
    Release();
    // Read straight after Release, which shows that it waited for the 50 ms of the hook.
    EXPECT_TRUE(eventEnded);
    pusher.join();
    EXPECT_EQ(simfront_live_api_count(), 0);
    // No event may be added after the release, neither by a new push, which returns 0, nor by an
    // answer that was still queued.
    size_t count = spi_->Events().size();
    EXPECT_EQ(simfront_raise_heartbeat_warning(2), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(spi_->Events().size(), count);
    EXPECT_TRUE(spi_->Named("login").empty());
    EXPECT_TRUE(spi_->Named("sub").empty());
    EXPECT_EQ(RequestLog().back().kind, SIM_REQ_RELEASE);
}

TEST_F(SimFront, ReleaseInsideItsOwnEvent) {
    Create();
    // A separate copy, since the hook has to release the object while api_ still belongs to the
    // fixture. The hooks capture it by reference and use whichever object it holds.
    CThostFtdcMdApi* api = api_;
    // 0 means that the hook did not get past the release. The count is stored plus one, so no live
    // objects gives 1.
    std::atomic<int> afterRelease{0};
    spi_->SetHook([&](const Seen& e) {
        if (e.name == "disconnected") {
            // Runs on the front's own thread, so this release cannot wait for the running event as
            // one from another thread does; it would be waiting for itself.
            api->Release();  // as the library's disconnect handler does
            // The event may go on after the release; nothing of the object is touched.
            afterRelease = simfront_live_api_count() + 1;
        }
    });
    ASSERT_EQ(Login(1), 0);
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    ASSERT_EQ(simfront_raise_disconnect(2), 1);
    // The hook has released the object, so TearDown must not do it again.
    api_ = nullptr;
    EXPECT_EQ(afterRelease, 1);
    EXPECT_EQ(simfront_live_api_count(), 0);
    size_t count = spi_->Events().size();
    EXPECT_EQ(simfront_raise_disconnect(3), 0);
    EXPECT_EQ(simfront_wait_idle(1000), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(spi_->Events().size(), count);
    EXPECT_EQ(spi_->Events().back().name, "disconnected");

    // A released object's pending answers are dropped as well.
    Create();
    // Points the copy at the second object before a hook can use it.
    api = api_;
    spi_->SetHook([&](const Seen& e) {
        if (e.name == "sub" && e.instrument == "a1") api->Release();
    });
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"a1", "a2", "a3"}), 0);
    // The release happens on the front's thread, so the test polls for it, for at most 200 times 5
    // ms, about one second.
    for (int i = 0; i < 200 && simfront_live_api_count() != 0; ++i) std::this_thread::sleep_for(5ms);
    api_ = nullptr;
    EXPECT_EQ(simfront_live_api_count(), 0);
    std::this_thread::sleep_for(20ms);
    std::vector<Seen> subs = spi_->Named("sub");
    // Three answers were due and the object was released inside the first, so a2 and a3 must not
    // arrive.
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].instrument, "a1");
}

TEST_F(SimFront, PushesFromManyThreadsWhileTheMarketRuns) {
    Create();
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"rb2410"}), 0);
    simfront_start_market(500, 60);
    CThostFtdcDepthMarketDataField depth{};
    // A name that was not subscribed, so pushed updates can be told from the generated ones of
    // rb2410.
    std::snprintf(depth.InstrumentID, sizeof depth.InstrumentID, "%s", "pushed");
    std::vector<std::thread> threads;
    std::atomic<int> delivered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) delivered += simfront_push_depth(&depth);
            // Each thread adds 50 depth pushes and one heartbeat, so four threads make 4 * 51 =
            // 204 deliveries.
            delivered += simfront_raise_heartbeat_warning(1);
        });
    }
    for (std::thread& t : threads) t.join();
    // Stopped before the wait, as a running market would keep adding to the queue.
    simfront_stop_market();
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    EXPECT_EQ(delivered, 204);
    size_t pushed = 0;
    for (const Seen& e : spi_->Named("depth")) pushed += e.instrument == "pushed";
    EXPECT_EQ(pushed, 200u);
    EXPECT_EQ(spi_->Named("heartbeat").size(), 4u);
}

// Market time in milliseconds since midnight: "09:00:01" with 500 ms gives 32401 * 1000 + 500 =
// 32401500. The date is not part of it, so differences hold within one day.
long long MarketMs(const CThostFtdcDepthMarketDataField& d) {
    int h = 0, m = 0, s = 0;
    EXPECT_EQ(std::sscanf(d.UpdateTime, "%d:%d:%d", &h, &m, &s), 3) << d.UpdateTime;
    return ((h * 60LL + m) * 60 + s) * 1000 + d.UpdateMillisec;
}

// Without any call of the control interface, a logged-in client that subscribed gets a market at two updates
// a second of market time; it stops at the logout and when a program takes control of the market.
TEST_F(SimFront, AutomaticMarketReachesALoggedInSubscriberUntilControlled) {
    simfront_set_auto_market(1);
    Create();
    // The subscription is remembered, though: cu2503 is one of the three instruments expected once
    // the client has logged in.
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"cu2503"}), 0);  // not logged in yet: no market
    ASSERT_EQ(Login(1), 0);
    ASSERT_TRUE(spi_->WaitFor("login", 1));
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"rb2505", "IF2506"}), 0);
    ASSERT_TRUE(spi_->WaitFor("depth", 12));
    std::vector<Seen> events = spi_->Events();
    // The size of the list stands for "no depth yet", as no event can have that index.
    size_t lastAnswer = 0, firstDepth = events.size();
    std::map<std::string, std::vector<long long>> times;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == "sub") lastAnswer = i;
        if (events[i].name != "depth") continue;
        if (firstDepth == events.size()) firstDepth = i;
        times[events[i].instrument].push_back(MarketMs(events[i].depth));
    }
    EXPECT_LT(lastAnswer, firstDepth) << "the market follows the subscription answers";
    EXPECT_EQ(times.size(), 3u) << "every subscribed instrument";
    for (const auto& instrument : times) {
        SCOPED_TRACE(instrument.first);
        for (size_t k = 0; k < instrument.second.size(); ++k) {
            // Each instrument starts at 09:00:00.000, which is 32400000 ms, and moves by 500 ms,
            // so its fourth update (k = 3) is at 32401500.
            EXPECT_EQ(instrument.second[k], 9 * 3600 * 1000LL + 500 * static_cast<long long>(k));
        }
    }

    ASSERT_EQ(Logout("9999", "simuser", 2), 0);
    ASSERT_TRUE(spi_->WaitFor("logout", 1));
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    size_t atLogout = spi_->Named("depth").size();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    // One round is one update for each of the three subscribed instruments.
    EXPECT_LE(spi_->Named("depth").size(), atLogout + 3) << "at most the round under way at the logout";

    ASSERT_EQ(Login(3), 0);
    ASSERT_TRUE(spi_->WaitFor("login", 2));
    // Up to three updates may still belong to the round cut off by the logout, so six more prove
    // that at least three came after the new login.
    ASSERT_TRUE(spi_->WaitFor("depth", atLogout + 6)) << "logged in again, the market goes on";
    simfront_stop_market();  // explicit control: the automatic market is off from now on
    // A new subscription while logged in would be a reason for the automatic market to run, so
    // this shows that it stays off.
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"ag2506"}), 0);
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    size_t stopped = spi_->Named("depth").size();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    EXPECT_EQ(spi_->Named("depth").size(), stopped);
}

TEST_F(SimFront, GeneratedMarketIsPlausible) {
    simfront_set_trading_day("20240318");
    Create();
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"rb2410", "IF2406", "xyz1", "cu2405"}), 0);
    // Taken back before the market starts, so an update for cu2405 would fail the lookup in the
    // expected instruments.
    ASSERT_EQ(Subscribe(SIM_REQ_UNSUBSCRIBE, {"cu2405"}), 0);
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE_FOR_QUOTE, {"m2409"}), 0);  // for-quote only: no market
    // Lets the front work through the subscriptions before the first update is generated.
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    const double kRate = 200, kSpeedUp = 60;
    // 1000 / 200 = 5 ms of real time per update, times 60 gives 300 ms of market time.
    const long long kStepMs = static_cast<long long>(1000 / kRate * kSpeedUp);  // market time per update
    simfront_start_market(kRate, kSpeedUp);
    // About 30 updates for each of the three instruments that have a market.
    ASSERT_TRUE(spi_->WaitFor("depth", 90));
    simfront_stop_market();
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    std::vector<Seen> depths = spi_->Named("depth");
    // Compared after the stop and the wait, when no update can be on its way: each generated
    // update was delivered once.
    EXPECT_EQ(simfront_generated_count(), static_cast<long long>(depths.size()));

    struct Range {
        double low, high;
        const char* exchange;
    };
    // The unknown product xyz1 gets a wide price range, and its null exchange means that any
    // non-empty one will do.
    const std::map<std::string, Range> expected = {
        {"rb2410", {3000, 4000, "SHFE"}}, {"IF2406", {3400, 4400, "CFFEX"}}, {"xyz1", {500, 10000, nullptr}}};
    std::map<std::string, std::vector<CThostFtdcDepthMarketDataField>> byInstrument;
    for (const Seen& e : depths) {
        ASSERT_TRUE(e.onVendorThread);
        ASSERT_EQ(expected.count(e.instrument), 1u) << "not subscribed: " << e.instrument;
        byInstrument[e.instrument].push_back(e.depth);
    }
    ASSERT_EQ(byInstrument.size(), 3u);
    for (const auto& item : byInstrument) {
        SCOPED_TRACE(item.first);
        const Range& range = expected.at(item.first);
        const std::vector<CThostFtdcDepthMarketDataField>& updates = item.second;
        EXPECT_EQ(MarketMs(updates.front()), 9 * 3600 * 1000LL);  // the market opens at 09:00:00
        // Starting values that the first update replaces, both the high and the low.
        double high = 0, low = 1e18;
        for (size_t i = 0; i < updates.size(); ++i) {
            const CThostFtdcDepthMarketDataField& d = updates[i];
            SCOPED_TRACE(i);
            EXPECT_STREQ(d.InstrumentID, item.first.c_str());
            EXPECT_STREQ(d.ExchangeInstID, item.first.c_str());
            EXPECT_STREQ(d.TradingDay, "20240318");
            EXPECT_STREQ(d.ActionDay, "20240318");
            if (range.exchange != nullptr) {
                EXPECT_STREQ(d.ExchangeID, range.exchange);
            }
            EXPECT_NE(d.ExchangeID[0], '\0');
            EXPECT_GE(d.LastPrice, range.low);
            EXPECT_LE(d.LastPrice, range.high);
            EXPECT_GT(d.Volume, 0);
            EXPECT_GT(d.Turnover, 0);
            EXPECT_GT(d.OpenInterest, 0);
            EXPECT_LT(d.LowerLimitPrice, d.LowestPrice);
            EXPECT_LE(d.LowestPrice, d.LastPrice);
            EXPECT_LE(d.LastPrice, d.HighestPrice);
            EXPECT_LT(d.HighestPrice, d.UpperLimitPrice);
            // The opening price stays that of the first update all day.
            EXPECT_EQ(d.OpenPrice, updates[0].LastPrice);
            EXPECT_GT(d.PreSettlementPrice, d.LowerLimitPrice);
            EXPECT_LT(d.PreSettlementPrice, d.UpperLimitPrice);
            EXPECT_GT(d.PreClosePrice, 0);
            // The update's own price goes in before the comparison, since its high and low already
            // include it.
            high = std::max(high, d.LastPrice);
            low = std::min(low, d.LastPrice);
            EXPECT_EQ(d.HighestPrice, high);
            EXPECT_EQ(d.LowestPrice, low);
            // An average over the day's trades cannot lie outside the prices seen so far.
            EXPECT_GE(d.AveragePrice, low);
            EXPECT_LE(d.AveragePrice, high);
            const double bids[] = {d.BidPrice1, d.BidPrice2, d.BidPrice3, d.BidPrice4, d.BidPrice5};
            const double asks[] = {d.AskPrice1, d.AskPrice2, d.AskPrice3, d.AskPrice4, d.AskPrice5};
            const int volumes[] = {d.BidVolume1, d.BidVolume2, d.BidVolume3, d.BidVolume4, d.BidVolume5,
                                   d.AskVolume1, d.AskVolume2, d.AskVolume3, d.AskVolume4, d.AskVolume5};
            // The last price lies between the best bid and the best ask, and may equal either.
            EXPECT_LE(d.BidPrice1, d.LastPrice);
            EXPECT_GE(d.AskPrice1, d.LastPrice);
            for (int level = 0; level < 5; ++level) {
                EXPECT_LT(bids[level], asks[level]);
                if (level > 0) {
                    // Deeper levels move away from the market: bids fall and asks rise from one
                    // level to the next.
                    EXPECT_LT(bids[level], bids[level - 1]);
                    EXPECT_GT(asks[level], asks[level - 1]);
                }
            }
            for (int v : volumes) EXPECT_GT(v, 0);
            if (i > 0) {
                const CThostFtdcDepthMarketDataField& prev = updates[i - 1];
                // Volume and turnover are running totals of the day, so they may stand still but
                // not fall.
                EXPECT_GE(d.Volume, prev.Volume);
                EXPECT_GE(d.Turnover, prev.Turnover);
                // Each update moves the market clock on by whole steps of the speed-up.
                long long delta = MarketMs(d) - MarketMs(prev);
                EXPECT_GT(delta, 0);
                // Steps may be skipped when the generator runs late: 300 or 600 ms pass, 450 ms
                // does not.
                EXPECT_EQ(delta % kStepMs, 0) << delta;
            }
        }
    }
    // Stopped: nothing more arrives.
    size_t count = spi_->Events().size();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(spi_->Events().size(), count);
}

TEST_F(SimFront, GeneratorFollowsTheNewestStartedObject) {
    Create();
    ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"rb2410"}), 0);
    simfront_start_market(500, 60);
    ASSERT_TRUE(spi_->WaitFor("depth", 5));

    // A reconnect: a newer object with its own subscriptions takes the market over.
    RecordingSpi newerSpi;
    CThostFtdcMdApi* newer = CThostFtdcMdApi::CreateFtdcMdApi("flow2/", false, false);
    newer->RegisterSpi(&newerSpi);
    char id[] = "IF2406";
    char* ids[] = {id};
    // Subscribed before Init, so the new object has its own instrument by the time it takes over.
    ASSERT_EQ(newer->SubscribeMarketData(ids, 1), 0);
    newer->Init();
    ASSERT_TRUE(newerSpi.WaitFor("depth", 5));
    // Read after five updates of the newer object, when the older one has already lost the market.
    // Five more for the newer object must leave this number as it is.
    size_t olderCount = spi_->Named("depth").size();
    ASSERT_TRUE(newerSpi.WaitFor("depth", 10));
    EXPECT_EQ(simfront_wait_idle(5000), 1);
    EXPECT_EQ(spi_->Named("depth").size(), olderCount);
    for (const Seen& e : newerSpi.Named("depth")) EXPECT_EQ(e.instrument, "IF2406");

    // Released while the market runs: the older object gets the market back, its volume going on.
    newer->Release();
    ASSERT_TRUE(spi_->WaitFor("depth", olderCount + 5));
    std::vector<Seen> depths = spi_->Named("depth");
    // rb2410 is the only instrument here, so neighbours can be compared directly, also across the
    // gap in which the newer object had the market.
    for (size_t i = 1; i < depths.size(); ++i)
        EXPECT_GE(depths[i].depth.Volume, depths[i - 1].depth.Volume) << i;
    Release();
    EXPECT_EQ(simfront_live_api_count(), 0);
    // The market was not stopped, yet with no live object the generator must not count any further
    // updates.
    long long generated = simfront_generated_count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(simfront_generated_count(), generated);
}

TEST_F(SimFront, GeneratedMarketIsDeterministic) {
    // Two runs from a fresh start give the same first prices.
    std::vector<double> runs[2];
    for (auto& prices : runs) {
        // Takes the generator back to its starting state; without it the second run could go on
        // from the prices of the first.
        simfront_reset();
        Create();
        ASSERT_EQ(Subscribe(SIM_REQ_SUBSCRIBE, {"rb2410"}), 0);
        simfront_start_market(400, 10);
        ASSERT_TRUE(spi_->WaitFor("depth", 10));
        simfront_stop_market();
        ASSERT_EQ(simfront_wait_idle(5000), 1);
        for (const Seen& e : spi_->Named("depth")) prices.push_back(e.depth.LastPrice);
        // More than ten updates may have arrived before the stop, so both runs are cut to the same
        // length.
        prices.resize(10);
        // Released at the end of each run, so that the next reset finds no live object and the
        // handler can be replaced.
        Release();
        spi_ = std::make_unique<RecordingSpi>();
    }
    // Compares the doubles exactly, since equal runs must give equal prices to the last bit.
    EXPECT_EQ(runs[0], runs[1]);
}

// ---- The library as a client of the front ----

// A session through every operation of the library leaves the operations it has no use for alone.
TEST_F(FeedTest, LibraryNeverCallsJoinNameServerFensOrMulticastQuery) {
    // Both stores write files here, so the session takes in the storing of ticks and bars as well.
    ASSERT_EQ(object->SetStorageModes(StorageBinary, StorageBinary), 1);
    ASSERT_TRUE(ConnectAndLogin(PayloadRecord));
    char instrument[] = "rb2410";
    char* ids[] = {instrument};
    EXPECT_EQ(object->SubscribeMarketData(ids, 1), 0);
    EXPECT_EQ(object->SubscribeForQuoteRsp(ids, 1), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_SUB_MARKET_DATA, 1));
    // Day, time, price and volume are filled in so that the update can pass through the stores as
    // an ordinary one.
    CThostFtdcDepthMarketDataField depth{};
    std::snprintf(depth.InstrumentID, sizeof depth.InstrumentID, "%s", "rb2410");
    std::snprintf(depth.TradingDay, sizeof depth.TradingDay, "%s", "20240105");
    std::snprintf(depth.ActionDay, sizeof depth.ActionDay, "%s", "20240105");
    std::snprintf(depth.UpdateTime, sizeof depth.UpdateTime, "%s", "09:00:01");
    depth.LastPrice = 3512;
    depth.Volume = 10;
    ASSERT_EQ(simfront_push_depth(&depth), 1);
    CThostFtdcForQuoteRspField forQuote{};
    std::snprintf(forQuote.InstrumentID, sizeof forQuote.InstrumentID, "%s", "rb2410");
    ASSERT_EQ(simfront_push_for_quote(&forQuote), 1);
    ASSERT_EQ(simfront_raise_heartbeat_warning(3), 1);
    ASSERT_EQ(simfront_raise_rsp_error(5, "error", 0, 1), 1);
    EXPECT_NE(object->GetTradingDay(), nullptr);
    EXPECT_NE(object->GetApiVersion(), nullptr);
    EXPECT_EQ(object->UnSubscribeForQuoteRsp(ids, 1), 0);
    EXPECT_EQ(object->UnSubscribeMarketData(ids, 1), 0);
    EXPECT_EQ(object->Logout(), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGOUT, 1));
    // The session goes on after the logout with a reconnection and then a disconnection, so that
    // the requests made on those paths are in the log too.
    object->Reconnect(nullptr);
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    simfront_raise_disconnect(0x1001);
    ASSERT_EQ(simfront_wait_idle(5000), 1);
    // Comes before the log is read, so that requests made during this clean-up are checked as
    // well.
    ResetProcessState();

    // Without a lower bound the loop below would also pass on an empty log.
    ASSERT_GT(simfront_request_count(), 8);
    for (const SimRequest& request : RequestLog()) {
        // Relies on the numbering of the constants: the operations the library has no use for
        // start at SIM_REQ_JOIN, and those it does use must stay below.
        EXPECT_LT(request.kind, SIM_REQ_JOIN) << "the library called an operation of kind " << request.kind;
    }
}

}  // namespace
