#include "tick_test_support.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "paths.h"
#include "tick_file_header.h"
#include "store_settings.h"

namespace tick_test {

namespace {
std::mutex g_eventsMutex;
std::vector<CallbackEvent> g_events;
// Atomic, so a test can move the time while another thread reads it through FakeNow.
std::atomic<int64_t> g_fakeSeconds{1735867800};  // 2025-01-03 09:30:00 +08:00

// Joins as text with the platform's separator, so the result can be compared with a path string
// character by character. Where the separator is a slash, a binary file of rb2505 becomes
// root/TickBinary/rb2505/rb2505_20250103.tick.
std::string SeparatorJoin(const std::filesystem::path& root, const std::string& directory,
                          const std::string& instrument, const std::string& file) {
    std::string text = root.string();
    for (const std::string& part : {directory, instrument, file}) {
        text += platform::kPathSeparator;
        text += part;
    }
    return text;
}
}  // namespace

void TESSALY_STDCALL RecordingCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    CallbackEvent event;
    event.code = code;
    event.flag = flag;
    if (value1 != 0) event.text = reinterpret_cast<const char*>(value1);
    if (code == MSG_TICK_DATA && value2 != 0) {
        TickData* copy = reinterpret_cast<TickData*>(value2);
        event.tick = *copy;
        delete copy;
    } else if ((code == MSG_KLINE_S5 || code == MSG_KLINE_M1 || code == MSG_KLINE_M5) && value2 != 0) {
        delete reinterpret_cast<KlineData*>(value2);  // finished bars are copies too
    }
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.push_back(event);
}

std::vector<CallbackEvent> RecordedEvents() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    return g_events;
}

std::vector<std::string> RecordedLogTexts() {
    std::vector<std::string> texts;
    // The loop runs over a snapshot that lives until the loop ends; events that arrive meanwhile
    // are not in it.
    for (const CallbackEvent& event : RecordedEvents()) {
        if (event.code == MSG_LOG_TEXT) texts.push_back(event.text);
    }
    return texts;
}

std::vector<TickData> RecordedTicks() {
    std::vector<TickData> ticks;
    for (const CallbackEvent& event : RecordedEvents()) {
        if (event.code == MSG_TICK_DATA) ticks.push_back(event.tick);
    }
    return ticks;
}

void ClearRecordedEvents() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.clear();
}

// Has the form TickDataStorage::setClock takes. It counts whole seconds, so the time stands still
// until a test moves it.
std::chrono::system_clock::time_point FakeNow() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(g_fakeSeconds.load()));
}
void SetFakeTime(int64_t secondsSince1970) {
    g_fakeSeconds.store(secondsSince1970);
}
void AdvanceFakeTime(int64_t seconds) {
    g_fakeSeconds.fetch_add(seconds);
}
int64_t FakeTimeSeconds() {
    return g_fakeSeconds.load();
}

// A missing file gives an empty string, the same as an empty one.
std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The folder must exist already; nothing here creates it.
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

CThostFtdcDepthMarketDataField MakeDepth(const DepthFields& fields) {
    CThostFtdcDepthMarketDataField depth;
    std::memset(&depth, 0, sizeof depth);
    std::strncpy(depth.InstrumentID, fields.instrument.c_str(), sizeof depth.InstrumentID - 1);
    std::strncpy(depth.TradingDay, fields.tradingDay.c_str(), sizeof depth.TradingDay - 1);
    std::strncpy(depth.UpdateTime, fields.updateTime.c_str(), sizeof depth.UpdateTime - 1);
    std::strncpy(depth.ActionDay, fields.tradingDay.c_str(), sizeof depth.ActionDay - 1);
    depth.UpdateMillisec = fields.millisec;
    depth.Volume = fields.volume;
    depth.LastPrice = fields.lastPrice;
    depth.OpenPrice = 3490.0;
    depth.HighestPrice = 3510.0;
    depth.LowestPrice = 3480.0;
    depth.AveragePrice = 3495.5;
    depth.Turnover = 1.5e8;
    depth.OpenInterest = 12345.9;
    // Bid and ask lie one either side of the last price: 3500 gives 3499 and 3501.
    depth.BidPrice1 = fields.lastPrice - 1;
    depth.BidVolume1 = 7;
    depth.AskPrice1 = fields.lastPrice + 1;
    depth.AskVolume1 = 9;
    return depth;
}

TickData MakeTick(int64_t t, uint16_t ms, double lastPrice, uint32_t volume) {
    TickData tick;
    // Clears the whole object, padding included, so ticks made from equal arguments have equal
    // bytes.
    std::memset(&tick, 0, sizeof tick);
    tick.t = t;
    tick.ms = ms;
    tick.lp = lastPrice;
    tick.op = 3490.0;
    tick.hp = 3510.0;
    tick.lop = 3480.0;
    tick.ap = 3495.5;
    tick.v = volume;
    // MakeDepth has 12345.9 here; the tick carries it without the fraction.
    tick.oi = 12345;
    // The volume argument went into v, while TickVolumesInFile reads tv: ticks made here read back
    // as 100 unless the test sets tv.
    tick.tv = 100;
    tick.tt = 1.5e8;
    tick.bp1 = lastPrice - 1;
    tick.bv1 = 7;
    tick.ap1 = lastPrice + 1;
    tick.av1 = 9;
    return tick;
}

namespace {
// Lowest byte first, whatever the machine's own order: 300 in 4 bytes is 2C 01 00 00.
std::string Le(uint64_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xFF);
    return text;
}

// Cuts a long text and fills a short one with zeros. A text of the full width gets no terminator.
std::string Padded(const std::string& text, size_t size) {
    std::string bytes = text.substr(0, size);
    bytes.resize(size, '\0');
    return bytes;
}
}  // namespace

// The fields follow each other without gaps: texts of 64, 81 and 9 bytes, then the record size at
// offset 154, the count at 158 and the time at 162, 170 bytes in all.
std::string TickFileHeaderBytes(const std::string& instrument, const std::string& day, uint32_t recordSize,
                                uint32_t recordCount, int64_t updateTime, const std::string& identifier) {
    return Padded(identifier, 64) + Padded(instrument, 81) + Padded(day, 9) + Le(recordSize, 4) +
           Le(recordCount, 4) + Le(static_cast<uint64_t>(updateTime), 8);
}

std::string TickRecordBytes(const TickData& tick) {
    // The length is a fixed number and does not follow sizeof(TickData), so the expected bytes
    // stay the same if the struct grows.
    return std::string(reinterpret_cast<const char*>(&tick), 102);
}

void TickStoreTest::SetUp() {
    // The old settings are read before anything below changes them; TearDown relies on these four
    // values.
    savedTickDir = g_tickDir;
    savedCallback = g_clientCallback.load();
    savedTickMode = g_tickStorageMode.load();
    savedInterval = g_cacheFlushInterval.load();

    std::random_device device;
    std::ostringstream name;
    name << "tessaly-tick-" << std::hex << device() << device();
    root = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(root);
    SetRoot(root.string());

    ClearRecordedEvents();
    g_clientCallback.store(RecordingCallback);
    g_tickStorageMode.store(StorageBinary);
    g_cacheFlushInterval.store(0);
    // Set for each test, as an earlier one may have advanced the clock.
    SetFakeTime(1735867800);
    TickDataStorage::setClock(FakeNow);
}

void TickStoreTest::TearDown() {
    // Both hooks belong to the class, not to a test, and would outlast it. The second is cleared
    // although SetUp does not set it, because a test may have.
    TickDataStorage::setClock(nullptr);
    TickDataStorage::setForceToDisk(nullptr);
    // strncpy fills the rest with zeros up to the last byte, which it does not touch; that one is
    // still zero from SetRoot.
    std::strncpy(g_tickDir, savedTickDir.c_str(), sizeof g_tickDir - 1);
    g_clientCallback.store(savedCallback);
    g_tickStorageMode.store(savedTickMode);
    g_cacheFlushInterval.store(savedInterval);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    ClearRecordedEvents();
}

void TickStoreTest::SetRoot(const std::string& text) {
    // Clearing first keeps the last byte zero, so a text that is too long is cut and still
    // terminated.
    std::memset(g_tickDir, 0, sizeof g_tickDir);
    std::strncpy(g_tickDir, text.c_str(), sizeof g_tickDir - 1);
}

void TickStoreTest::UseCallback(bool on) {
    g_clientCallback.store(on ? RecordingCallback : nullptr);
}

std::string TickStoreTest::BinaryPath(const std::string& instrument, const std::string& day) const {
    return SeparatorJoin(root, "TickBinary", instrument, instrument + "_" + day + ".tick");
}
std::string TickStoreTest::XmlPath(const std::string& instrument, const std::string& day) const {
    return SeparatorJoin(root, "TickXML", instrument, instrument + "_" + day + ".xml");
}
std::string TickStoreTest::JsonPath(const std::string& instrument, const std::string& day) const {
    return SeparatorJoin(root, "TickJSON", instrument, instrument + "_" + day + ".json");
}

// Looks for a whole text, not for a part of one.
bool TickStoreTest::HasLog(const std::string& text) const {
    for (const std::string& log : RecordedLogTexts()) {
        if (log == text) return true;
    }
    return false;
}

std::vector<uint64_t> TickVolumesInFile(const std::string& path, int mode, bool exact) {
    std::vector<uint64_t> volumes;
    const std::string bytes = ReadFileBytes(platform::FsPath(path));
    if (mode == StorageBinary) {
        TickFileHeader header{};
        if (bytes.size() < sizeof header) {
            ADD_FAILURE() << "no whole header: " << bytes.size() << " bytes";
            return volumes;
        }
        std::memcpy(&header, bytes.data(), sizeof header);
        EXPECT_EQ(std::memcmp(header.identifier, kTickFileIdentifier, kTickFileIdentifierLength), 0);
        const uint64_t counted = sizeof header + static_cast<uint64_t>(header.recordCount) * sizeof(TickData);
        if (exact) {
            EXPECT_EQ(bytes.size(), counted);
        } else {
            EXPECT_GE(bytes.size(), counted);
        }
        for (uint32_t i = 0;
             i < header.recordCount && sizeof header + (i + 1) * sizeof(TickData) <= bytes.size(); ++i) {
            TickData tick;
            std::memcpy(&tick, bytes.data() + sizeof header + i * sizeof(TickData), sizeof tick);
            const uint64_t volume = tick.tv;
            volumes.push_back(volume);
        }
    } else if (mode == StorageXML) {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(bytes.c_str(), bytes.size()), tinyxml2::XML_SUCCESS) << path;
        const tinyxml2::XMLElement* list = document.FirstChildElement("TickDataList");
        EXPECT_NE(list, nullptr);
        for (const tinyxml2::XMLElement* tick = list ? list->FirstChildElement("tick") : nullptr; tick;
             tick = tick->NextSiblingElement("tick")) {
            volumes.push_back(tick->FirstChildElement("tv")->Unsigned64Text());
        }
    } else {
        nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
        EXPECT_TRUE(document.is_array()) << path;
        if (document.is_array()) {
            for (const nlohmann::json& tick : document) volumes.push_back(tick.at("tv").get<uint64_t>());
        }
    }
    return volumes;
}

}  // namespace tick_test
