// The fixed texts of XML and JSON tick files. Preambles end in LF, closings in CR LF, on every platform.
#ifndef TESSALY_TICK_TEXT_FILES_H
#define TESSALY_TICK_TEXT_FILES_H

constexpr const char* kXmlTickPreamble = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TickDataList>\n";
constexpr const char* kJsonTickPreamble = "[\n";
constexpr const char* kXmlTickClosing = "</TickDataList>\r\n";
constexpr const char* kJsonTickClosing = "\r\n]\r\n";

#endif  // TESSALY_TICK_TEXT_FILES_H
