// The XML and JSON documents of a depth update (PayloadXML and PayloadJSON).
#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "custom_md_spi.h"
#include "json_text.h"
#include "vendor_text.h"

namespace {

// One depth of the order book with both sides together. ReadBook fills it by position with brace
// lists, so changing the order of the fields silently swaps values unless the lists change with
// it.
struct BookLevel {
    double bidPrice;
    int bidVolume;
    double askPrice;
    int askVolume;
};

// The vendor record numbers its book fields instead of using an array; this gathers them so both
// document makers can loop. Index k holds level k + 1, so levels[0] is level 1. The reference to
// an array of exactly five makes the compiler reject any other size.
void ReadBook(const CThostFtdcDepthMarketDataField& depth, BookLevel (&levels)[5]) {
    levels[0] = {depth.BidPrice1, depth.BidVolume1, depth.AskPrice1, depth.AskVolume1};
    levels[1] = {depth.BidPrice2, depth.BidVolume2, depth.AskPrice2, depth.AskVolume2};
    levels[2] = {depth.BidPrice3, depth.BidVolume3, depth.AskPrice3, depth.AskVolume3};
    levels[3] = {depth.BidPrice4, depth.BidVolume4, depth.AskPrice4, depth.AskVolume4};
    levels[4] = {depth.BidPrice5, depth.BidVolume5, depth.AskPrice5, depth.AskVolume5};
}

nlohmann::json DepthJsonDocument(const CThostFtdcDepthMarketDataField* depth) {
    if (depth == nullptr) {
        return nlohmann::json::object();
    }
    nlohmann::json document;
    document["InstrumentID"] = FieldText(depth->InstrumentID);
    document["ExchangeID"] = FieldText(depth->ExchangeID);
    document["ExchangeInstID"] = FieldText(depth->ExchangeInstID);
    document["TradingDay"] = FieldText(depth->TradingDay);
    document["ActionDay"] = FieldText(depth->ActionDay);
    document["UpdateTime"] = FieldText(depth->UpdateTime);
    document["UpdateMillisec"] = depth->UpdateMillisec;
    document["LastPrice"] = depth->LastPrice;
    document["AveragePrice"] = depth->AveragePrice;
    document["PreClosePrice"] = depth->PreClosePrice;
    document["OpenPrice"] = depth->OpenPrice;
    document["HighestPrice"] = depth->HighestPrice;
    document["LowestPrice"] = depth->LowestPrice;
    document["ClosePrice"] = depth->ClosePrice;
    document["PreSettlementPrice"] = depth->PreSettlementPrice;
    document["SettlementPrice"] = depth->SettlementPrice;
    document["UpperLimitPrice"] = depth->UpperLimitPrice;
    document["LowerLimitPrice"] = depth->LowerLimitPrice;
    document["BandingUpperPrice"] = depth->BandingUpperPrice;
    document["BandingLowerPrice"] = depth->BandingLowerPrice;
    document["Volume"] = depth->Volume;
    document["Turnover"] = depth->Turnover;
    document["OpenInterest"] = depth->OpenInterest;
    document["PreOpenInterest"] = depth->PreOpenInterest;
    document["PreDelta"] = depth->PreDelta;
    document["CurrDelta"] = depth->CurrDelta;

    BookLevel levels[5];
    ReadBook(*depth, levels);
    nlohmann::json book = nlohmann::json::array();
    for (int k = 0; k < 5; ++k) {
        book.push_back({{"Level", k + 1},
                        {"BidPrice", levels[k].bidPrice},
                        {"BidVolume", levels[k].bidVolume},
                        {"AskPrice", levels[k].askPrice},
                        {"AskVolume", levels[k].askVolume}});
    }
    document["OrderBook"] = std::move(book);
    return document;
}

// Runs inside the catch handlers of MakeJsonPayload, so nothing may escape: building the message
// can itself throw, and an exception leaving a noexcept function ends the process. A null reason,
// used when the thrown object is no std::exception, leaves out the detail part.
void ReportJsonFailure(CustomMdSpi& spi, const char* reason) noexcept {
    try {
        std::string message = "错误:生成 JSON 行情失败";
        if (reason != nullptr) {
            message += "：";
            message += reason;
        }
        spi.ReportMessage(message.c_str());
    } catch (...) {
        // Out of memory for the message itself: the update is lost either way, the vendor thread goes on.
    }
}

}  // namespace

// The document owns every node it creates and frees them at return, so no element is deleted here.
// An element appears in the output only once it is inserted, and in insertion order, unlike the
// sorted keys of the JSON form.
std::string CustomMdSpi::DepthDataToXml(const CThostFtdcDepthMarketDataField* depth) {
    if (depth == nullptr) {
        return std::string();
    }
    tinyxml2::XMLDocument document;
    document.InsertFirstChild(document.NewDeclaration());
    tinyxml2::XMLElement* root = document.NewElement("MarketData");
    document.InsertEndChild(root);

    tinyxml2::XMLElement* basic = document.NewElement("BasicInfo");
    // FieldText returns a temporary that lives until the end of the statement. That is long enough
    // because SetAttribute copies the text; characters such as & and < are escaped when the
    // document is printed.
    basic->SetAttribute("InstrumentID", FieldText(depth->InstrumentID).c_str());
    basic->SetAttribute("ExchangeID", FieldText(depth->ExchangeID).c_str());
    basic->SetAttribute("ExchangeInstID", FieldText(depth->ExchangeInstID).c_str());
    basic->SetAttribute("TradingDay", FieldText(depth->TradingDay).c_str());
    basic->SetAttribute("ActionDay", FieldText(depth->ActionDay).c_str());
    basic->SetAttribute("UpdateTime", FieldText(depth->UpdateTime).c_str());
    basic->SetAttribute("UpdateMillisec", depth->UpdateMillisec);
    root->InsertEndChild(basic);

    tinyxml2::XMLElement* prices = document.NewElement("PriceInfo");
    // tinyxml2 writes doubles with 17 significant digits, so they read back exactly but may look
    // long: 0.1 becomes 0.10000000000000001, where the JSON form gives 0.1.
    prices->SetAttribute("LastPrice", depth->LastPrice);
    prices->SetAttribute("AveragePrice", depth->AveragePrice);
    prices->SetAttribute("PreClosePrice", depth->PreClosePrice);
    prices->SetAttribute("OpenPrice", depth->OpenPrice);
    prices->SetAttribute("HighestPrice", depth->HighestPrice);
    prices->SetAttribute("LowestPrice", depth->LowestPrice);
    prices->SetAttribute("ClosePrice", depth->ClosePrice);
    prices->SetAttribute("PreSettlementPrice", depth->PreSettlementPrice);
    prices->SetAttribute("SettlementPrice", depth->SettlementPrice);
    prices->SetAttribute("UpperLimitPrice", depth->UpperLimitPrice);
    prices->SetAttribute("LowerLimitPrice", depth->LowerLimitPrice);
    prices->SetAttribute("BandingUpperPrice", depth->BandingUpperPrice);
    prices->SetAttribute("BandingLowerPrice", depth->BandingLowerPrice);
    root->InsertEndChild(prices);

    tinyxml2::XMLElement* volumes = document.NewElement("VolumeInfo");
    volumes->SetAttribute("Volume", depth->Volume);
    volumes->SetAttribute("Turnover", depth->Turnover);
    volumes->SetAttribute("OpenInterest", depth->OpenInterest);
    volumes->SetAttribute("PreOpenInterest", depth->PreOpenInterest);
    volumes->SetAttribute("PreDelta", depth->PreDelta);
    volumes->SetAttribute("CurrDelta", depth->CurrDelta);
    root->InsertEndChild(volumes);

    BookLevel levels[5];
    ReadBook(*depth, levels);
    tinyxml2::XMLElement* book = document.NewElement("OrderBook");
    for (int k = 0; k < 5; ++k) {
        // Here the level number is part of the element name, Level1 to Level5, not a value as in
        // the JSON form. The name is copied into the document, so this local may end with the
        // pass.
        const std::string name = "Level" + std::to_string(k + 1);
        tinyxml2::XMLElement* level = document.NewElement(name.c_str());
        level->SetAttribute("BidPrice", levels[k].bidPrice);
        level->SetAttribute("BidVolume", levels[k].bidVolume);
        level->SetAttribute("AskPrice", levels[k].askPrice);
        level->SetAttribute("AskVolume", levels[k].askVolume);
        book->InsertEndChild(level);
    }
    root->InsertEndChild(book);

    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStrSize counts the terminating zero, so a text of 10 characters reports 11; the subtraction
    // keeps that zero out of the returned string.
    return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

std::string CustomMdSpi::DepthDataToJson(const CThostFtdcDepthMarketDataField* depth) {
    return DepthJsonDocument(depth).dump(4);
}

std::string CustomMdSpi::MakeJsonPayload(const CThostFtdcDepthMarketDataField* depth) {
    try {
        // GBK names are common in vendor texts: deliver the update with replacement characters rather than
        // dropping it, and tell the client once per instrument.
        bool replaced = false;
        std::string text = PrintJson(DepthJsonDocument(depth), 4, &replaced);
        if (replaced) {
            const std::string instrument = FieldText(depth->InstrumentID);
            if (invalidUtf8Reported.insert(instrument).second) {
                const std::string message =
                    "警告:合约 " + instrument +
                    " 的行情含有非 UTF-8 文本，JSON 行情中已用替换字符代替（每个合约只提示一次）";
                ReportMessage(message.c_str());
            }
        }
        return text;
    } catch (const std::exception& error) {
        ReportJsonFailure(*this, error.what());
    } catch (...) {
        ReportJsonFailure(*this, nullptr);
    }
    return std::string();
}
