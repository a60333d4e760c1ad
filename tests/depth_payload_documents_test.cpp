#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "client_recorder.h"
#include "custom_md_spi.h"
#include "store_settings.h"

namespace {

// N is deduced from the array, so the field's own width sets the limit and a plain pointer does
// not compile. At most N - 1 bytes are copied over a cleared field, which leaves a terminator in
// place: a 9-byte date field takes the 8 characters of "20240315" whole, and a longer text is cut.
// An empty text leaves the field all zero.
template <std::size_t N>
void SetText(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(std::strlen(text), N - 1));
}

// A night-session update with every field distinct, the vendor's missing-value marker in SettlementPrice and
// a combination instrument's "&" in its ID.
CThostFtdcDepthMarketDataField FixedDepth() {
    CThostFtdcDepthMarketDataField depth;
    std::memset(&depth, 0, sizeof depth);
    SetText(depth.TradingDay, "20240315");
    // The texts of reserve1 and reserve2 appear in neither expected document, so a converter that
    // printed one of these fields would fail the whole-document comparison.
    SetText(depth.reserve1, "IGNORED1");
    SetText(depth.ExchangeID, "SHFE");
    SetText(depth.reserve2, "IGNORED2");
    depth.LastPrice = 3512.2;
    depth.PreSettlementPrice = 3500;
    depth.PreClosePrice = 3498;
    depth.PreOpenInterest = 12000;
    depth.OpenPrice = 3512;
    depth.HighestPrice = 3520.6;
    depth.LowestPrice = 3490;
    depth.Volume = 4321;
    depth.Turnover = 151234567.5;
    // The fraction shows whether a converter keeps the double: passing it through an integer would
    // print 12345.
    depth.OpenInterest = 12345.9;
    depth.ClosePrice = 0;
    depth.SettlementPrice = DBL_MAX;
    depth.UpperLimitPrice = 3745;
    depth.LowerLimitPrice = 3255;
    depth.PreDelta = 0.1;
    depth.CurrDelta = -0.25;
    SetText(depth.UpdateTime, "21:15:30");
    // Above 999, so a document that limited the value to one second would differ from the expected
    // 1500.
    depth.UpdateMillisec = 1500;
    depth.BidPrice1 = 3512;
    depth.BidVolume1 = 11;
    depth.AskPrice1 = 3513;
    depth.AskVolume1 = 21;
    depth.BidPrice2 = 3511;
    depth.BidVolume2 = 12;
    depth.AskPrice2 = 3514;
    depth.AskVolume2 = 22;
    depth.BidPrice3 = 3510;
    depth.BidVolume3 = 13;
    depth.AskPrice3 = 3515;
    depth.AskVolume3 = 23;
    depth.BidPrice4 = 3509;
    depth.BidVolume4 = 14;
    depth.AskPrice4 = 3516;
    depth.AskVolume4 = 24;
    depth.BidPrice5 = 3508.4;
    depth.BidVolume5 = 15;
    depth.AskPrice5 = 3517;
    depth.AskVolume5 = 25;
    depth.AveragePrice = 35118.25;
    SetText(depth.ActionDay, "20240314");
    SetText(depth.InstrumentID, "rb2405&rb2410");
    SetText(depth.ExchangeInstID, "rb2405");
    depth.BandingUpperPrice = 3600.5;
    depth.BandingLowerPrice = 3400.5;
    return depth;
}

// Compared byte for byte, so attribute order, the four-space indentation and the final newline all
// count. The doubles match 17 significant digits: 3512.2 has no exact binary form and prints as
// 3512.1999999999998, while 35118.25 is exact and stays short. The "&" of the instrument ID must
// be escaped inside an attribute.
const char* const kFixedXml =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<MarketData>
    <BasicInfo InstrumentID="rb2405&amp;rb2410" ExchangeID="SHFE" ExchangeInstID="rb2405" TradingDay="20240315" ActionDay="20240314" UpdateTime="21:15:30" UpdateMillisec="1500"/>
    <PriceInfo LastPrice="3512.1999999999998" AveragePrice="35118.25" PreClosePrice="3498" OpenPrice="3512" HighestPrice="3520.5999999999999" LowestPrice="3490" ClosePrice="0" PreSettlementPrice="3500" SettlementPrice="1.7976931348623157e+308" UpperLimitPrice="3745" LowerLimitPrice="3255" BandingUpperPrice="3600.5" BandingLowerPrice="3400.5"/>
    <VolumeInfo Volume="4321" Turnover="151234567.5" OpenInterest="12345.9" PreOpenInterest="12000" PreDelta="0.10000000000000001" CurrDelta="-0.25"/>
    <OrderBook>
        <Level1 BidPrice="3512" BidVolume="11" AskPrice="3513" AskVolume="21"/>
        <Level2 BidPrice="3511" BidVolume="12" AskPrice="3514" AskVolume="22"/>
        <Level3 BidPrice="3510" BidVolume="13" AskPrice="3515" AskVolume="23"/>
        <Level4 BidPrice="3509" BidVolume="14" AskPrice="3516" AskVolume="24"/>
        <Level5 BidPrice="3508.4000000000001" BidVolume="15" AskPrice="3517" AskVolume="25"/>
    </OrderBook>
</MarketData>
)";

// The members stand in alphabetical order, as nlohmann's default object type sorts its keys; a new
// field therefore belongs at its sorted place, not at the end. Doubles print in the shortest form
// that reads back to the same value, with ".0" on whole numbers (3512.2, 3490.0), and integers
// print bare. Unlike the XML, the text has no newline at its end and leaves "&" as it is.
const char* const kFixedJson =
    R"({
    "ActionDay": "20240314",
    "AveragePrice": 35118.25,
    "BandingLowerPrice": 3400.5,
    "BandingUpperPrice": 3600.5,
    "ClosePrice": 0.0,
    "CurrDelta": -0.25,
    "ExchangeID": "SHFE",
    "ExchangeInstID": "rb2405",
    "HighestPrice": 3520.6,
    "InstrumentID": "rb2405&rb2410",
    "LastPrice": 3512.2,
    "LowerLimitPrice": 3255.0,
    "LowestPrice": 3490.0,
    "OpenInterest": 12345.9,
    "OpenPrice": 3512.0,
    "OrderBook": [
        {
            "AskPrice": 3513.0,
            "AskVolume": 21,
            "BidPrice": 3512.0,
            "BidVolume": 11,
            "Level": 1
        },
        {
            "AskPrice": 3514.0,
            "AskVolume": 22,
            "BidPrice": 3511.0,
            "BidVolume": 12,
            "Level": 2
        },
        {
            "AskPrice": 3515.0,
            "AskVolume": 23,
            "BidPrice": 3510.0,
            "BidVolume": 13,
            "Level": 3
        },
        {
            "AskPrice": 3516.0,
            "AskVolume": 24,
            "BidPrice": 3509.0,
            "BidVolume": 14,
            "Level": 4
        },
        {
            "AskPrice": 3517.0,
            "AskVolume": 25,
            "BidPrice": 3508.4,
            "BidVolume": 15,
            "Level": 5
        }
    ],
    "PreClosePrice": 3498.0,
    "PreDelta": 0.1,
    "PreOpenInterest": 12000.0,
    "PreSettlementPrice": 3500.0,
    "SettlementPrice": 1.7976931348623157e+308,
    "TradingDay": "20240315",
    "Turnover": 151234567.5,
    "UpdateMillisec": 1500,
    "UpdateTime": "21:15:30",
    "UpperLimitPrice": 3745.0,
    "Volume": 4321
})";

// GBK's first byte of a Chinese character followed by an ASCII letter: not valid UTF-8.
const char* const kGbkText =
    "\xB0"
    "A";

// googletest builds a new fixture for each test, so each one starts with its own handler. No
// callback or connection is set up, because the converters need neither.
class DepthDocumentTest : public ::testing::Test {
  protected:
    CustomMdSpi spi;
};

// Whole texts are compared instead of fragments, which also catches an added, missing or moved
// field. A change to either format means changing the matching constant too.
TEST_F(DepthDocumentTest, FixedRecordPrintsWholeDocuments) {
    const CThostFtdcDepthMarketDataField depth = FixedDepth();
    EXPECT_EQ(spi.DepthDataToXml(&depth), kFixedXml);
    EXPECT_EQ(spi.DepthDataToJson(&depth), kFixedJson);
}

// The two answers differ: the XML is no text at all, while "{}" is still a document that a JSON
// parser accepts.
TEST_F(DepthDocumentTest, NullSourceGivesFixedAnswers) {
    EXPECT_EQ(spi.DepthDataToXml(nullptr), "");
    EXPECT_EQ(spi.DepthDataToJson(nullptr), "{}");
}

// One field changed from the fixed record, and the attribute and member it must print as. An empty XML
// fragment is not checked (non-finite doubles follow the platform's printf).
struct ValueCase {
    // Becomes part of the test's name through the generator at the instantiation, so it must be
    // unique in the table and hold only letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(CThostFtdcDepthMarketDataField&);
    // The leading space in a fragment ties it to the start of an attribute name: " OpenInterest="
    // cannot match inside PreOpenInterest.
    const char* xml;
    // A newline and exactly four spaces before the name tie a fragment to the outer object, since
    // members of the order book levels are indented further.
    const char* json;
};

// googletest finds this by argument-dependent lookup when it reports a parameter. Without it the
// report would show the raw bytes of the struct.
void PrintTo(const ValueCase& value, std::ostream* out) {
    *out << value.name;
}

// The two forms part ways on several inputs. NaN has no JSON literal, so it becomes null. In
// SpecialCharacters the XML escapes five characters and keeps the backslash, while the JSON
// escapes only the double quote and the backslash. A tab stays a raw byte in the XML and becomes
// \t in the JSON. Valid UTF-8 passes through both unescaped.
const ValueCase kValueCases[] = {
    {"WholePrice", [](CThostFtdcDepthMarketDataField& d) { d.LastPrice = 3512; }, " LastPrice=\"3512\" ",
     "\n    \"LastPrice\": 3512.0,\n"},
    {"FractionalPrice", [](CThostFtdcDepthMarketDataField& d) { d.LastPrice = 3512.2; },
     " LastPrice=\"3512.1999999999998\" ", "\n    \"LastPrice\": 3512.2,\n"},
    {"LargestDouble", [](CThostFtdcDepthMarketDataField& d) { d.LastPrice = DBL_MAX; },
     " LastPrice=\"1.7976931348623157e+308\" ", "\n    \"LastPrice\": 1.7976931348623157e+308,\n"},
    {"NotANumber", [](CThostFtdcDepthMarketDataField& d) { d.LastPrice = std::nan(""); }, "",
     "\n    \"LastPrice\": null,\n"},
    {"OpenInterestNotTruncated", [](CThostFtdcDepthMarketDataField& d) { d.OpenInterest = 12345.9; },
     " OpenInterest=\"12345.9\" ", "\n    \"OpenInterest\": 12345.9,\n"},
    {"MillisecondsAsReceived", [](CThostFtdcDepthMarketDataField& d) { d.UpdateMillisec = 1500; },
     " UpdateMillisec=\"1500\"/>", "\n    \"UpdateMillisec\": 1500,\n"},
    {"NegativeMilliseconds", [](CThostFtdcDepthMarketDataField& d) { d.UpdateMillisec = -5; },
     " UpdateMillisec=\"-5\"/>", "\n    \"UpdateMillisec\": -5,\n"},
    {"NegativeVolume", [](CThostFtdcDepthMarketDataField& d) { d.AskVolume3 = -7; },
     "<Level3 BidPrice=\"3510\" BidVolume=\"13\" AskPrice=\"3515\" AskVolume=\"-7\"/>",
     "\"AskVolume\": -7,\n            \"BidPrice\": 3510.0,"},
    {"EmptyText", [](CThostFtdcDepthMarketDataField& d) { SetText(d.InstrumentID, ""); },
     " InstrumentID=\"\" ", "\n    \"InstrumentID\": \"\",\n"},
    {"SpecialCharacters",
     [](CThostFtdcDepthMarketDataField& d) { SetText(d.InstrumentID, "a&b<c>d\"e'f\\g"); },
     " InstrumentID=\"a&amp;b&lt;c&gt;d&quot;e&apos;f\\g\" ",
     "\n    \"InstrumentID\": \"a&b<c>d\\\"e'f\\\\g\",\n"},
    {"ControlCharacter", [](CThostFtdcDepthMarketDataField& d) { SetText(d.ExchangeInstID, "a\tb"); },
     " ExchangeInstID=\"a\tb\" ", "\n    \"ExchangeInstID\": \"a\\tb\",\n"},
    {"Utf8Text", [](CThostFtdcDepthMarketDataField& d) { SetText(d.ExchangeInstID, "\xE8\x9E\xBA"); },
     " ExchangeInstID=\"\xE8\x9E\xBA\" ", "\n    \"ExchangeInstID\": \"\xE8\x9E\xBA\",\n"},
    // A field filled to its last byte: its own bytes, never the next field's.
    {"UnterminatedText",
     [](CThostFtdcDepthMarketDataField& d) {
         // Copies the nine letters without the literal's terminator. SetText cannot build this
         // case, because it keeps the last byte zero.
         std::memcpy(d.ExchangeID, "ABCDEFGHI", sizeof d.ExchangeID);
         // reserve2 follows ExchangeID in the struct, so a read running past the ninth byte would
         // add "XYZ" to the printed text.
         SetText(d.reserve2, "XYZ");
     },
     " ExchangeID=\"ABCDEFGHI\" ", "\n    \"ExchangeID\": \"ABCDEFGHI\",\n"},
};

class DepthValueTest : public ::testing::TestWithParam<ValueCase> {
  protected:
    CustomMdSpi spi;
};

// Runs once per table row on a fresh record, so a change made by one case cannot reach the next.
TEST_P(DepthValueTest, PrintsValueInBothForms) {
    const ValueCase& value = GetParam();
    CThostFtdcDepthMarketDataField depth = FixedDepth();
    value.change(depth);
    const std::string xml = spi.DepthDataToXml(&depth);
    const std::string json = spi.DepthDataToJson(&depth);
    // NotANumber is the one row with an empty fragment; its XML must still parse below.
    if (*value.xml != '\0') {
        EXPECT_NE(xml.find(value.xml), std::string::npos) << xml;
    }
    EXPECT_NE(json.find(value.json), std::string::npos) << json;
    // Each form stays one document that the library reads back whole.
    tinyxml2::XMLDocument parsed;
    EXPECT_EQ(parsed.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
}

// Without the generator the tests would be numbered instead of carrying the names from the table.
INSTANTIATE_TEST_SUITE_P(Values, DepthValueTest, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// 0xB0 is a UTF-8 continuation byte and cannot begin a character. The XML converter copies it as
// it stands, but nlohmann's default dump throws on it. The converter lets that exception out; the
// handler tests below show what the client gets instead.
TEST_F(DepthDocumentTest, TextNotValidUtf8) {
    CThostFtdcDepthMarketDataField depth = FixedDepth();
    SetText(depth.ExchangeInstID, kGbkText);
    const std::string xml = spi.DepthDataToXml(&depth);
    EXPECT_NE(xml.find(std::string(" ExchangeInstID=\"") + kGbkText + "\" "), std::string::npos) << xml;
    EXPECT_THROW(spi.DepthDataToJson(&depth), nlohmann::json::type_error);
}

// Takes the whole byte range, so the comparison does not stop at a zero byte.
std::string Document(const RecordedCall& call) {
    return std::string(call.data.begin(), call.data.end());
}

// A handler whose depth updates reach only the client: no tick store, no live K-lines.
class DepthHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The modes are process-wide, so the old values are read before they are overwritten and
        // TearDown puts them back. googletest runs TearDown even when an ASSERT ends the test
        // early, which keeps the change from leaking into later tests.
        savedTickMode = g_tickStorageMode.load();
        savedKlineMode = g_klineStorageMode.load();
        g_tickStorageMode = StorageOff;
        g_klineStorageMode = StorageOff;
    }
    void TearDown() override {
        g_tickStorageMode = savedTickMode;
        g_klineStorageMode = savedKlineMode;
    }

    // Gives the handler the recording callback and the format; the recorder reads texts for it.
    void UseFormat(int format) {
        // Reset comes first so that the recorder knows the format before a call can arrive. It
        // also drops the calls of an earlier round, on which the count of one in
        // DeliversDocumentOfChosenFormat relies.
        recorder::Reset(format);
        ASSERT_TRUE(spi.SetCallback(&recorder::Callback, format));
    }

    CustomMdSpi spi;
    int32_t savedTickMode = 0;
    int32_t savedKlineMode = 0;
};

// One handler serves both rounds, so the second also shows that a later SetCallback replaces the
// format.
TEST_F(DepthHandlerTest, DeliversDocumentOfChosenFormat) {
    const struct {
        int format;
        const char* document;
    } cases[] = {{PayloadXML, kFixedXml}, {PayloadJSON, kFixedJson}};
    for (const auto& format : cases) {
        SCOPED_TRACE(format.format);
        UseFormat(format.format);
        CThostFtdcDepthMarketDataField depth = FixedDepth();
        spi.OnRtnDepthMarketData(&depth);
        const std::vector<RecordedCall> calls = recorder::Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, MSG_RTN_DEPTH_MARKET_DATA);
        EXPECT_EQ(calls[0].flag, 1);
        // The instrument ID travels beside the document as plain text, so its "&" is not escaped
        // even when the document is XML.
        EXPECT_EQ(calls[0].text, "rb2405&rb2410");
        EXPECT_EQ(Document(calls[0]), format.document);
    }
}

TEST_F(DepthHandlerTest, XmlCarriesTextNotValidUtf8Unchanged) {
    UseFormat(PayloadXML);
    CThostFtdcDepthMarketDataField depth = FixedDepth();
    SetText(depth.ExchangeInstID, kGbkText);
    spi.OnRtnDepthMarketData(&depth);
    const std::vector<RecordedCall> calls = recorder::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(Document(calls[0]).find(std::string(" ExchangeInstID=\"") + kGbkText + "\" "),
              std::string::npos);
}

// Every update still reaches the client, with the bad bytes replaced; the client hears of it once per
// instrument, and valid updates after it are untouched.
TEST_F(DepthHandlerTest, JsonReplacesTextNotValidUtf8AndReportsOncePerInstrument) {
    UseFormat(PayloadJSON);
    CThostFtdcDepthMarketDataField bad = FixedDepth();
    SetText(bad.ExchangeInstID, kGbkText);
    // Copied after the bad text was set, so it carries the same bytes and differs from bad in its
    // instrument only.
    CThostFtdcDepthMarketDataField otherBad = bad;
    SetText(otherBad.InstrumentID, "cu2405");
    const CThostFtdcDepthMarketDataField good = FixedDepth();

    // Updates 0, 1, 2 and 4 carry the bad text and 3 is valid. The two log messages belong to
    // update 0 (rb2405&rb2410) and update 2 (cu2405); updates 1 and 4 repeat an instrument already
    // reported.
    CThostFtdcDepthMarketDataField updates[] = {bad, bad, otherBad, good, otherBad};
    for (CThostFtdcDepthMarketDataField& update : updates) {
        spi.OnRtnDepthMarketData(&update);
    }

    // Filtering by code takes the log messages out, so index i here is update i.
    const std::vector<RecordedCall> documents = recorder::CallsWithCode(MSG_RTN_DEPTH_MARKET_DATA);
    ASSERT_EQ(documents.size(), 5u);
    // EF BF BD is U+FFFD, which replaces the lone B0 byte while the letter after it survives. The
    // literal is split because a hex escape takes every hex digit that follows, and "A" is one.
    const std::string replaced =
        "\n    \"ExchangeInstID\": \"\xEF\xBF\xBD"
        "A\",\n";
    for (std::size_t i : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(i);
        const std::string document = Document(documents[i]);
        EXPECT_NE(document.find(replaced), std::string::npos) << document;
        // accept also refuses ill-formed UTF-8, so this covers the whole document and not just the
        // replaced field.
        EXPECT_TRUE(nlohmann::json::accept(document)) << document;
    }
    EXPECT_EQ(documents[2].text, "cu2405");
    // The valid update has the same instrument as the reported one, so an earlier report must not
    // alter its text.
    EXPECT_EQ(Document(documents[3]), kFixedJson);

    const std::vector<RecordedCall> messages = recorder::CallsWithCode(MSG_LOG_TEXT);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].text.find("rb2405&rb2410"), std::string::npos) << Hex(messages[0].text);
    EXPECT_NE(messages[1].text.find("cu2405"), std::string::npos) << Hex(messages[1].text);
    EXPECT_EQ(messages[0].flag, 1);
}

}  // namespace
