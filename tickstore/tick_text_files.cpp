// XML and JSON tick files. Each stays one well-formed document: a closed file ends with its closing text,
// an append to a closed file first takes that text off, and closing a closed file adds nothing.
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

namespace {

std::streamoff FileSize(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary | std::ios::ate);
    if (!file.is_open()) return -1;
    return file.tellg();
}

bool EndsWithText(const std::string& fileName, const char* text) {
    const std::streamoff length = static_cast<std::streamoff>(std::strlen(text));
    std::ifstream file(fileName, std::ios::binary | std::ios::ate);
    if (!file.is_open()) return false;
    std::streamoff size = file.tellg();
    if (size < length) return false;
    std::string tail(static_cast<size_t>(length), '\0');
    file.seekg(size - length, std::ios::beg);
    file.read(&tail[0], length);
    return file.gcount() == length && tail == text;
}

// Reopens a closed file for entries: the closing text comes off its end.
void TakeOffClosing(const std::string& fileName, const char* closing) {
    if (!EndsWithText(fileName, closing)) return;
    std::streamoff size = FileSize(fileName);
    std::filesystem::resize_file(platform::FsPath(fileName),
                                 static_cast<std::uintmax_t>(size) - std::strlen(closing));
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
        TakeOffClosing(fileName, kXmlTickClosing);
        std::ofstream file(fileName, std::ios::binary | std::ios::app);
        if (!file.is_open()) throw std::runtime_error("无法打开XML文件：" + fileName);
        for (const TickData& tick : ticks) file << "  " << tickToXml(tick) << "\r\n";
        file.flush();
        file.close();
        logMessage(("写入XML数据：" + std::to_string(ticks.size()) + "条，文件：" + fileName).c_str());
    } catch (const std::exception& error) {
        logMessage((std::string("XML写入失败：") + error.what()).c_str());
        throw;
    }
}

void TickDataStorage::writeJsonData(const std::string& fileName, const std::vector<TickData>& ticks) {
    if (ticks.empty()) return;
    try {
        TakeOffClosing(fileName, kJsonTickClosing);
        // Anything beyond the 2-byte preamble is an earlier entry that the first new one follows.
        bool separator = FileSize(fileName) > 2;
        std::ofstream file(fileName, std::ios::binary | std::ios::app);
        if (!file.is_open()) throw std::runtime_error("无法打开JSON文件：" + fileName);
        if (separator) file << ",\r\n";
        file << "  " << tickToJson(ticks.front());
        for (size_t i = 1; i < ticks.size(); ++i) file << ",\r\n  " << tickToJson(ticks[i]);
        file.flush();
        file.close();
        logMessage(("写入JSON数据：" + std::to_string(ticks.size()) + "条，文件：" + fileName).c_str());
    } catch (const std::exception& error) {
        logMessage((std::string("JSON写入失败：") + error.what()).c_str());
        throw;
    }
}

void TickDataStorage::closeFiles(int32_t mode) {
    const char* closing = mode == StorageXML    ? kXmlTickClosing
                          : mode == StorageJSON ? kJsonTickClosing
                                                : nullptr;
    if (closing == nullptr) return;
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
            if (!fileExists(fileName) || FileSize(fileName) <= 0 || EndsWithText(fileName, closing)) continue;
            std::ofstream file(fileName, std::ios::binary | std::ios::app);
            if (!file.is_open()) continue;
            file << closing;
            file.close();
        } catch (const std::exception&) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (firstError) std::rethrow_exception(firstError);
}
