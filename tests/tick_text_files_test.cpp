// XML and JSON tick files: their bytes, their number forms, and one well-formed document across closes,
// reconnects and later runs.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "file_size_limit.h"
#include "store_settings.h"
#include "tick_data_storage.h"
#include "tick_test_support.h"

namespace fs = std::filesystem;
using tick_test::DepthFields;
using tick_test::MakeDepth;
using tick_test::ReadFileBytes;
using tick_test::RecordedLogTexts;

namespace {

// Checks the text that TickDataStorage writes for XML and JSON, and that a file remains one
// parseable document through closes, failed writes and cut ends. Feed sends a tick through
// processDepthMarketData, while the global mode and flush interval decide its form and when it is
// written. Until then it waits in tickCache under a key such as rb2505_20250103. flushAll writes
// what waits and adds the closing tag or bracket, which a later write has to replace. Tests
// therefore set the globals first, feed and flush, and then compare bytes or parse the file.
const char* const kXmlPreamble = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TickDataList>\n";

class TickTextFileTest : public tick_test::TickStoreTest {
  protected:
    // The volume is a running total, not the size of one trade: after 100, a tick with 130 is
    // stored with tv 130 and v 30. Callers pass rising values.
    void Feed(TickDataStorage& storage, double lastPrice, int volume, int millisec = 500) {
        DepthFields fields;
        fields.lastPrice = lastPrice;
        fields.volume = volume;
        fields.millisec = millisec;
        CThostFtdcDepthMarketDataField depth = MakeDepth(fields);
        storage.processDepthMarketData(&depth);
    }
    // The text forms, each with a file left open and one closed, for the full-disk cases.
    struct FileCase {
        int mode;
        // Whether the file already ends with its closing when the failing write begins. Such a
        // write has to take the closing off first, and has to put it back if it cannot add
        // anything.
        bool closed;
        // The form as it is spelled in the storage's log messages, which the tests assemble from
        // it; the label below only tells the cases apart in failure output.
        std::string name;
        std::string label;
    };
    static std::vector<FileCase> FileCases() {
        return {{StorageXML, false, "XML", "XML open"},
                {StorageXML, true, "XML", "XML closed"},
                {StorageJSON, false, "JSON", "JSON open"},
                {StorageJSON, true, "JSON", "JSON closed"}};
    }
    // No text tick files, the mode set and every tick written at once.
    void StartOver(int mode) {
        // A file left from the previous round would be appended to, so both forms are removed
        // before a round makes its storage.
        fs::remove_all(root / "TickXML");
        fs::remove_all(root / "TickJSON");
        g_tickStorageMode.store(mode);
        g_cacheFlushInterval.store(0);
    }
    // Any mode other than XML gets the JSON path, so this must not be called for binary files.
    std::string Path(int mode) const {
        return mode == StorageXML ? XmlPath("rb2505", "20250103") : JsonPath("rb2505", "20250103");
    }
    // The last prices of the ticks of the file, parsed as one document; fails the test when it does not
    // parse.
    std::vector<double> ParsedPrices(int mode) const {
        std::vector<double> prices;
        const std::string text = ReadFileBytes(Path(mode));
        if (mode == StorageXML) {
            tinyxml2::XMLDocument document;
            EXPECT_EQ(document.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << text;
            const tinyxml2::XMLElement* list = document.FirstChildElement("TickDataList");
            EXPECT_NE(list, nullptr) << text;
            if (list == nullptr) return prices;
            // A second element beside the list would mean that a later write began a new document
            // instead of continuing the old one.
            EXPECT_EQ(list->NextSiblingElement(), nullptr);
            for (const tinyxml2::XMLElement* tick = list->FirstChildElement(); tick != nullptr;
                 tick = tick->NextSiblingElement()) {
                EXPECT_STREQ(tick->Name(), "tick");
                EXPECT_NE(tick->FirstChildElement("t"), nullptr);
                prices.push_back(tick->FirstChildElement("lp")->DoubleText());
            }
        } else {
            nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
            EXPECT_TRUE(document.is_array()) << text;
            // Stops here because the loop below expects objects with fields; the failed
            // expectation above has already reported the text.
            if (!document.is_array()) return prices;
            for (const nlohmann::json& tick : document) {
                EXPECT_EQ(tick.size(), 15u);
                prices.push_back(tick.at("lp").get<double>());
            }
        }
        return prices;
    }
};

TEST_F(TickTextFileTest, NewXmlFileWithOneFlushOfTwoTicksThenClosed) {
    g_tickStorageMode.store(StorageXML);
    // With -1 no tick is written on arrival, so both go out in the one flush that the message
    // below counts as two.
    g_cacheFlushInterval.store(-1);
    {
        TickDataStorage storage;
        Feed(storage, 3500.0, 100);
        Feed(storage, 3502.356, 130, 0);
        storage.flushAll();
        EXPECT_TRUE(HasLog("写入XML数据：2条，文件：" + Path(StorageXML)));
    }
    // Ticks are kept in order of arrival, so the one with 0 ms stays behind the one with 500 ms.
    // The preamble ends its lines with a bare newline, entries and closing with \r\n. The second v
    // is 130 - 100 = 30, and 3502.356 is rounded to 3502.36.
    EXPECT_EQ(ReadFileBytes(Path(StorageXML)),
              std::string(kXmlPreamble) +
                  "  <tick><t>1735867815</t><ms>500</ms><op>3490.00</op><hp>3510.00</hp><lop>3480.00</lop>"
                  "<lp>3500.00</lp><ap>3495.50</ap><v>0</v><oi>12345</oi><tv>100</tv><tt>150000000.00</tt>"
                  "<bp1>3499.00</bp1><bv1>7</bv1><ap1>3501.00</ap1><av1>9</av1></tick>\r\n"
                  "  <tick><t>1735867815</t><ms>0</ms><op>3490.00</op><hp>3510.00</hp><lop>3480.00</lop>"
                  "<lp>3502.36</lp><ap>3495.50</ap><v>30</v><oi>12345</oi><tv>130</tv><tt>150000000.00</tt>"
                  "<bp1>3501.36</bp1><bv1>7</bv1><ap1>3503.36</ap1><av1>9</av1></tick>\r\n"
                  "</TickDataList>\r\n");
    EXPECT_FALSE(fs::exists(BinaryPath("rb2505", "20250103")));
}

TEST_F(TickTextFileTest, NewJsonFileWithTwoFlushesThenClosed) {
    g_tickStorageMode.store(StorageJSON);
    // The third tick arrives 1 + 4 = 5 after the first, which already counts as due. The cached
    // two are written before the third joins the cache, hence one message for two ticks and one
    // for a single tick.
    g_cacheFlushInterval.store(5);
    {
        TickDataStorage storage;
        Feed(storage, 3500.0, 100);
        tick_test::AdvanceFakeTime(1);
        Feed(storage, 3501.0, 101);
        tick_test::AdvanceFakeTime(4);
        Feed(storage, 3502.0, 103);  // writes the first two, then waits
        EXPECT_EQ(ReadFileBytes(Path(StorageJSON)).substr(0, 5),
                  "[\n  {");  // no separator after the preamble
        storage.flushAll();
    }
    const std::string object =
        "{\"t\":1735867815,\"ms\":500,\"op\":3490.00,\"hp\":3510.00,\"lop\":3480.00,\"lp\":LP,\"ap\":3495.50,"
        "\"v\":V,\"oi\":12345,\"tv\":TV,\"tt\":150000000.00,\"bp1\":BP,\"bv1\":7,\"ap1\":AP,\"av1\":9}";
    auto make = [&](const std::string& lp, const std::string& v, const std::string& tv, const std::string& bp,
                    const std::string& ap) {
        std::string text = object;
        // Each placeholder is replaced at its first match. They are upper case, so they cannot hit
        // the lower-case keys, and V is matched together with its key because TV contains a V as
        // well.
        for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"LP", lp}, {"\"v\":V", "\"v\":" + v}, {"TV", tv}, {"BP", bp}, {"AP", ap}}) {
            text.replace(text.find(from), from.size(), to);
        }
        return text;
    };
    // The separator belongs between two objects and is written only when another one follows. That
    // holds across the two flushes too, so no comma is left in front of the bracket.
    EXPECT_EQ(ReadFileBytes(Path(StorageJSON)),
              "[\n  " + make("3500.00", "0", "100", "3499.00", "3501.00") + ",\r\n  " +
                  make("3501.00", "1", "101", "3500.00", "3502.00") + ",\r\n  " +
                  make("3502.00", "2", "103", "3501.00", "3503.00") + "\r\n]\r\n");
    EXPECT_TRUE(HasLog("写入JSON数据：2条，文件：" + Path(StorageJSON)));
    EXPECT_TRUE(HasLog("写入JSON数据：1条，文件：" + Path(StorageJSON)));
}

// Digits are grouped and the decimal point is a comma in this locale; the files must not follow it.
struct GroupingPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups of three digits: a number that followed this locale would print 1234567 as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(TickTextFileTest, NumberForms) {
    // The locale object takes ownership of the facet, so nothing deletes it here. The change
    // affects the whole process, which is why the previous locale is saved and put back.
    std::locale saved = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    TickDataStorage storage;
    // The values sit at the edges of the number forms: a negative time, a price too large for a
    // 64-bit integer that must print without an exponent, the largest unsigned 64-bit count, and
    // -0.004, which rounds to zero but keeps its sign.
    TickData tick = tick_test::MakeTick(-1, 7);
    tick.op = 1e20;
    tick.hp = 3502.356;
    tick.lop = 2.675;  // just below 2.675 in binary
    tick.lp = 0.0;
    tick.ap = -0.004;
    tick.v = 0;
    tick.oi = 18446744073709551615u;
    tick.tv = 1234567;
    tick.tt = 0.005;  // just above 0.005 in binary
    tick.bp1 = 3500;
    tick.bv1 = -12;
    tick.ap1 = 1234567.891;
    tick.av1 = 0;
    const std::string xml = storage.tickToXml(tick);
    const std::string json = storage.tickToJson(tick);
    // Restored before the checks, so that a failure is printed, and later tests run, under the
    // ordinary locale.
    std::locale::global(saved);
    EXPECT_EQ(xml,
              "<tick><t>-1</t><ms>7</ms><op>100000000000000000000.00</op><hp>3502.36</hp><lop>2.67</lop>"
              "<lp>0.00</lp><ap>-0.00</ap><v>0</v><oi>18446744073709551615</oi><tv>1234567</tv><tt>0.01</tt>"
              "<bp1>3500.00</bp1><bv1>-12</bv1><ap1>1234567.89</ap1><av1>0</av1></tick>");
    EXPECT_EQ(json,
              "{\"t\":-1,\"ms\":7,\"op\":100000000000000000000.00,\"hp\":3502.36,\"lop\":2.67,\"lp\":0.00,"
              "\"ap\":-0.00,\"v\":0,\"oi\":18446744073709551615,\"tv\":1234567,\"tt\":0.01,\"bp1\":3500.00,"
              "\"bv1\":-12,\"ap1\":1234567.89,\"av1\":0}");
}

// Prices print as a stream in the classic locale prints them with two fixed decimals, rounding included.
TEST_F(TickTextFileTest, PricesPrintAsTheClassicStreamPrintsThem) {
    // 0.125 is exact in binary and so a true tie at two decimals, while 0.135, 2.675 and 1.005 lie
    // slightly to one side of theirs. The largest double needs 309 digits before the point, which
    // tests the room the formatter has for its text.
    const double values[] = {0.125,
                             0.135,
                             2.675,
                             1.005,
                             -0.004,
                             -0.0,
                             0.5,
                             2.5,
                             999.995,
                             1e20,
                             1e300,
                             5e-324,
                             123456789.995,
                             3500.45,
                             -3500.45,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> all(std::begin(values), std::end(values));
    // And values of every size, with every kind of fraction.
    std::mt19937_64 random(14);
    // The fixed seed makes every run use the same values, so a failure can be repeated.
    for (int i = 0; i < 20000; ++i) {
        // The exponent runs from -20 to 19, and the factor below lies between -1 and 1 in steps of
        // a millionth.
        const double magnitude = std::pow(10.0, static_cast<double>(random() % 40) - 20);
        all.push_back((static_cast<double>(random() % 2000001) / 1000000.0 - 1.0) * magnitude);
        // This aims at rounding boundaries: a drawn 1230 gives 1.23 + 0.005 = 1.235, right beside
        // a tie between 1.23 and 1.24.
        all.push_back(static_cast<double>(random() % 100000000) / 1000.0 + 0.005);
    }
    TickDataStorage storage;
    for (double value : all) {
        std::ostringstream stream;
        stream.imbue(std::locale::classic());
        stream << std::fixed << std::setprecision(2) << value;
        SCOPED_TRACE(stream.str());
        TickData tick = tick_test::MakeTick(5, 0);
        // One value goes into all eight floating-point fields, so each field's formatting is
        // checked in one pass.
        tick.op = tick.hp = tick.lop = tick.lp = tick.ap = tick.tt = tick.bp1 = tick.ap1 = value;
        const std::string xml = storage.tickToXml(tick);
        for (const char* field : {"op", "hp", "lop", "lp", "ap", "tt", "bp1", "ap1"}) {
            EXPECT_NE(xml.find(std::string("<") + field + ">" + stream.str() + "</" + field + ">"),
                      std::string::npos)
                << xml;
        }
        const std::string json = storage.tickToJson(tick);
        // JSON has no form for infinities or NaN, so null is expected there, while the XML text
        // above keeps whatever the stream prints.
        const std::string number = std::isfinite(value) ? stream.str() : "null";
        EXPECT_NE(json.find("\"op\":" + number + ",\"hp\":" + number + ",\"lop\":" + number +
                            ",\"lp\":" + number + ",\"ap\":" + number + ","),
                  std::string::npos)
            << json;
    }
}

TEST_F(TickTextFileTest, NonFiniteDoublesKeepTheJsonFileADocument) {
    TickDataStorage storage;
    TickData tick = tick_test::MakeTick(5, 0);
    tick.lp = std::numeric_limits<double>::quiet_NaN();
    tick.tt = std::numeric_limits<double>::infinity();
    tick.bp1 = -std::numeric_limits<double>::infinity();
    nlohmann::json parsed = nlohmann::json::parse(storage.tickToJson(tick), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << storage.tickToJson(tick);
    EXPECT_TRUE(parsed["lp"].is_null());
    EXPECT_TRUE(parsed["tt"].is_null());
    EXPECT_TRUE(parsed["bp1"].is_null());
    // A value that cannot be written becomes null but keeps its key, so the object still has all
    // 15 fields.
    EXPECT_EQ(parsed.size(), 15u);
}

TEST_F(TickTextFileTest, OneDocumentAcrossClosesReconnectsAndLaterRuns) {
    // NewRun replaces the storage object, which stands for the program ending and starting again
    // on the same files.
    enum Step { Tick, FlushAll, NewRun };
    struct Case {
        const char* name;
        int interval;
        std::vector<Step> steps;
    } cases[] = {
        {"closed twice", -1, {Tick, Tick, FlushAll, FlushAll}},
        {"close, append, close", -1, {Tick, Tick, FlushAll, Tick, FlushAll, FlushAll}},
        {"later run appends to a closed file", -1, {Tick, FlushAll, NewRun, Tick, Tick, FlushAll, NewRun}},
        {"each tick written, reconnects",
         0,
         {Tick, FlushAll, Tick, Tick, FlushAll, Tick, NewRun, Tick, FlushAll}},
        {"closed with nothing new", 0, {FlushAll, Tick, FlushAll, NewRun, FlushAll}},
    };
    for (int mode : {StorageXML, StorageJSON}) {
        for (const Case& c : cases) {
            fs::remove_all(root / "TickXML");
            fs::remove_all(root / "TickJSON");
            g_tickStorageMode.store(mode);
            g_cacheFlushInterval.store(c.interval);
            std::vector<double> expected;
            auto check = [&] {
                // One case begins with a flush before any tick. There need not be a file to parse
                // at that point, so the check waits for the first one.
                if (expected.empty()) return;
                EXPECT_EQ(ParsedPrices(mode), expected) << c.name << " " << mode;
            };
            {
                auto storage = std::make_unique<TickDataStorage>();
                for (Step step : c.steps) {
                    if (step == Tick) {
                        // Prices count up from 3500 and volumes from 1, so a lost, repeated or
                        // misplaced tick shows in the parsed list.
                        expected.push_back(3500.0 + expected.size());
                        Feed(*storage, expected.back(), static_cast<int>(expected.size()));
                    } else if (step == FlushAll) {
                        storage->flushAll();
                        check();
                    } else {
                        // The new storage is built before the assignment destroys the old one, so
                        // both exist for a moment. The check has to come after the assignment,
                        // when the old one has closed its files.
                        storage = std::make_unique<TickDataStorage>();  // the old one closes its files
                        check();
                    }
                }
            }
            // The last storage has gone out of scope here, so this also covers files that only its
            // destructor closes, such as after a final tick.
            EXPECT_EQ(ParsedPrices(mode), expected) << c.name << " " << mode;
            const std::string text = ReadFileBytes(Path(mode));
            const std::string closing = mode == StorageXML ? "</TickDataList>\r\n" : "\r\n]\r\n";
            // find returns the first occurrence. That it equals the last possible position shows
            // that the closing stands at the very end and nowhere earlier in the file.
            EXPECT_EQ(text.find(closing), text.size() - closing.size()) << c.name << " " << mode;
        }
    }
}

TEST_F(TickTextFileTest, KeyWithoutPathDoesNotKeepOthersOpen) {
    for (int mode : {StorageXML, StorageJSON}) {
        g_tickStorageMode.store(mode);
        TickDataStorage storage;
        DepthFields fields;
        fields.tradingDay = "";  // key "rb2505_", sorted before "rb2505_20250103"
        CThostFtdcDepthMarketDataField noDay = MakeDepth(fields);
        storage.processDepthMarketData(&noDay);
        Feed(storage, 3500.0, 1);
        // The key without a day is reached first and has no file to write to; the flush must still
        // go on to the next key and close its file.
        storage.flushAll();
        EXPECT_EQ(ParsedPrices(mode), std::vector<double>{3500.0}) << mode;
        // Takes the key out by hand, so the storage is destroyed without it.
        storage.tickCache.erase("rb2505_");
    }
}

TEST_F(TickTextFileTest, FileThatCannotBeOpened) {
    TickDataStorage storage;
    const std::vector<TickData> ticks = {tick_test::MakeTick(1, 0), tick_test::MakeTick(2, 0)};
    struct Case {
        const char* name;
        // A pointer to the member function lets both writers run through the same expectations.
        void (TickDataStorage::*write)(const std::string&, const std::vector<TickData>&);
    } cases[] = {{"XML", &TickDataStorage::writeXmlData}, {"JSON", &TickDataStorage::writeJsonData}};
    for (const Case& c : cases) {
        tick_test::ClearRecordedEvents();
        const std::string path = (root / "missing" / (std::string("rb2505_20250103.") + c.name)).string();
        const std::string failure = std::string("无法打开") + c.name + "文件：" + path;
        std::string caught;
        try {
            (storage.*c.write)(path, ticks);
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        // The text stays empty if nothing is thrown, so this also checks that the writer throws.
        // The same reason has to appear in the exception and, behind a prefix, in the log.
        EXPECT_EQ(caught, failure);
        EXPECT_EQ(RecordedLogTexts(), std::vector<std::string>{c.name + std::string("写入失败：") + failure});
        // The writer does not create the directory itself; a caller that uses it directly has to
        // do so.
        EXPECT_FALSE(fs::exists(root / "missing"));
    }
}

TEST_F(TickTextFileTest, FailedWriteKeepsTheTicksCached) {
    for (int mode : {StorageXML, StorageJSON}) {
        const std::string name = mode == StorageXML ? "XML" : "JSON";
        tick_test::ClearRecordedEvents();
        g_tickStorageMode.store(mode);
        const std::string path = Path(mode);
        fs::create_directories(path);  // a directory where the file belongs
        TickDataStorage storage;
        Feed(storage, 3500.0, 1);
        Feed(storage, 3501.0, 2);
        EXPECT_EQ(storage.tickCache.at("rb2505_20250103").ticks.size(), 2u);
        std::vector<std::string> flushReports;
        for (const std::string& text : RecordedLogTexts()) {
            if (text.rfind("刷新缓存失败：", 0) == 0) flushReports.push_back(text);
        }
        // Each of the two ticks tries a write on arrival and fails, so there is one report per
        // tick while both remain cached.
        EXPECT_EQ(flushReports.size(), 2u) << name;

        // Removing the empty directory clears the way for the file. The next tick then goes out
        // together with the two kept ones, which is the 3 in the message below.
        fs::remove(path);
        tick_test::ClearRecordedEvents();
        Feed(storage, 3502.0, 3);
        EXPECT_TRUE(HasLog("写入" + name + "数据：3条，文件：" + path));
        storage.flushAll();
        EXPECT_EQ(ParsedPrices(mode), (std::vector<double>{3500.0, 3501.0, 3502.0}));
    }
}

// A write that does not go through on a full disk is a failure: reported as one, the ticks stay cached, the
// file keeps what it held (a closed file stays closed), and the next write puts every tick in once.
TEST_F(TickTextFileTest, FailedWriteOnAFullDiskLeavesTheFileWhole) {
    if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
    for (const FileCase& c : FileCases()) {
        StartOver(c.mode);
        TickDataStorage storage;
        Feed(storage, 3500.0, 1);
        Feed(storage, 3501.0, 2);
        if (c.closed) storage.flushAll();
        // Taken after the optional close, so for a closed file the comparison below includes the
        // closing tag or bracket.
        const std::string before = ReadFileBytes(Path(c.mode));
        tick_test::ClearRecordedEvents();
        {
            // The limit ends with this block, so the tick fed after it can be written again. 40
            // bytes are less than one entry, so the write starts but cannot finish.
            FileSizeLimit limit(before.size() + 40);  // room for a part of one entry
            Feed(storage, 3502.0, 3);
        }
        EXPECT_FALSE(HasLog("写入" + c.name + "数据：1条，文件：" + Path(c.mode))) << c.label;
        EXPECT_TRUE(HasLog(c.name + "写入失败：数据写入不完整：" + Path(c.mode))) << c.label;
        EXPECT_TRUE(HasLog("刷新缓存失败：数据写入不完整：" + Path(c.mode))) << c.label;
        EXPECT_EQ(ReadFileBytes(Path(c.mode)), before) << c.label;
        // Only the tick that failed is still cached; the first two are in the file and must not
        // return to the cache, or they would be written twice.
        EXPECT_EQ(storage.tickCache.at("rb2505_20250103").ticks.size(), 1u) << c.label;

        tick_test::ClearRecordedEvents();
        Feed(storage, 3503.0, 4);
        // Two ticks: the one that failed and the one just fed.
        EXPECT_TRUE(HasLog("写入" + c.name + "数据：2条，文件：" + Path(c.mode))) << c.label;
        storage.flushAll();
        EXPECT_EQ(ParsedPrices(c.mode), (std::vector<double>{3500.0, 3501.0, 3502.0, 3503.0})) << c.label;
    }
}

// Space that returns after a full disk but holds less than the ticks cached meanwhile: as many whole entries
// as fit are written, oldest first, and the file holds nothing cut; the rest stay cached and due, and go out
// at the next write that has room.
TEST_F(TickTextFileTest, BacklogLargerThanTheSpaceThatReturnsIsWrittenAsFarAsItFits) {
    if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
    for (const FileCase& c : FileCases()) {
        StartOver(c.mode);
        TickDataStorage storage;
        Feed(storage, 3501.0, 1);
        if (c.closed) storage.flushAll();
        const std::string before = ReadFileBytes(Path(c.mode));
        {
            // The limit is the present size, so no further entry fits and all ten ticks, volumes 2
            // to 11, pile up in the cache.
            FileSizeLimit full(before.size());
            for (int volume = 2; volume <= 11; ++volume) Feed(storage, 3500.0 + volume, volume);
        }
        ASSERT_EQ(storage.tickCache.at("rb2505_20250103").ticks.size(), 10u) << c.label;

        // Room for three and a half entries, then the backlog is due.
        const TickData like = tick_test::RecordedTicks().back();
        // An entry is measured with the text that joins it to its neighbours: the line end after
        // it in XML, the separator before it in JSON. The sample is the last tick, whose two-digit
        // volume makes it at least as long as the others.
        const size_t entry = c.mode == StorageXML ? ("  " + storage.tickToXml(like) + "\r\n").size()
                                                  : (",\r\n  " + storage.tickToJson(like)).size();
        // In a closed file the closing gives way to the new entries and frees a few bytes more,
        // far less than the half entry missing to a fourth, so three fit in either case.
        const uint64_t limit = before.size() + entry * 7 / 2;
        // Under an interval of 5, moving the clock by 10 makes the backlog due. The tick fed next
        // triggers the write of the ten cached ones and joins the cache afterwards.
        g_cacheFlushInterval.store(5);
        tick_test::AdvanceFakeTime(10);
        tick_test::ClearRecordedEvents();
        {
            FileSizeLimit some(limit);
            Feed(storage, 3512.0, 12);
        }
        const std::string partly = ReadFileBytes(Path(c.mode));
        EXPECT_LE(partly.size(), limit) << c.label;
        const std::string entryEnd = c.mode == StorageXML ? "</tick>\r\n" : "}";
        ASSERT_GE(partly.size(), entryEnd.size()) << c.label;
        // The file must end with a whole entry. For JSON this also means that no separator was
        // left behind for an entry that did not fit.
        EXPECT_EQ(partly.compare(partly.size() - entryEnd.size(), entryEnd.size(), entryEnd), 0) << c.label;
        const size_t written = 3;
        EXPECT_TRUE(
            HasLog("写入" + c.name + "数据：" + std::to_string(written) + "条，文件：" + Path(c.mode)))
            << c.label << " " << ::testing::PrintToString(RecordedLogTexts());
        EXPECT_TRUE(HasLog(c.name + "写入失败：数据写入不完整：" + Path(c.mode))) << c.label;
        EXPECT_TRUE(HasLog("刷新缓存失败：数据写入不完整：" + Path(c.mode))) << c.label;
        // Ten cached and one new make 11; less the three written, 8 remain.
        EXPECT_EQ(storage.tickCache.at("rb2505_20250103").ticks.size(), 11u - written) << c.label;
        // The real file is still open, so a copy gets the closing by hand and is parsed in its
        // place; it must hold the first tick and the three written ones.
        std::string closedCopy = partly + (c.mode == StorageXML ? "</TickDataList>\r\n" : "\r\n]\r\n");
        tick_test::WriteFileBytes(root / "copy", closedCopy);
        EXPECT_EQ(tick_test::TickVolumesInFile((root / "copy").string(), c.mode).size(), 1 + written)
            << c.label;

        // Still due: the next tick, at the same moment, writes the rest before it joins the cache.
        tick_test::ClearRecordedEvents();
        Feed(storage, 3513.0, 13);
        EXPECT_TRUE(
            HasLog("写入" + c.name + "数据：" + std::to_string(11 - written) + "条，文件：" + Path(c.mode)))
            << c.label << " " << ::testing::PrintToString(RecordedLogTexts());
        storage.flushAll();
        // Volumes 1 to 13 in order and once each: the partial write, the second write and the
        // final flush must neither overlap nor leave a gap.
        std::vector<double> expected;
        for (int volume = 1; volume <= 13; ++volume) expected.push_back(3500.0 + volume);
        EXPECT_EQ(ParsedPrices(c.mode), expected) << c.label;
    }
}

// The final flush writes each tick in the mode it was cached in: of a mixed backlog, the leading ticks of one
// mode that fit go, and its others stay with the rest, in their order.
TEST_F(TickTextFileTest, FinalFlushOfAMixedBacklogWritesWhatFitsOfEachMode) {
    if (!FileSizeLimit::Supported()) GTEST_SKIP() << FileSizeLimit::kUnsupportedReason;
    StartOver(StorageXML);
    g_cacheFlushInterval.store(-1);
    TickDataStorage storage;
    // Ticks 1, 3, 4 and 6 are cached for XML, 2 and 5 for binary. The mode changes before each
    // feed and has to be remembered with the tick, because the flush comes after all the changes.
    const int modes[] = {StorageXML, StorageBinary, StorageXML, StorageXML, StorageBinary, StorageXML};
    for (int i = 0; i < 6; ++i) {
        g_tickStorageMode.store(modes[i]);
        Feed(storage, 3501.0 + i, i + 1);
    }
    const TickData like = tick_test::RecordedTicks().back();
    const size_t entry = ("  " + storage.tickToXml(like) + "\r\n").size();
    {
        // Room for the binary file and for two and a half XML entries.
        FileSizeLimit some(std::strlen(kXmlPreamble) + entry * 5 / 2);
        storage.flushAll();
    }
    const std::vector<TickData>& left = storage.tickCache.at("rb2505_20250103").ticks;
    // XML has room for ticks 1 and 3, so 4 and 6 remain, with prices 3504 and 3506. The binary
    // file needs 170 + 2 * 102 = 374 bytes, stays under the limit, and takes both of its ticks.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_DOUBLE_EQ(left[0].lp, 3504.0);
    EXPECT_DOUBLE_EQ(left[1].lp, 3506.0);
    EXPECT_EQ(tick_test::TickVolumesInFile(BinaryPath("rb2505", "20250103"), StorageBinary),
              (std::vector<uint64_t>{2, 5}));

    // The limit is gone, so the second flush adds the two remaining ticks behind the ones already
    // in the file.
    storage.flushAll();
    EXPECT_EQ(ParsedPrices(StorageXML), (std::vector<double>{3501.0, 3503.0, 3504.0, 3506.0}));
}

// A crash can leave the end of a file anywhere inside its last write: the next append starts after the last
// whole entry, on a line of its own, and the document is whole again.
TEST_F(TickTextFileTest, AppendAfterACrashRepairsTheEndOfTheFile) {
    const TickData first = tick_test::MakeTick(100, 0, 3500.0);
    const TickData second = tick_test::MakeTick(101, 0, 3501.0);
    TickDataStorage storage;
    // Both entries are kept without a line end or separator, so that each case can add as much of
    // it as the crash is meant to have written.
    const std::string xmlEntry = "  " + storage.tickToXml(first);
    const std::string jsonEntry = "  " + storage.tickToJson(first);
    struct Case {
        const char* name;
        int mode;
        std::string content;  // what the crash left
    } cases[] = {
        {"XML line end missing", StorageXML, kXmlPreamble + xmlEntry},
        {"XML line end cut", StorageXML, kXmlPreamble + xmlEntry + "\r"},
        {"XML entry cut", StorageXML, kXmlPreamble + xmlEntry + "\r\n  <tick><t>102</t><m"},
        {"XML closing cut", StorageXML, kXmlPreamble + xmlEntry + "\r\n</TickDa"},
        {"XML first entry cut", StorageXML, kXmlPreamble + std::string("  <tick><t>1")},
        {"JSON separator cut", StorageJSON, "[\n" + jsonEntry + ",\r"},
        {"JSON entry cut", StorageJSON, "[\n" + jsonEntry + ",\r\n  {\"t\":102,\"ms\""},
        {"JSON closing cut", StorageJSON, "[\n" + jsonEntry + "\r\n]"},
        {"JSON first entry cut", StorageJSON, "[\n  {\"t\":1"},
    };
    for (const Case& c : cases) {
        const bool xml = c.mode == StorageXML;
        const std::string path = Path(c.mode);
        fs::create_directories(fs::path(path).parent_path());
        tick_test::WriteFileBytes(path, c.content);
        // Tells whether the remains contain a whole entry. Where even the first one was cut,
        // everything behind the preamble has to go and the new entry becomes the first.
        const bool hadFirst = c.content.find(xml ? "</tick>" : "}") != std::string::npos;
        (storage.*(xml ? &TickDataStorage::writeXmlData : &TickDataStorage::writeJsonData))(path, {second});
        // A JSON entry gets its separator only because another follows, so the first line ends in
        // a comma and the second in nothing. An XML entry carries its own line end.
        const std::string firstLine = hadFirst ? (xml ? xmlEntry + "\r\n" : jsonEntry + ",\r\n") : "";
        const std::string secondLine =
            "  " + (xml ? storage.tickToXml(second) + "\r\n" : storage.tickToJson(second));
        EXPECT_EQ(ReadFileBytes(path), (xml ? kXmlPreamble : "[\n") + firstLine + secondLine) << c.name;

        g_tickStorageMode.store(c.mode);
        // The writer was called directly and left nothing in the cache, so this lookup creates the
        // key with an empty entry; flushAll then has a key to work on.
        storage.tickCache["rb2505_20250103"];  // the key whose files the store closes
        storage.flushAll();
        std::vector<double> expected;
        if (hadFirst) expected.push_back(3500.0);
        expected.push_back(3501.0);
        EXPECT_EQ(ParsedPrices(c.mode), expected) << c.name;
        fs::remove(path);
    }
}

// Closing a file whose end a crash cut short still gives one document.
TEST_F(TickTextFileTest, ClosingAfterACrashGivesOneDocument) {
    TickDataStorage storage;
    const std::string xmlEntry = "  " + storage.tickToXml(tick_test::MakeTick(100, 0, 3500.0));
    const std::string jsonEntry = "  " + storage.tickToJson(tick_test::MakeTick(100, 0, 3500.0));
    // In the JSON case the separator after the last whole entry has to go together with the cut
    // one, since a comma before the closing bracket would not parse.
    struct Case {
        int mode;
        std::string content;
        std::string closed;
    } cases[] = {
        {StorageXML, kXmlPreamble + xmlEntry + "\r\n  <tick><t>1",
         kXmlPreamble + xmlEntry + "\r\n</TickDataList>\r\n"},
        {StorageJSON, "[\n" + jsonEntry + ",\r\n  {\"t", "[\n" + jsonEntry + "\r\n]\r\n"},
    };
    for (const Case& c : cases) {
        fs::create_directories(fs::path(Path(c.mode)).parent_path());
        tick_test::WriteFileBytes(Path(c.mode), c.content);
        // No tick is cached and the test sets no storage mode, yet both forms must come out
        // closed: closing depends on the key and its files, not on new data.
        storage.tickCache["rb2505_20250103"];
        storage.flushAll();
        EXPECT_EQ(ReadFileBytes(Path(c.mode)), c.closed) << c.mode;
        EXPECT_EQ(ParsedPrices(c.mode), std::vector<double>{3500.0}) << c.mode;
    }
}

TEST_F(TickTextFileTest, EmptyBatchWritesNothing) {
    TickDataStorage storage;
    const std::string xml = (root / "a_1.xml").string();
    const std::string json = (root / "a_1.json").string();
    // An empty batch must end before the file is opened, or a file with only a preamble would be
    // left behind.
    storage.writeXmlData(xml, {});
    storage.writeJsonData(json, {});
    EXPECT_FALSE(fs::exists(xml));
    EXPECT_FALSE(fs::exists(json));
    EXPECT_TRUE(RecordedLogTexts().empty());
}

}  // namespace
