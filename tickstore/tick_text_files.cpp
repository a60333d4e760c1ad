// XML and JSON tick files. Each stays one well-formed document: a closed file ends with its closing text,
// an append to a closed file first takes that text off, and closing a closed file adds nothing. A write
// that fails is undone, and the next append repairs what a crash left at the end.
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tick_data_storage.h"
#include "paths.h"
#include "tick_text_files.h"
#include "file_splice.h"

namespace {

std::streamoff FileSize(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary | std::ios::ate);
    if (!file.is_open()) return -1;
    return file.tellg();
}

// Far more than one entry: the tail of a file holds its last whole entry within this many bytes.
constexpr size_t kTailWindow = 4096;

// The pieces of one text form that an append or a closing has to recognise or write.
struct TextForm {
    const char* entryEnd;        // the last characters of a whole entry
    const char* entrySeparator;  // between a whole entry and the next one
    const char* closingLead;     // between a whole entry and the closing text
    const char* preamble;
    const char* closing;
    const char* openFailure;
};

const TextForm kXmlForm{"</tick>", "\r\n", "\r\n", kXmlTickPreamble, kXmlTickClosing, "无法打开XML文件："};
const TextForm kJsonForm{"}", ",\r\n", "", kJsonTickPreamble, kJsonTickClosing, "无法打开JSON文件："};

// Where new text goes: right after the last whole entry of the file, or after the preamble when it holds
// none. Whatever lies beyond (a closing text, a line end cut short, an entry cut off by a crash or a full
// disk) is replaced, so the document stays whole. A file whose end cannot be recognised is written at its
// end, before its closing text when it has one.
struct AppendPoint {
    bool known = false;  // the file could be read
    uint64_t offset = 0;
    bool afterEntry = false;
    bool closed = false;  // the file ends with its closing text
};

AppendPoint FindAppendPoint(const std::string& fileName, const TextForm& form) {
    AppendPoint point;
    uint64_t size = 0;
    std::string tail;
    if (!platform::ReadFileTail(fileName, kTailWindow, &size, &tail)) return point;
    point.known = true;
    const size_t closingLength = std::strlen(form.closing);
    point.closed = tail.size() >= closingLength &&
                   tail.compare(tail.size() - closingLength, closingLength, form.closing) == 0;
    const uint64_t tailStart = size - tail.size();
    const size_t entry = tail.rfind(form.entryEnd);
    const size_t preambleLength = std::strlen(form.preamble);
    if (entry != std::string::npos) {
        point.offset = tailStart + entry + std::strlen(form.entryEnd);
        point.afterEntry = true;
    } else if (tailStart == 0 && tail.compare(0, preambleLength, form.preamble) == 0) {
        point.offset = preambleLength;
    } else {
        point.offset = point.closed ? size - closingLength : size;
    }
    return point;
}

// Puts the entries of one write at the append point; a failure leaves the file as it was and throws.
void WriteEntries(const std::string& fileName, const TextForm& form, const std::string& entries) {
    const AppendPoint point = FindAppendPoint(fileName, form);
    const std::string text = (point.afterEntry ? form.entrySeparator : "") + entries;
    switch (platform::SpliceFileTail(fileName, point.offset, text, true)) {
        case platform::SpliceResult::kWritten:
            return;
        case platform::SpliceResult::kOpenFailed:
            throw std::runtime_error(form.openFailure + fileName);
        case platform::SpliceResult::kWriteFailed:
            throw std::runtime_error("数据写入不完整：" + fileName);
    }
}

// Closes a file that is not closed yet; a closing that cannot be written leaves the file as it was.
void CloseFile(const std::string& fileName, const TextForm& form) {
    const AppendPoint point = FindAppendPoint(fileName, form);
    if (!point.known || point.closed) return;
    const std::string text = std::string(point.afterEntry ? form.closingLead : "") + form.closing;
    platform::SpliceFileTail(fileName, point.offset, text, false);
}

std::ostringstream NumberStream() {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(2);
    return text;
}

// A JSON number, or null for a value JSON cannot hold (NaN, infinities), so the file stays a document that
// other programs can read.
struct JsonNumber {
    double value;
};

std::ostream& operator<<(std::ostream& out, JsonNumber number) {
    if (!std::isfinite(number.value)) return out << "null";
    return out << number.value;
}

}  // namespace

std::string TickDataStorage::tickToXml(const TickData& tick) {
    std::ostringstream text = NumberStream();
    text << "<tick><t>" << tick.t << "</t><ms>" << static_cast<unsigned>(tick.ms) << "</ms><op>" << tick.op
         << "</op><hp>" << tick.hp << "</hp><lop>" << tick.lop << "</lop><lp>" << tick.lp << "</lp><ap>"
         << tick.ap << "</ap><v>" << tick.v << "</v><oi>" << tick.oi << "</oi><tv>" << tick.tv << "</tv><tt>"
         << tick.tt << "</tt><bp1>" << tick.bp1 << "</bp1><bv1>" << tick.bv1 << "</bv1><ap1>" << tick.ap1
         << "</ap1><av1>" << tick.av1 << "</av1></tick>";
    return text.str();
}

std::string TickDataStorage::tickToJson(const TickData& tick) {
    std::ostringstream text = NumberStream();
    text << "{\"t\":" << tick.t << ",\"ms\":" << static_cast<unsigned>(tick.ms)
         << ",\"op\":" << JsonNumber{tick.op} << ",\"hp\":" << JsonNumber{tick.hp}
         << ",\"lop\":" << JsonNumber{tick.lop} << ",\"lp\":" << JsonNumber{tick.lp}
         << ",\"ap\":" << JsonNumber{tick.ap} << ",\"v\":" << tick.v << ",\"oi\":" << tick.oi
         << ",\"tv\":" << tick.tv << ",\"tt\":" << JsonNumber{tick.tt} << ",\"bp1\":" << JsonNumber{tick.bp1}
         << ",\"bv1\":" << tick.bv1 << ",\"ap1\":" << JsonNumber{tick.ap1} << ",\"av1\":" << tick.av1 << "}";
    return text.str();
}

void TickDataStorage::writeXmlData(const std::string& fileName, const std::vector<TickData>& ticks) {
    if (ticks.empty()) return;
    try {
        // Each entry goes out with its line end, all in one write.
        std::string entries;
        for (const TickData& tick : ticks) entries += "  " + tickToXml(tick) + "\r\n";
        WriteEntries(fileName, kXmlForm, entries);
        logMessage(("写入XML数据：" + std::to_string(ticks.size()) + "条，文件：" + fileName).c_str());
    } catch (const std::exception& error) {
        logMessage((std::string("XML写入失败：") + error.what()).c_str());
        throw;
    }
}

void TickDataStorage::writeJsonData(const std::string& fileName, const std::vector<TickData>& ticks) {
    if (ticks.empty()) return;
    try {
        std::string entries = "  " + tickToJson(ticks.front());
        for (size_t i = 1; i < ticks.size(); ++i) entries += ",\r\n  " + tickToJson(ticks[i]);
        WriteEntries(fileName, kJsonForm, entries);
        logMessage(("写入JSON数据：" + std::to_string(ticks.size()) + "条，文件：" + fileName).c_str());
    } catch (const std::exception& error) {
        logMessage((std::string("JSON写入失败：") + error.what()).c_str());
        throw;
    }
}

void TickDataStorage::closeFiles(int32_t mode) {
    const TextForm* form = mode == StorageXML ? &kXmlForm : mode == StorageJSON ? &kJsonForm : nullptr;
    if (form == nullptr) return;
    // A key whose path cannot be built has no file; the keys after it still get their files closed.
    std::exception_ptr firstError;
    for (auto& item : tickCache) {
        const std::string& key = item.first;
        size_t underscore = key.find('_');
        if (underscore == std::string::npos) continue;
        try {
            std::string fileName =
                generateFileName(key.substr(0, underscore), key.substr(underscore + 1), mode);
            // An empty file has no preamble yet: the next flush gives it one, so it is not closed here.
            if (!fileExists(fileName) || FileSize(fileName) <= 0) continue;
            CloseFile(fileName, *form);
        } catch (const std::exception&) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (firstError) std::rethrow_exception(firstError);
}
