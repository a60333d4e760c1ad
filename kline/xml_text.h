// Texts spliced into the XML K-line files.
#ifndef TESSALY_XML_TEXT_H
#define TESSALY_XML_TEXT_H

#include <string>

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

#endif  // TESSALY_XML_TEXT_H
