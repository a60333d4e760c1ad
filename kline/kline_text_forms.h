// The pieces the live K-line files and the TDX import's whole files share: escaped XML texts and the JSON
// object of one K-line.
#ifndef TESSALY_KLINE_TEXT_FORMS_H
#define TESSALY_KLINE_TEXT_FORMS_H

#include <string>

#include <nlohmann/json.hpp>

#include "tessaly_ctp.h"

// Instrument IDs of combination instruments hold '&': every text written into XML is escaped.
inline std::string EscapeXml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// One K-line of a JSON K-line file, under the keys the file form gives it; Td is its date text.
inline nlohmann::json KlineJsonObject(const std::string& date, const KlineData& kline) {
    nlohmann::json object = nlohmann::json::object();
    object["Td"] = date;
    object["T"] = kline.t;
    object["O"] = kline.o;
    object["H"] = kline.h;
    object["L"] = kline.l;
    object["C"] = kline.c;
    object["V"] = kline.v;
    object["To"] = kline.to;
    object["Pc"] = kline.pc;
    object["Tc"] = kline.tc;
    return object;
}

// A JSON K-line document or object as the files hold it, with four-space indentation. A text that is not
// UTF-8 (a GBK instrument ID) is written with replacement characters, and the client is told so.
std::string PrintKlineJson(const nlohmann::json& value, const std::string& instrumentId);

#endif  // TESSALY_KLINE_TEXT_FORMS_H
