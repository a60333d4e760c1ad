#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custom_md_spi.h"
#include "feed_fixture.h"
#include "platform.h"
#include "process_state.h"

namespace fs = std::filesystem;

namespace {

// Writable arrays, because the subscription call is given a char** and a string literal does not
// convert to char*.
char kRb[] = "rb2505";
char* kOneInstrument[] = {kRb};

// Builds an update for a fixed day and time. The whole struct is zeroed first, padding included,
// so unset fields have known values and a later memcmp compares defined bytes. The 1500
// milliseconds lie deliberately outside 0 to 999, so a converted record shows whether the value
// was limited. The instrument must fit its field, since strcpy checks no length.
CThostFtdcDepthMarketDataField Depth(const char* instrument, double lastPrice) {
    CThostFtdcDepthMarketDataField depth;
    std::memset(&depth, 0, sizeof depth);
    std::strcpy(depth.InstrumentID, instrument);
    std::strcpy(depth.TradingDay, "20250103");
    std::strcpy(depth.UpdateTime, "09:30:15");
    depth.LastPrice = lastPrice;
    depth.UpdateMillisec = 1500;
    depth.Volume = 10;
    return depth;
}

// A client that ends an object from inside its callback when a chosen code arrives. The callback runs on
// the vendor thread while the test reads and sets these.
std::atomic<int32_t> g_deleteOnCode{0};
std::atomic<TessalyClass*> g_objectToDelete{nullptr};
// Records the call before deleting, so the event is on record whatever the deletion sets off. The
// exchange takes the pointer out in one step: if the deletion leads to another callback with the
// same code, that one finds null and the object is not deleted twice.
void TESSALY_STDCALL DeletingCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code != g_deleteOnCode.load()) return;
    TessalyClass* target = g_objectToDelete.exchange(nullptr);
    if (target != nullptr) DeleteMdClass(target);
}

// A client that looks at the data folder when the disconnection is reported: the size of each watched file
// at that moment, -1 for a missing one.
std::vector<std::string> g_watchedFiles;
std::vector<long long> g_sizesAtDisconnect;
// Measures inside the callback, because sizes read after the event could not tell whether the
// files were written before or after the report. The error_code form of file_size keeps a missing
// file from throwing out of a callback.
void TESSALY_STDCALL WatchingCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    recorder::Callback(code, flag, value1, value2);
    if (code != MSG_FRONT_DISCONNECTED) return;
    for (const std::string& file : g_watchedFiles) {
        std::error_code error;
        const uintmax_t size = fs::file_size(file, error);
        g_sizesAtDisconnect.push_back(error ? -1 : static_cast<long long>(size));
    }
}

int g_boxCount = 0;
// Stands in for the real message box, so no dialog blocks the run, and answers as if OK had been
// pressed.
int CountBox(const char*, const char*, unsigned) {
    ++g_boxCount;
    return platform::kIdOk;
}

}  // namespace

TEST_F(FeedTest, VendorEventsRunOnTheVendorThreadInsideTheHandlerMutex) {
    // Switched on before connecting so that the connection and login events are checked as well,
    // not just the warning raised by hand.
    recorder::SetCheckHandlerMutex(true);
    ASSERT_TRUE(ConnectAndLogin());
    ASSERT_TRUE(simfront_raise_heartbeat_warning(42));
    recorder::SetCheckHandlerMutex(false);
    std::vector<RecordedCall> calls = recorder::Calls();
    // Without a minimum count the loop below would pass on an empty list.
    ASSERT_GE(calls.size(), 3u);
    for (const RecordedCall& call : calls) {
        EXPECT_TRUE(call.onVendorThread) << call.code;
        EXPECT_TRUE(call.handlerMutexHeld) << call.code;
    }
    RecordedCall warning = recorder::CallsWithCode(MSG_HEART_BEAT_WARNING).at(0);
    EXPECT_EQ(warning.flag, 1);
    EXPECT_EQ(warning.value1, 0);
    EXPECT_EQ(warning.value2, 42);
}

TEST_F(FeedTest, RspErrorReportsTextThenError) {
    ASSERT_TRUE(ConnectAndLogin());
    recorder::Reset();
    // ErrorID 0 gives a text message only, while a nonzero one gives the text and then the error.
    // The three calls here therefore produce 1 + 2 + 0 = 3 recorded entries.
    ASSERT_TRUE(simfront_raise_rsp_error(0, "just a note", 7, 1));
    ASSERT_TRUE(simfront_raise_rsp_error(3, "bad request", 8, 0));
    ASSERT_TRUE(simfront_raise_rsp_error(-1, nullptr, 9, 1));  // no record: nothing
    std::vector<RecordedCall> calls = recorder::Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, MSG_LOG_TEXT);
    EXPECT_EQ(calls[0].text, "just a note");
    EXPECT_EQ(calls[1].code, MSG_LOG_TEXT);
    EXPECT_EQ(calls[1].text, "bad request");
    EXPECT_EQ(calls[2].code, MSG_RSP_ERROR);
    EXPECT_EQ(calls[2].text, "bad request");
    // The error number arrives in value2 and the last-answer mark in flag. The request number was
    // 8, so a mix-up of the two would show.
    EXPECT_EQ(calls[2].value2, 3);
    EXPECT_EQ(calls[2].flag, 0);
}

TEST_F(FeedTest, SubscriptionAnswerWithoutInstrumentRecordSendsNothing) {
    ASSERT_TRUE(ConnectAndLogin());
    recorder::Reset();
    // Walks the request kinds by value, so the enumerators from subscribe to unsubscribe-for-quote
    // must stay consecutive. Each kind is tried with an error record and without one; neither may
    // reach the client when no instrument is given.
    for (int kind = SIM_REQ_SUBSCRIBE; kind <= SIM_REQ_UNSUBSCRIBE_FOR_QUOTE; ++kind) {
        ASSERT_TRUE(simfront_push_sub_answer(kind, nullptr, 5, "failed", 1, 1));
        ASSERT_TRUE(simfront_push_sub_answer(kind, nullptr, -1, nullptr, 1, 1));
    }
    EXPECT_TRUE(recorder::Calls().empty());
    // With a record, an answer whose ErrorID is 0 is a success and a failure reaches the client.
    ASSERT_TRUE(simfront_push_sub_answer(SIM_REQ_SUBSCRIBE_FOR_QUOTE, "rb2505", 6, "quote refused", 2, 1));
    ASSERT_TRUE(
        simfront_push_sub_answer(SIM_REQ_UNSUBSCRIBE_FOR_QUOTE, "rb2505", 6, "unquote refused", 2, 1));
    std::vector<RecordedCall> calls = recorder::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, MSG_RSP_SUB_FOR_QUOTE_RSP);
    EXPECT_EQ(calls[0].text, "quote refused");
    EXPECT_EQ(calls[1].code, MSG_RSP_UNSUB_MARKET_DATA);
    EXPECT_EQ(calls[1].text, "unquote refused");
    // 6 is the error number; the request number was 2.
    EXPECT_EQ(calls[1].value2, 6);
}

TEST_F(FeedTest, FailedLoginClearsTheFlagAndHandsOverTheError) {
    // The failure has to be set up before Connect, since the login answer follows from the
    // connection. The test takes the steps one by one because the fixture's helper expects a login
    // that succeeds.
    simfront_set_login_failure(13, "wrong password");
    recorder::Reset();
    ASSERT_TRUE(Succeeded(Initialize()));
    g_loggedIn.store(true);  // as if an earlier login had succeeded
    ASSERT_EQ(object->Connect(nullptr), 0);
    ASSERT_TRUE(WaitFor(MSG_RSP_USER_LOGIN, 1));
    RecordedCall answer = recorder::CallsWithCode(MSG_RSP_USER_LOGIN)[0];
    EXPECT_EQ(answer.value1, 0);
    CThostFtdcRspInfoField info;
    ASSERT_EQ(answer.data.size(), sizeof info);
    std::memcpy(&info, answer.data.data(), sizeof info);
    EXPECT_EQ(info.ErrorID, 13);
    EXPECT_STREQ(info.ErrorMsg, "wrong password");
    // Set to true above, so false here proves that the failed answer cleared it rather than left
    // it alone. The front flag stays set: a refused login does not end the connection.
    EXPECT_FALSE(g_loggedIn.load());
    EXPECT_TRUE(g_frontConnected.load());
}

TEST_F(FeedTest, ForQuoteNoticeCarriesTheInstrument) {
    ASSERT_TRUE(ConnectAndLogin());
    recorder::Reset();
    CThostFtdcForQuoteRspField notice;
    std::memset(&notice, 0, sizeof notice);
    std::strcpy(notice.InstrumentID, "IF2506");
    ASSERT_TRUE(simfront_push_for_quote(&notice));
    std::vector<RecordedCall> calls = recorder::CallsWithCode(MSG_RTN_FOR_QUOTE_RSP);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "IF2506");
    EXPECT_EQ(calls[0].flag, 1);
}

TEST_F(FeedTest, DisconnectFlushesReportsAndReleases) {
    ASSERT_TRUE(ConnectAndLogin());
    recorder::Reset();
    ASSERT_TRUE(simfront_raise_disconnect(0x2003));
    std::vector<RecordedCall> calls = recorder::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, MSG_FRONT_DISCONNECTED);
    EXPECT_EQ(calls[0].value2, 0x2003);
    EXPECT_EQ(calls[1].code, MSG_LOG_TEXT);
    EXPECT_EQ(calls[1].text, "ZEDRA消息：与服务器的连接已断开！");
    // The disconnection releases the API object as well as clearing the flags. The client's own
    // object outlives it, and its getters must cope with the missing API: null for the trading day
    // and a fixed text for the version.
    EXPECT_EQ(g_mdApi.load(), nullptr);
    EXPECT_EQ(simfront_live_api_count(), 0);
    EXPECT_FALSE(g_apiCreated.load() || g_frontConnected.load() || g_loggedIn.load());
    EXPECT_EQ(object->GetTradingDay(), nullptr);
    EXPECT_STREQ(object->GetApiVersion(), "未知");
    EXPECT_FALSE(simfront_raise_heartbeat_warning(1));  // no API object, no further event
}

// The tick cache and the open bars are on disk by the time the client hears of the disconnection.
TEST_F(FeedTest, DisconnectWritesTicksAndOpenBarsBeforeReporting) {
    ASSERT_TRUE(ConnectAndLogin());
    ASSERT_TRUE(g_mdSpi.load()->SetCallback(WatchingCallback, PayloadRecord));
    object->SetStorageModes(StorageBinary, StorageCallbackOnly);  // bars reach the disk only by the flush
    object->SetCacheFlushInterval(-1);                            // ticks only by the flush
    g_watchedFiles = {dir / "data/TickBinary/rb2505/rb2505_20250103.tick",
                      dir / "data/KLineBinary/min1/rb2505.min1"};
    g_sizesAtDisconnect.clear();
    CThostFtdcDepthMarketDataField depth = Depth("rb2505", 3500);
    ASSERT_TRUE(simfront_push_depth(&depth));
    depth = Depth("rb2505", 3501);
    std::strcpy(depth.UpdateTime, "09:30:16");  // still in the bars the first update opened
    ASSERT_TRUE(simfront_push_depth(&depth));
    EXPECT_FALSE(fs::exists(g_watchedFiles[0]));
    EXPECT_FALSE(fs::exists(g_watchedFiles[1]));
    ASSERT_TRUE(simfront_raise_disconnect(1));
    // Both cached ticks after the file header, and the one open minute bar.
    EXPECT_EQ(g_sizesAtDisconnect, (std::vector<long long>{170 + 2 * 102, 64}));
    TickData* ticks = nullptr;
    ASSERT_EQ(object->ReadTickData("rb2505", "20250103", 0, &ticks), 2);
    EXPECT_EQ(static_cast<double>(ticks[0].lp), 3500);  // copied out of the packed record
    EXPECT_EQ(static_cast<double>(ticks[1].lp), 3501);
    object->ReleaseArray(ticks);
}

// Ending an object from inside the callback of a vendor event: the handler running the event on that very
// thread must survive it, and goes once the event has returned, writing what it caches.
TEST_F(FeedTest, DeleteMdClassFromInsideACallback) {
    struct Case {
        int32_t code;
        bool loggedIn;  // still logged in when the callback runs: a logout request and the wait
    } cases[] = {
        {MSG_FRONT_DISCONNECTED, false}, {MSG_HEART_BEAT_WARNING, true}, {MSG_RSP_USER_LOGOUT, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ResetProcessState();
        simfront_reset();
        fs::remove_all(dir / "data");
        ASSERT_TRUE(ConnectAndLogin());
        ASSERT_TRUE(g_mdSpi.load()->SetCallback(DeletingCallback, PayloadRecord));
        object->SetStorageModes(StorageBinary, StorageOff);
        object->SetCacheFlushInterval(-1);
        CThostFtdcDepthMarketDataField depth = Depth("rb2505", 3500);
        ASSERT_TRUE(simfront_push_depth(&depth));
        g_deleteOnCode.store(c.code);
        g_objectToDelete.store(CreateMdClass());
        recorder::Reset();
        auto start = std::chrono::steady_clock::now();
        if (c.code == MSG_FRONT_DISCONNECTED) {
            ASSERT_TRUE(simfront_raise_disconnect(0x1001));
        } else if (c.code == MSG_HEART_BEAT_WARNING) {
            ASSERT_TRUE(simfront_raise_heartbeat_warning(5));
        } else {
            ASSERT_EQ(object->Logout(), 0);
            // The closing message comes after the callback; the front does not wait for an event whose API
            // object was released in it, the handler's writing out is waited for instead.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline &&
                   (recorder::Messages().empty() ||
                    recorder::Messages().back() != "ZEDRA消息：已退出服务器登录！")) {
                platform::SleepMilliseconds(5);
            }
            CustomMdSpi::WaitForRetiredHandlers();
        }
        EXPECT_EQ(g_objectToDelete.load(), nullptr);
        if (c.loggedIn) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
            std::vector<SimRequest> logouts = Requests(SIM_REQ_LOGOUT);
            ASSERT_EQ(logouts.size(), 1u);
            EXPECT_EQ(logouts[0].requestId, 0);
        }
        // The event ran to its end: its closing message came after the callback.
        std::vector<std::string> messages = recorder::Messages();
        if (c.code != MSG_HEART_BEAT_WARNING) {
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), c.code == MSG_FRONT_DISCONNECTED ? "ZEDRA消息：与服务器的连接已断开！"
                                                                        : "ZEDRA消息：已退出服务器登录！");
        }
        EXPECT_EQ(g_mdApi.load(), nullptr);
        EXPECT_FALSE(g_apiCreated.load() || g_frontConnected.load() || g_loggedIn.load());
        EXPECT_EQ(simfront_live_api_count(), 0);
        EXPECT_EQ(g_mdSpi.load(), nullptr);
        EXPECT_TRUE(fs::exists(dir / "data/TickBinary/rb2505/rb2505_20250103.tick"));
    }
    g_deleteOnCode.store(0);
}

// DeleteMdClass inside a callback of a depth update, with ticks cached for an hour and no Initialize
// afterwards: once the update's event has returned every delivered tick is in its file and the open bars
// are written.
TEST_F(FeedTest, DeleteMdClassInsideAnUpdateLeavesNothingUnwritten) {
    for (int32_t code : {MSG_RTN_DEPTH_MARKET_DATA, MSG_TICK_DATA, MSG_KLINE_S5}) {
        SCOPED_TRACE(code);
        ResetProcessState();
        simfront_reset();
        fs::remove_all(dir / "data");
        ASSERT_TRUE(ConnectAndLogin());
        ASSERT_TRUE(g_mdSpi.load()->SetCallback(DeletingCallback, PayloadRecord));
        g_clientCallback.store(DeletingCallback);  // the tick store's and the K-lines' copies
        object->SetStorageModes(StorageBinary, StorageBinary);
        object->SetCacheFlushInterval(3600);
        ASSERT_TRUE(PushRbSeconds(19));
        g_deleteOnCode.store(code);
        g_objectToDelete.store(CreateMdClass());
        CThostFtdcDepthMarketDataField last = RbDepth("09:30:20", 3520);  // also ends a 5-second bar
        FinishWithin(20000, "the update that ends its object", [&] { simfront_push_depth(&last); });
        g_deleteOnCode.store(0);
        ASSERT_EQ(g_objectToDelete.load(), nullptr);

        TickData* ticks = nullptr;
        ASSERT_EQ(object->ReadTickData("rb2505", "20250103", 0, &ticks), 20);
        EXPECT_EQ(static_cast<double>(ticks[19].lp), 3520);
        object->ReleaseArray(ticks);
        // The open minute bar and the 5-second bar the last update opened.
        EXPECT_EQ(fs::file_size(dir / "data/KLineBinary/min1/rb2505.min1"), 64u);
        EXPECT_EQ(fs::file_size(dir / "data/KLineBinary/sec5/rb2505_.sec5"), 64u);
    }
}

TEST_F(FeedTest, NullCallbackIsRefusedAndChangesNothing) {
    g_boxCount = 0;
    platform::SetMessageBoxHandler(CountBox);
    CustomMdSpi spi;
    // Starts from XML, which is neither the rejected JSON nor the fallback, so the checks below
    // can tell an untouched format from a changed one.
    ASSERT_TRUE(spi.SetCallback(recorder::Callback, PayloadXML));
    EXPECT_FALSE(spi.SetCallback(nullptr, PayloadJSON));
    EXPECT_EQ(g_boxCount, 1);
    EXPECT_EQ(spi.callback, &recorder::Callback);
    EXPECT_EQ(spi.payloadFormat, PayloadXML);
    // An unknown format is treated differently from a null callback: the call succeeds and the
    // format falls back to records.
    for (int format : {0, 6, -1}) {
        ASSERT_TRUE(spi.SetCallback(recorder::Callback, format));
        EXPECT_EQ(spi.payloadFormat, PayloadRecord) << format;
    }
}

TEST_F(FeedTest, DepthPayloadForms) {
    struct Case {
        int format;
        int delivered;
    } cases[] = {{PayloadRecord, PayloadRecord},
                 {0, PayloadRecord},
                 {7, PayloadRecord},
                 {PayloadText, PayloadText},
                 {PayloadVendorRecord, PayloadVendorRecord}};
    for (const Case& c : cases) {
        ResetProcessState();
        simfront_reset();
        // The recorder reads 0 and 7 as records, as the handler delivers them.
        ASSERT_TRUE(ConnectAndLogin(c.format)) << c.format;
        recorder::Reset(c.format);
        EXPECT_EQ(g_mdSpi.load()->payloadFormat, c.delivered);
        CThostFtdcDepthMarketDataField depth = Depth("rb2505", 3512.5);
        ASSERT_TRUE(simfront_push_depth(&depth));
        std::vector<RecordedCall> updates = recorder::CallsWithCode(MSG_RTN_DEPTH_MARKET_DATA);
        ASSERT_EQ(updates.size(), 1u) << c.format;
        EXPECT_EQ(updates[0].text, "rb2505");
        EXPECT_EQ(updates[0].flag, 1);
        if (c.delivered == PayloadRecord) {
            MarketDataRecord record;
            ASSERT_EQ(updates[0].data.size(), sizeof record);
            std::memcpy(&record, updates[0].data.data(), sizeof record);
            EXPECT_EQ(double{record.LastPrice}, 3512.5);
            EXPECT_EQ(int32_t{record.UpdateMillisec}, 999);
        } else if (c.delivered == PayloadVendorRecord) {
            CThostFtdcDepthMarketDataField copy;
            ASSERT_EQ(updates[0].data.size(), sizeof copy);
            std::memcpy(&copy, updates[0].data.data(), sizeof copy);
            EXPECT_EQ(std::memcmp(&copy, &depth, sizeof copy), 0);
        } else {
            std::string text(updates[0].data.begin(), updates[0].data.end());
            EXPECT_EQ(text, DepthDataToText(&depth));
        }
    }
}

TEST_F(FeedTest, StorageModesAreReadForEveryUpdate) {
    ASSERT_TRUE(ConnectAndLogin());
    ASSERT_EQ(object->SubscribeMarketData(kOneInstrument, 1), 0);
    object->SetStorageModes(StorageCallbackOnly, StorageOff);
    recorder::Reset();
    CThostFtdcDepthMarketDataField depth = Depth("rb2505", 3500);
    ASSERT_TRUE(simfront_push_depth(&depth));
    object->SetStorageModes(StorageOff, StorageOff);
    // The same update is sent again under the new mode. Both reach the client as depth data, but
    // the tick count stays at one, which shows that the mode is not fixed at login or
    // subscription.
    ASSERT_TRUE(simfront_push_depth(&depth));
    EXPECT_EQ(recorder::CallsWithCode(MSG_RTN_DEPTH_MARKET_DATA).size(), 2u);
    EXPECT_EQ(recorder::CallsWithCode(MSG_TICK_DATA).size(), 1u);  // only the first update made a tick

    // No ticks, but live K-lines built and stored.
    object->SetStorageModes(StorageOff, StorageBinary);
    recorder::Reset();
    ASSERT_TRUE(simfront_push_depth(&depth));
    CThostFtdcDepthMarketDataField later = Depth("rb2505", 3510);
    // Moves from minute 09:30 to 09:31, which completes the first bar. That is why the bar file
    // exists here without a disconnection, unlike bars that are still open.
    std::strcpy(later.UpdateTime, "09:31:20");
    ASSERT_TRUE(simfront_push_depth(&later));
    EXPECT_TRUE(recorder::CallsWithCode(MSG_TICK_DATA).empty());
    EXPECT_EQ(recorder::CallsWithCode(MSG_KLINE_M1).size(), 2u);  // the minute row and the day row
    EXPECT_TRUE(fs::exists(dir / "data/KLineBinary/min1/rb2505.min1"));
}
