// The live road of the tick store: client copies, the cache, its flush interval and flushAll.
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store_settings.h"
#include "tick_data_storage.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;
using tick_test::DepthFields;
using tick_test::MakeDepth;
using tick_test::ReadFileBytes;
using tick_test::RecordedLogTexts;

namespace {

// The helpers look at both places a tick can be: the cache entry in memory, under the key
// instrument, underscore, day, and the binary file on disk. A test can so tell a tick that was
// written from one that is still waiting.
class TickCacheTest : public tick_test::TickStoreTest {
  protected:
    // Sends one tick along the same entry point the market data uses. The depth struct dies when
    // this function returns, so whatever is cached must be a copy.
    void Feed(TickDataStorage& storage, const std::string& instrument, const std::string& day = "20250103",
              int volume = 0) {
        DepthFields fields;
        fields.instrument = instrument;
        fields.tradingDay = day;
        fields.volume = volume;
        CThostFtdcDepthMarketDataField depth = MakeDepth(fields);
        storage.processDepthMarketData(&depth);
    }
    // Records in a binary tick file, by its size; -1 when there is no file.
    long Records(const std::string& path) const {
        if (!fs::exists(path)) return -1;
        return static_cast<long>((fs::file_size(path) - 170) / 102);
    }
    // Gives 0 both for a key that is absent and for an entry that was emptied by a write. It uses
    // find because operator[] would add the key and does not work on a const map.
    size_t Cached(const TickDataStorage& storage, const std::string& key) const {
        auto found = storage.tickCache.find(key);
        return found == storage.tickCache.end() ? 0 : found->second.ticks.size();
    }
    // Keeps the order in which the reports were made, which the tests on key order depend on.
    std::vector<std::string> LogsContaining(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& text : RecordedLogTexts()) {
            if (text.find(part) != std::string::npos) found.push_back(text);
        }
        return found;
    }
};

// In this mode a tick goes to the callback and nowhere else, so no entry appears and the closing
// flush has no key to build a path for. The root stays empty.
TEST_F(TickCacheTest, CallbackOnlyHandsCopiesAndCachesNothing) {
    g_tickStorageMode.store(StorageCallbackOnly);
    TickDataStorage storage;
    for (int volume : {100, 130, 170}) Feed(storage, "rb2505", "20250103", volume);
    std::vector<tick_test::CallbackEvent> events = tick_test::RecordedEvents();
    ASSERT_EQ(events.size(), 3u);
    std::vector<uint32_t> volumes;
    for (const tick_test::CallbackEvent& event : events) {
        EXPECT_EQ(event.code, MSG_TICK_DATA);
        EXPECT_EQ(event.flag, 0);
        EXPECT_EQ(event.text, "rb2505");
        // The unary plus yields a temporary value, so push_back does not bind a reference to the
        // field itself, which would not compile for a packed struct.
        volumes.push_back(+event.tick.v);
    }
    // The fed volumes are running totals, and each copy carries the step from the one before: 130
    // - 100 = 30 and 170 - 130 = 40. The first has no predecessor and gets 0.
    EXPECT_EQ(volumes, (std::vector<uint32_t>{0, 30, 40}));
    EXPECT_TRUE(storage.tickCache.empty());
    storage.flushAll();
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(TickCacheTest, WithoutCallbackReportsGoToDebugOutput) {
    UseCallback(false);
#if !defined(_WIN32)
    // The POSIX build writes the debugger output to standard error; Windows hands it to the debugger.
    testing::internal::CaptureStderr();
#endif
    {
        TickDataStorage storage;
        Feed(storage, "rb2505");
        storage.logMessage(nullptr);
        storage.processDepthMarketData(nullptr);
    }
#if !defined(_WIN32)
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "API消息: 写入二进制数据：1条，文件：" + BinaryPath("rb2505", "20250103") +
                          "\nAPI消息: 错误：无效的行情数据指针\n");
#endif
    EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), 1);
    EXPECT_TRUE(tick_test::RecordedEvents().empty());
}

// Each tick is written by the same call that brings it, so the file grows by one record at a time
// and the entry is empty again after every call.
TEST_F(TickCacheTest, IntervalZeroWritesEachTick) {
    TickDataStorage storage;
    for (int i = 1; i <= 3; ++i) {
        Feed(storage, "rb2505");
        EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), i);
        EXPECT_EQ(Cached(storage, "rb2505_20250103"), 0u);
    }
    // The reports of the three writes are cleared first, so the empty list shows that flushAll
    // found nothing left to write and did not repeat a record.
    tick_test::ClearRecordedEvents();
    storage.flushAll();
    EXPECT_TRUE(RecordedLogTexts().empty());
    EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), 3);
    // The closing passes build the text file paths of every key seen, which leaves their directories.
    EXPECT_TRUE(fs::is_directory(root / "TickXML" / "rb2505"));
    EXPECT_TRUE(fs::is_empty(root / "TickXML" / "rb2505"));
    EXPECT_TRUE(fs::is_directory(root / "TickJSON" / "rb2505"));
    EXPECT_TRUE(fs::is_empty(root / "TickJSON" / "rb2505"));
}

// The age of a batch counts from its first tick, and entries that are due are written before the
// arriving tick is cached. At 6 s the three ticks from 0, 2 and 4 s are written, and the new one
// starts the next batch.
TEST_F(TickCacheTest, IntervalFiveTimeline) {
    g_cacheFlushInterval.store(5);
    struct Case {
        const char* name;
        int lastOffset;              // seconds after the first tick
        const char* lastInstrument;  // the tick that arrives then
        long expectedRecords;        // records of rb2505 once it arrived (-1: no file)
        size_t expectedCached;       // rb2505 ticks still cached
    } cases[] = {
        {"same key after 6 s", 6, "rb2505", 3, 1},
        {"another instrument after 6 s", 6, "IF2506", 3, 0},
        {"exactly 5 s", 5, "rb2505", 3, 1},
        {"4.x s is not due", 4, "rb2505", -1, 4},
    };
    for (const Case& c : cases) {
        tick_test::SetFakeTime(1735867800);
        // Every case starts without a file, because a record left by the previous case would spoil
        // the -1 expected before the last tick.
        fs::remove_all(root / "TickBinary");
        TickDataStorage storage;
        for (int offset : {0, 2, 4}) {
            tick_test::SetFakeTime(1735867800 + offset);
            Feed(storage, "rb2505");
        }
        EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), -1) << c.name;
        tick_test::SetFakeTime(1735867800 + c.lastOffset);
        Feed(storage, c.lastInstrument);
        EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), c.expectedRecords) << c.name;
        EXPECT_EQ(Cached(storage, "rb2505_20250103"), c.expectedCached) << c.name;
        // The flush time moves only with a write, so the case that is not due has nothing to
        // compare.
        if (c.expectedRecords > 0) {
            EXPECT_EQ(storage.tickCache.at("rb2505_20250103").lastFlushTime, tick_test::FakeNow()) << c.name;
        }
        storage.tickCache.clear();  // keep the destructor out of the next case
    }

    // The new batch that started at 6 s is due at 11 s, not before.
    tick_test::SetFakeTime(1735867800);
    fs::remove_all(root / "TickBinary");
    TickDataStorage storage;
    // At 6 s the first tick is written, which makes 1 record. The tick at 10 s finds a batch that
    // is 4 s old and waits with it, so at 11 s two more are written and the total is 3.
    for (int offset : {0, 6, 10}) {
        tick_test::SetFakeTime(1735867800 + offset);
        Feed(storage, "rb2505");
    }
    EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), 1);
    tick_test::SetFakeTime(1735867800 + 11);
    Feed(storage, "rb2505");
    EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), 3);
}

// Entries come due at different times; each tick writes exactly those that are due, in key order, and an
// entry that was written or failed is judged by its own time again.
TEST_F(TickCacheTest, DueEntriesOfManyKeysAreWrittenInKeyOrder) {
    g_cacheFlushInterval.store(5);
    const int64_t start = 1735867800;
    TickDataStorage storage;
    struct Step {
        int offset;
        const char* instrument;
        std::vector<std::string> written;  // instruments whose file got records at this tick, in order
    } steps[] = {
        {0, "rb2505", {}},
        {1, "IF2506", {}},
        {2, "ag2506", {}},
        {2, "rb2505", {}},
        {4, "zn2506", {}},
        {6, "cu2506", {"IF2506", "rb2505"}},  // due since 5 and 6 s; ag2506 only at 7 s
        {6, "rb2505", {}},                    // a new batch of rb2505, due at 11 s
        {7, "cu2506", {"ag2506"}},
        {9, "IF2506", {"zn2506"}},
        {11, "zn2506", {"cu2506", "rb2505"}},
    };
    for (const Step& step : steps) {
        tick_test::ClearRecordedEvents();
        tick_test::SetFakeTime(start + step.offset);
        Feed(storage, step.instrument);
        std::vector<std::string> written;
        for (const std::string& text : LogsContaining("写入二进制数据")) {
            // The file name starts after the last separator, which depends on the platform. Taking
            // 6 characters works because each instrument in the steps has exactly that length.
            const size_t slash = text.rfind('/') != std::string::npos ? text.rfind('/') : text.rfind('\\');
            written.push_back(text.substr(slash + 1, 6));
        }
        EXPECT_EQ(written, step.written) << "tick at " << step.offset << " s";
    }

    // A failed write keeps its entry due: it is tried at every tick until it succeeds.
    const std::string blocked = BinaryPath("IF2506", "20250103");
    fs::remove(blocked);
    fs::create_directories(blocked);  // a directory where the file should be
    // The IF2506 tick cached at 9 s has been due since 14 s, so this tick runs into the blocked
    // path for the first time. Other entries that are due are dealt with by the same call.
    tick_test::SetFakeTime(start + 20);
    Feed(storage, "ag2506");
    tick_test::ClearRecordedEvents();
    // The clock has not moved since the last attempt, so a second failure shows that a failed
    // entry is not put off for another interval.
    Feed(storage, "ag2506");
    EXPECT_EQ(LogsContaining("刷新缓存失败").size(), 1u);
    fs::remove(blocked);
    tick_test::ClearRecordedEvents();
    Feed(storage, "ag2506");
    EXPECT_EQ(LogsContaining("写入二进制数据"),
              std::vector<std::string>{"写入二进制数据：1条，文件：" + blocked});
    EXPECT_EQ(Cached(storage, "IF2506_20250103"), 0u);
}

// A negative interval switches off writing by age: hours pass between the rounds and not even the
// directory appears. The day is part of the key, so the same instrument on another day gets its
// own entry and file.
TEST_F(TickCacheTest, NegativeIntervalWaitsForFlushAllInKeyOrder) {
    g_cacheFlushInterval.store(-1);
    TickDataStorage storage;
    for (int i = 0; i < 3; ++i) {
        Feed(storage, "rb2505");
        Feed(storage, "IF2506");
        tick_test::AdvanceFakeTime(3600);
    }
    Feed(storage, "rb2505", "20250106");
    EXPECT_FALSE(fs::exists(root / "TickBinary"));
    storage.flushAll();
    EXPECT_EQ(LogsContaining("写入二进制数据"),
              (std::vector<std::string>{"写入二进制数据：3条，文件：" + BinaryPath("IF2506", "20250103"),
                                        "写入二进制数据：3条，文件：" + BinaryPath("rb2505", "20250103"),
                                        "写入二进制数据：1条，文件：" + BinaryPath("rb2505", "20250106")}));
    // Entries stay, emptied, after their write.
    EXPECT_EQ(storage.tickCache.size(), 3u);
    for (const auto& item : storage.tickCache) EXPECT_TRUE(item.second.ticks.empty()) << item.first;

    tick_test::ClearRecordedEvents();
    // The entries are still there but empty, so a second flush makes no report and does not write
    // the 3 records again.
    storage.flushAll();
    EXPECT_TRUE(RecordedLogTexts().empty());
    EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), 3);
}

// An empty day gives the key "rb2505_", for which no path can be built. The ticks must be kept and
// not dropped, and every attempt makes two reports: one where the name is built and one where the
// flush gives up.
TEST_F(TickCacheTest, EmptyTradingDayKeyKeepsItsTicks) {
    TickDataStorage storage;
    Feed(storage, "rb2505", "");
    Feed(storage, "rb2505", "");
    EXPECT_EQ(Cached(storage, "rb2505_"), 2u);
    EXPECT_EQ(LogsContaining("合约代码或交易日不能为空"),
              (std::vector<std::string>{
                  "生成文件名失败：合约代码或交易日不能为空", "刷新缓存失败：合约代码或交易日不能为空",
                  "生成文件名失败：合约代码或交易日不能为空", "刷新缓存失败：合约代码或交易日不能为空"}));
    // The closing flush meets the same refusal and must not discard the ticks either.
    storage.flushAll();
    EXPECT_EQ(Cached(storage, "rb2505_"), 2u);
    storage.tickCache.clear();
}

// Ticks pile up while the file cannot be written, and the first write that works takes them all in
// one batch, in order and without loss.
TEST_F(TickCacheTest, FailedWriteKeepsTicksUntilOneLaterWrite) {
    TickDataStorage storage;
    const std::string path = BinaryPath("rb2505", "20250103");
    fs::create_directories(fs::path(path).parent_path());
    // As long as a real header, so the refusal comes from the identifier and not from a short
    // read.
    tick_test::WriteFileBytes(path, std::string(170, 'x'));  // not a tick file
    for (int i = 0; i < 3; ++i) Feed(storage, "rb2505", "20250103", 100 + i);
    EXPECT_EQ(Cached(storage, "rb2505_20250103"), 3u);
    EXPECT_EQ(LogsContaining("文件标识不匹配").size(), 6u);  // the writer's report and the flush's, each time
    EXPECT_TRUE(HasLog("刷新缓存失败：文件标识不匹配"));

    fs::remove(path);
    tick_test::ClearRecordedEvents();
    // The first write after the obstacle is gone: 3 kept ticks and this one make the 4 in the
    // report.
    Feed(storage, "rb2505", "20250103", 110);
    EXPECT_EQ(LogsContaining("写入二进制数据"),
              std::vector<std::string>{"写入二进制数据：4条，文件：" + path});
    EXPECT_EQ(Records(path), 4);
    TickData* ticks = nullptr;
    // The array is allocated by readTickData and released by the caller with delete[]. The count
    // is asserted because the check below reads index 3.
    ASSERT_EQ(storage.readTickData("rb2505", "20250103", 0, &ticks), 4);
    // The previous total moves on even when a write fails. Otherwise the last tick would be
    // measured against an older total and give more than 110 - 102 = 8.
    EXPECT_EQ(+ticks[3].v, 8u);  // 110 after 102
    delete[] ticks;
}

// Each cached tick remembers the mode that was current when it arrived, and flushAll goes by that.
// The four rb2505 ticks are therefore split over three files: 1 binary, 1 JSON and 2 XML.
TEST_F(TickCacheTest, FlushAllWritesEachTickInTheModeItWasCachedIn) {
    g_cacheFlushInterval.store(-1);
    TickDataStorage storage;
    struct Step {
        int mode;
        const char* instrument;
    } steps[] = {{StorageBinary, "rb2505"},
                 {StorageJSON, "rb2505"},
                 {StorageXML, "rb2505"},
                 {StorageXML, "rb2505"},
                 {StorageJSON, "IF2506"}};
    for (const Step& step : steps) {
        g_tickStorageMode.store(step.mode);
        Feed(storage, step.instrument);
    }
    // Sets a mode that differs from most of the cached ones. If flushAll went by it, IF2506 would
    // get a binary file, which is checked below.
    g_tickStorageMode.store(StorageBinary);
    storage.flushAll();
    EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), 1);
    EXPECT_FALSE(fs::exists(BinaryPath("IF2506", "20250103")));
    EXPECT_TRUE(HasLog("写入XML数据：2条，文件：" + XmlPath("rb2505", "20250103")));
    EXPECT_TRUE(HasLog("写入JSON数据：1条，文件：" + JsonPath("rb2505", "20250103")));
    EXPECT_TRUE(HasLog("写入JSON数据：1条，文件：" + JsonPath("IF2506", "20250103")));
    for (const auto& item : storage.tickCache) EXPECT_TRUE(item.second.ticks.empty()) << item.first;
}

// Unlike flushAll, a write by age uses the mode of the moment for the whole entry. The tick cached
// under StorageXML at 0 s comes due at 5 s, when the mode is binary, and goes into the binary
// file.
TEST_F(TickCacheTest, DueEntriesAreWrittenInTheCurrentMode) {
    g_cacheFlushInterval.store(5);
    TickDataStorage storage;
    g_tickStorageMode.store(StorageXML);
    Feed(storage, "rb2505");
    tick_test::AdvanceFakeTime(5);
    g_tickStorageMode.store(StorageBinary);
    Feed(storage, "rb2505");
    EXPECT_EQ(Records(BinaryPath("rb2505", "20250103")), 1);
    EXPECT_FALSE(fs::exists(XmlPath("rb2505", "20250103")));
}

TEST_F(TickCacheTest, ReadyTicksAndOddKeys) {
    TickDataStorage storage;
    storage.processTickData(nullptr, nullptr, StorageBinary);
    const TickData tick = tick_test::MakeTick(1735867815, 0);
    storage.processTickData(&tick, nullptr, StorageBinary);
    EXPECT_EQ(RecordedLogTexts(), std::vector<std::string>(2, "错误：无效的Tick数据或深度数据"));

    const std::pair<std::string, std::string> ids{"a_b", "20250103"};
    storage.processTickData(&tick, &ids, StorageBinary);
    EXPECT_EQ(Records((root / "TickBinary" / "a_b" / "a_b_20250103.tick").string()), 1);
    EXPECT_TRUE(storage.lastVolumes.empty());
    EXPECT_TRUE(tick_test::RecordedTicks().empty());

    tick_test::ClearRecordedEvents();
    const std::pair<std::string, std::string> other{"rb2505", "20250103"};
    storage.processTickData(&tick, &other, StorageCallbackOnly);
    EXPECT_EQ(RecordedLogTexts(), (std::vector<std::string>{"生成文件名失败：无效的存储模式：1",
                                                            "刷新缓存失败：无效的存储模式：1"}));
    EXPECT_EQ(Cached(storage, "rb2505_20250103"), 1u);

    tick_test::ClearRecordedEvents();
    storage.tickCache["nokey"].ticks.push_back(tick);
    storage.flushCache("nokey", StorageBinary);
    storage.flushCache("absent_20250103", StorageBinary);
    EXPECT_EQ(RecordedLogTexts(), std::vector<std::string>{"无效的缓存键：nokey"});
    EXPECT_EQ(Cached(storage, "nokey"), 1u);
    storage.tickCache.clear();
}

// The names are not checked when a tick is cached, only when its path is built. The ticks
// therefore stay in memory, and nothing may appear on disk at any point, not even a mode
// directory.
TEST_F(TickCacheTest, InstrumentThatWouldLeaveTheRootIsRefused) {
    TickDataStorage storage;
    Feed(storage, "../../evil");
    Feed(storage, "..");
    EXPECT_EQ(Cached(storage, "../../evil_20250103"), 1u);
    EXPECT_EQ(Cached(storage, ".._20250103"), 1u);
    EXPECT_TRUE(HasLog("刷新缓存失败：非法的合约代码或交易日：../../evil"));
    EXPECT_TRUE(HasLog("刷新缓存失败：非法的合约代码或交易日：.."));
    EXPECT_FALSE(fs::exists(root / "TickBinary"));
    storage.flushAll();
    EXPECT_TRUE(fs::is_empty(root));
    // From the TickBinary directory the name "../../evil" climbs once to the root and once more to
    // its parent, so this is where a directory would appear if the name were used as it is.
    EXPECT_FALSE(fs::exists(root.parent_path() / "evil"));
    // The refused ticks are still cached, and clearing them leaves the destructor nothing to try
    // again.
    storage.tickCache.clear();
}

// A recorder runs for days: an entry of a trading day that has ended keeps its key but not the room of its
// batches, once its ticks are written; the entries of the current day keep theirs for the next batch.
TEST_F(TickCacheTest, EntriesOfPastTradingDaysGiveBackTheirRoom) {
    g_cacheFlushInterval.store(-1);
    TickDataStorage storage;
    auto room = [&](const std::string& key) { return storage.tickCache.at(key).ticks.capacity(); };
    for (int i = 0; i < 100; ++i) {
        Feed(storage, "rb2505", "20250103", 100 + i);
        Feed(storage, "IF2506", "20250103", 100 + i);
    }
    Feed(storage, "IF2506", "20250102");  // a late tick of an earlier day moves nothing
    storage.flushAll();
    EXPECT_GE(room("rb2505_20250103"), 100u);
    EXPECT_GE(room("IF2506_20250103"), 100u);
    EXPECT_EQ(room("IF2506_20250102"), 0u);

    // Ticks of the day that ended still arrive after the next day began: written, they go with their room.
    Feed(storage, "IF2506", "20250103", 300);
    Feed(storage, "rb2505", "20250106", 400);
    EXPECT_EQ(room("rb2505_20250103"), 0u);
    EXPECT_EQ(Cached(storage, "IF2506_20250103"), 1u);
    storage.flushAll();
    EXPECT_EQ(room("IF2506_20250103"), 0u);
    EXPECT_GE(room("rb2505_20250106"), 1u);
    EXPECT_EQ(tick_test::TickVolumesInFile(BinaryPath("IF2506", "20250103"), StorageBinary).size(), 101u);
    EXPECT_EQ(storage.tickCache.size(), 4u);
    EXPECT_EQ(storage.tickCache.at("IF2506_20250103").modes.capacity(), 0u);
    storage.tickCache.clear();
}

// The update path remembers where each instrument's entries are; maps changed from outside between two
// updates are looked up again, so every tick still lands in the entry of its key.
TEST_F(TickCacheTest, MapsChangedBetweenUpdatesAreFollowed) {
    g_cacheFlushInterval.store(-1);
    TickDataStorage storage;
    Feed(storage, "rb2505", "20250103", 100);
    Feed(storage, "IF2506", "20250103", 50);
    storage.tickCache.erase("rb2505_20250103");
    Feed(storage, "rb2505", "20250103", 130);
    EXPECT_EQ(Cached(storage, "rb2505_20250103"), 1u);
    storage.tickCache.clear();
    storage.lastVolumes.clear();
    Feed(storage, "IF2506", "20250103", 90);
    Feed(storage, "IF2506", "20250106", 95);
    EXPECT_EQ(Cached(storage, "IF2506_20250103"), 1u);
    EXPECT_EQ(Cached(storage, "IF2506_20250106"), 1u);
    EXPECT_EQ(storage.lastVolumes.at("IF2506"), 95);
    std::vector<uint32_t> volumes;
    for (const TickData& tick : tick_test::RecordedTicks()) volumes.push_back(+tick.v);
    EXPECT_EQ(volumes, (std::vector<uint32_t>{0, 0, 30, 0, 5}));
    storage.tickCache.clear();
}

}  // namespace
