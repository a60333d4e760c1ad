// XML and JSON tick files. Each stays one well-formed document: a closed file ends with its closing text,
// an append to a closed file first takes that text off, and closing a closed file adds nothing. A write
// that fails is undone, and the next append repairs what a crash left at the end.
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Puts the entries of one write at the append point; `ends` holds where each entry ends in `entries`. When
// they do not all fit (a full disk), as many whole leading entries as fit go in; returns how many. A file
// that cannot be opened is thrown; a write that fails leaves the file as it was before it.
size_t WriteEntries(const std::string& fileName, const TextForm& form, const std::string& entries,
                    const std::vector<size_t>& ends) {
    const AppendPoint point = FindAppendPoint(fileName, form);
    const std::string lead = point.afterEntry ? form.entrySeparator : "";
    auto put = [&](size_t count) {
        const size_t length = ends[count - 1];
        const std::string text = count == ends.size() ? lead + entries : lead + entries.substr(0, length);
        return platform::SpliceFileTail(fileName, point.offset, text, true);
    };
    platform::SpliceResult result = put(ends.size());
    if (result == platform::SpliceResult::kOpenFailed) throw std::runtime_error(form.openFailure + fileName);
    if (result == platform::SpliceResult::kWritten) return ends.size();
    // The most leading entries that fit: each try starts again at the append point, and one that fails puts
    // back what the last one that fit wrote. The first entry is tried alone first, so a disk still full
    // costs one more try only.
    size_t fits = 0;
    size_t fails = ends.size();
    while (fails - fits > 1) {
        const size_t count = fits == 0 ? 1 : fits + (fails - fits) / 2;
        result = put(count);
        if (result == platform::SpliceResult::kWritten) {
            fits = count;
        } else if (result == platform::SpliceResult::kWriteFailed) {
            fails = count;
        } else {
            break;
        }
    }
    return fits;
}

// Closes a file that is not closed yet; a closing that cannot be written leaves the file as it was.
void CloseFile(const std::string& fileName, const TextForm& form) {
    const AppendPoint point = FindAppendPoint(fileName, form);
    if (!point.known || point.closed) return;
    const std::string text = std::string(point.afterEntry ? form.closingLead : "") + form.closing;
    platform::SpliceFileTail(fileName, point.offset, text, false);
}

// The text of one entry, built without a stream: integers in decimal and doubles with two fixed decimals,
// the bytes a stream in the classic locale gives.
class EntryText {
  public:
    explicit EntryText(std::string& text) : text_(text) {}
    EntryText& operator<<(const char* piece) {
        text_ += piece;
        return *this;
    }
    template <typename Integer>
    EntryText& Whole(Integer value) {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        text_.append(digits, end.ptr);
        return *this;
    }
    EntryText& Fixed(double value) {
        // Where the extended type holds a double times 100 exactly, the rounding to a whole count of
        // hundredths is exact too (to nearest, ties to even, as the stream rounds).
        if (std::numeric_limits<long double>::digits >= 64 && std::fabs(value) < 1e16) {
            const long long hundredths = std::llrint(static_cast<long double>(value) * 100);
            uint64_t count =
                hundredths < 0 ? 0 - static_cast<uint64_t>(hundredths) : static_cast<uint64_t>(hundredths);
            char digits[24];
            char* start = digits + sizeof digits;
            for (int place = 0; place < 2; ++place, count /= 10)
                *--start = static_cast<char>('0' + count % 10);
            *--start = '.';
            do {
                *--start = static_cast<char>('0' + count % 10);
                count /= 10;
            } while (count > 0);
            if (std::signbit(value)) *--start = '-';
            text_.append(start, digits + sizeof digits);
            return *this;
        }
        // Room for the 309 integer digits of the largest double.
        char digits[400];
        const std::to_chars_result end =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
        text_.append(digits, end.ptr);
        return *this;
    }
    // A JSON number, or null for a value JSON cannot hold (NaN, infinities), so the file stays a document
    // that other programs can read.
    EntryText& JsonNumber(double value) {
        if (!std::isfinite(value)) return *this << "null";
        return Fixed(value);
    }

  private:
    std::string& text_;
};

void AppendTickXml(std::string& out, const TickData& tick) {
    EntryText text(out);
    text << "<tick><t>";
    text.Whole(+tick.t) << "</t><ms>";
    text.Whole(static_cast<unsigned>(tick.ms)) << "</ms><op>";
    text.Fixed(tick.op) << "</op><hp>";
    text.Fixed(tick.hp) << "</hp><lop>";
    text.Fixed(tick.lop) << "</lop><lp>";
    text.Fixed(tick.lp) << "</lp><ap>";
    text.Fixed(tick.ap) << "</ap><v>";
    text.Whole(+tick.v) << "</v><oi>";
    text.Whole(+tick.oi) << "</oi><tv>";
    text.Whole(+tick.tv) << "</tv><tt>";
    text.Fixed(tick.tt) << "</tt><bp1>";
    text.Fixed(tick.bp1) << "</bp1><bv1>";
    text.Whole(+tick.bv1) << "</bv1><ap1>";
    text.Fixed(tick.ap1) << "</ap1><av1>";
    text.Whole(+tick.av1) << "</av1></tick>";
}

void AppendTickJson(std::string& out, const TickData& tick) {
    EntryText text(out);
    text << "{\"t\":";
    text.Whole(+tick.t) << ",\"ms\":";
    text.Whole(static_cast<unsigned>(tick.ms)) << ",\"op\":";
    text.JsonNumber(tick.op) << ",\"hp\":";
    text.JsonNumber(tick.hp) << ",\"lop\":";
    text.JsonNumber(tick.lop) << ",\"lp\":";
    text.JsonNumber(tick.lp) << ",\"ap\":";
    text.JsonNumber(tick.ap) << ",\"v\":";
    text.Whole(+tick.v) << ",\"oi\":";
    text.Whole(+tick.oi) << ",\"tv\":";
    text.Whole(+tick.tv) << ",\"tt\":";
    text.JsonNumber(tick.tt) << ",\"bp1\":";
    text.JsonNumber(tick.bp1) << ",\"bv1\":";
    text.Whole(+tick.bv1) << ",\"ap1\":";
    text.JsonNumber(tick.ap1) << ",\"av1\":";
    text.Whole(+tick.av1) << "}";
}

// The entries of one write are built in a buffer the store keeps, so a flush does not wait for fresh memory;
// one that grew very large is given back.
class EntryBuffer {
  public:
    EntryBuffer(std::string& buffer, size_t entries) : buffer_(buffer) {
        buffer_.clear();
        buffer_.reserve(entries * 300);
    }
    ~EntryBuffer() {
        if (buffer_.capacity() > (size_t{8} << 20)) std::string().swap(buffer_);
    }
    EntryBuffer(const EntryBuffer&) = delete;
    EntryBuffer& operator=(const EntryBuffer&) = delete;
    std::string& text() { return buffer_; }

  private:
    std::string& buffer_;
};

}  // namespace

std::string TickDataStorage::tickToXml(const TickData& tick) {
    std::string text;
    AppendTickXml(text, tick);
    return text;
}

std::string TickDataStorage::tickToJson(const TickData& tick) {
    std::string text;
    AppendTickJson(text, tick);
    return text;
}

namespace {

// Writes the entries of one flush in one of the two text forms and reports what went in; a write that did
// not take every tick is thrown with *written set to the leading ticks that went in.
template <typename AppendEntry>
void WriteTextTicks(TickDataStorage& storage, std::string& textBuffer, const std::string& fileName,
                    const std::vector<TickData>& ticks, const TextForm& form, const char* name,
                    const char* firstLead, const char* nextLead, AppendEntry appendEntry, size_t* written) {
    if (written != nullptr) *written = 0;
    if (ticks.empty()) return;
    try {
        // Each entry goes out with its line end, all in one write.
        EntryBuffer buffer(textBuffer, ticks.size());
        std::string& entries = buffer.text();
        std::vector<size_t> ends;
        ends.reserve(ticks.size());
        for (size_t i = 0; i < ticks.size(); ++i) {
            entries += i == 0 ? firstLead : nextLead;
            appendEntry(entries, ticks[i]);
            ends.push_back(entries.size());
        }
        const size_t count = WriteEntries(fileName, form, entries, ends);
        if (written != nullptr) *written = count;
        if (count > 0) {
            storage.logMessage(
                (std::string("写入") + name + "数据：" + std::to_string(count) + "条，文件：" + fileName)
                    .c_str());
        }
        if (count < ticks.size()) throw std::runtime_error("数据写入不完整：" + fileName);
    } catch (const std::exception& error) {
        storage.logMessage((std::string(name) + "写入失败：" + error.what()).c_str());
        throw;
    }
}

void AppendXmlLine(std::string& out, const TickData& tick) {
    AppendTickXml(out, tick);
    out += "\r\n";
}

}  // namespace

void TickDataStorage::writeXmlData(const std::string& fileName, const std::vector<TickData>& ticks) {
    writeTextData(StorageXML, fileName, ticks, nullptr);
}

void TickDataStorage::writeJsonData(const std::string& fileName, const std::vector<TickData>& ticks) {
    writeTextData(StorageJSON, fileName, ticks, nullptr);
}

void TickDataStorage::writeTextData(int32_t mode, const std::string& fileName,
                                    const std::vector<TickData>& ticks, size_t* written) {
    if (mode == StorageXML) {
        WriteTextTicks(*this, textBuffer_, fileName, ticks, kXmlForm, "XML", "  ", "  ", AppendXmlLine,
                       written);
    } else {
        WriteTextTicks(*this, textBuffer_, fileName, ticks, kJsonForm, "JSON", "  ", ",\r\n  ",
                       AppendTickJson, written);
    }
}

void TickDataStorage::closeFiles(int32_t mode) {
    const TextForm* form = mode == StorageXML ? &kXmlForm : mode == StorageJSON ? &kJsonForm : nullptr;
    if (form == nullptr) return;
    // A key whose path cannot be built has no file; the keys after it still get their files closed.
    std::exception_ptr firstError;
    for (auto& item : tickCache) {
        std::string instrumentID;
        std::string tradingDay;
        if (!SplitInstrumentAndDay(item.first, &instrumentID, &tradingDay)) continue;
        try {
            std::string fileName = generateFileName(instrumentID, tradingDay, mode);
            // An empty file has no preamble yet: the next flush gives it one, so it is not closed here.
            if (!fileExists(fileName) || FileSize(fileName) <= 0) continue;
            CloseFile(fileName, *form);
        } catch (const std::exception&) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (firstError) std::rethrow_exception(firstError);
}
