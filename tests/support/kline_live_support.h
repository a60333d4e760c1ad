// Helpers for the tests of live K-lines and K-line files: a fresh storage root per test, a client callback
// that records every call (taking over the K-line copies), depth records and file access.
#ifndef TESSALY_TESTS_KLINE_LIVE_SUPPORT_H
#define TESSALY_TESTS_KLINE_LIVE_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kline_test_files.h"
#include "ctp_md_api.h"
#include "kline_manager.h"
#include "store_settings.h"
#include "tessaly_ctp.h"

namespace kline_live {

using kline_test::LocalTime;
using kline_test::MakeKline;
using kline_test::ReadFileBytes;
using kline_test::ReadKlineRecords;
using kline_test::WriteFileBytes;

// One recorded call. kline stays zeroed unless the call was an S5, M1 or M5 report that carried a
// pointer.
struct Event {
    int32_t code = 0;
    int32_t flag = 0;
    std::string text;   // the log text, or the instrument of a K-line report
    KlineData kline{};  // the copy handed with a K-line report
};

// The static inside an inline function is one list for the whole program, whichever sources
// include this header. No lock guards it, so a test must not read it while another thread reports.
inline std::vector<Event>& Events() {
    static std::vector<Event> events;
    return events;
}

// Turns a call into an Event. A K-line report passes a heap copy that now belongs to the callback,
// so its contents are taken first and the copy is freed here; value2 of other codes is not looked
// at.
inline void TESSALY_STDCALL RecordingCallback(int32_t code, int32_t flag, TessalyValue value1,
                                              TessalyValue value2) {
    Event event;
    event.code = code;
    event.flag = flag;
    // Any nonzero value1 is read as zero-terminated text, whatever the code.
    if (value1 != 0) event.text = reinterpret_cast<const char*>(value1);
    if (code == MSG_KLINE_S5 || code == MSG_KLINE_M1 || code == MSG_KLINE_M5) {
        KlineData* copy = reinterpret_cast<KlineData*>(value2);
        if (copy != nullptr) {
            event.kline = *copy;
            delete copy;  // what ReleaseRecord does
        }
    }
    Events().push_back(event);
}

// Leaves out log texts only, so a call with an unexpected code turns up here too and changes the
// count a test checks.
inline std::vector<Event> KlineEvents() {
    std::vector<Event> result;
    for (const Event& e : Events()) {
        if (e.code != MSG_LOG_TEXT) result.push_back(e);
    }
    return result;
}

inline std::vector<std::string> LogTexts() {
    std::vector<std::string> result;
    for (const Event& e : Events()) {
        if (e.code == MSG_LOG_TEXT) result.push_back(e.text);
    }
    return result;
}

// A depth update, built by chained setters: Depth().Time("09:00:07").Price(3510).Volume(130).
struct Depth {
    std::string instrument = "rb2505";
    std::string tradingDay = "20250103";
    std::string updateTime = "09:00:07";
    int millisec = 0;
    double lastPrice = 3500.0;
    int volume = 100;
    double turnover = 1000.0;
    double openInterest = 5000.0;

    Depth& Instrument(const std::string& v) {
        instrument = v;
        return *this;
    }
    Depth& Day(const std::string& v) {
        tradingDay = v;
        return *this;
    }
    // Sets both parts of the time: a later call without ms puts the milliseconds back to 0.
    Depth& Time(const std::string& v, int ms = 0) {
        updateTime = v;
        millisec = ms;
        return *this;
    }
    Depth& Price(double v) {
        lastPrice = v;
        return *this;
    }
    Depth& Volume(int v) {
        volume = v;
        return *this;
    }
    Depth& Turnover(double v) {
        turnover = v;
        return *this;
    }
    Depth& OpenInterest(double v) {
        openInterest = v;
        return *this;
    }
};

// Fields that Depth does not have stay zero. Each copy stops one byte short of its field, so a
// text that is too long is cut but still ends in the zero left by memset.
inline CThostFtdcDepthMarketDataField MakeDepth(const Depth& d) {
    CThostFtdcDepthMarketDataField md;
    std::memset(&md, 0, sizeof(md));
    std::strncpy(md.InstrumentID, d.instrument.c_str(), sizeof(md.InstrumentID) - 1);
    std::strncpy(md.TradingDay, d.tradingDay.c_str(), sizeof(md.TradingDay) - 1);
    std::strncpy(md.UpdateTime, d.updateTime.c_str(), sizeof(md.UpdateTime) - 1);
    md.UpdateMillisec = d.millisec;
    md.LastPrice = d.lastPrice;
    md.Volume = d.volume;
    md.Turnover = d.turnover;
    md.OpenInterest = d.openInterest;
    return md;
}

// Compares bytes, which is stricter than comparing values: 0.0 and -0.0 differ, and any padding
// counts too.
inline bool SameKline(const KlineData& a, const KlineData& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Each test gets its own storage root, the recording callback and K-line storage mode 1; the process
// settings come back afterwards.
class KlineEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock's fine count keeps the folders of runs in other checkouts at the same moment apart.
        static std::atomic<int> counter{0};
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("tessaly_kline_live_") + info->test_suite_name() + "_" + info->name() +
                           "_" + std::to_string(counter++) + "_" +
                           std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        for (char& c : name) {
            // Names of parameterized tests contain slashes, such as Suite/0, which would otherwise
            // split the name into nested folders.
            if (c == '/') c = '_';
        }
        root_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        // Saved before SetRoot overwrites it, and as a whole buffer, so TearDown restores the
        // bytes after the terminator as well.
        std::memcpy(savedTickDir_, g_tickDir, sizeof(g_tickDir));
        SetRoot(root_.string());
        savedCallback_ = g_clientCallback.load();
        savedMode_ = g_klineStorageMode.load();
        g_clientCallback.store(&RecordingCallback);
        g_klineStorageMode.store(StorageCallbackOnly);
        // The list outlives a single test, so it is emptied at both ends.
        Events().clear();
    }

    void TearDown() override {
        g_clientCallback.store(savedCallback_);
        g_klineStorageMode.store(savedMode_);
        std::memcpy(g_tickDir, savedTickDir_, sizeof(g_tickDir));
        Events().clear();
        // A folder that cannot be removed is ignored, as cleaning up should not fail a test that
        // passed.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void SetRoot(const std::string& text) {
        // Strictly less leaves room for the terminating zero. A text that does not fit fails the
        // test and leaves g_tickDir as it was; the assertion returns from this method only, not
        // from its caller.
        ASSERT_LT(text.size(), sizeof(g_tickDir));
        std::memset(g_tickDir, 0, sizeof(g_tickDir));
        std::memcpy(g_tickDir, text.data(), text.size());
    }

    // Passes one update straight to the manager, with no connection in between. The record is a
    // local, so its address holds for this call only.
    void Feed(const Depth& d) {
        CThostFtdcDepthMarketDataField md = MakeDepth(d);
        manager.UpdateRealtimeKlines(&md);
    }

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path KlinePath(const std::string& modeDir, const std::string& key,
                                    const std::string& fileName) const {
        return root_ / modeDir / key / fileName;
    }

    // Every entry below the root, as paths relative to it.
    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
            // generic_string writes forward slashes on every platform, so expected lists can be
            // plain literals. Folders are listed as entries of their own: a file a/b gives "a" and
            // "a/b".
            entries.push_back(std::filesystem::relative(entry.path(), root_).generic_string());
        }
        // Directory iteration has no fixed order; sorting makes the result comparable.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Built with the fixture, before SetUp sets the root and the callback, and destroyed after
    // TearDown has put the settings back. gtest makes a new fixture for each test, so no K-line
    // state carries over.
    KlineManager manager;

  private:
    std::filesystem::path root_;
    char savedTickDir_[sizeof(g_tickDir)] = {};
    ClientCallback savedCallback_ = nullptr;
    int32_t savedMode_ = 0;
};

}  // namespace kline_live

#endif  // TESSALY_TESTS_KLINE_LIVE_SUPPORT_H
