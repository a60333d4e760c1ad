#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "file_splice.h"
#include "kline_file_guard.h"
#include "kline_manager.h"
#include "paths.h"
#include "store_settings.h"
#include "replacement_file.h"
#include "json_text.h"
#include "kline_text_forms.h"
#include "xml_kline_scan.h"
#include "local_time.h"

namespace {

const char kRecordClosingLine[] = "    </K>\r\n";
const char kDayClosingLine[] = "  </TradingDay>\r\n";
const char kRootClosingLine[] = "</KlineData>\r\n";
// The end of a file first read for an append: a day of minute bars, most often, so the last TradingDay
// line is in it.
constexpr size_t kXmlScanWindow = 256 * 1024;

// The whole text of the conversion: a fixed form of a large value has hundreds of digits.
std::string Format(const char* format, double value) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof(buffer), format, value);
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), format, value);
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string KlineRecordLines(const KlineData& kline) {
    std::string lines = "    <K>\r\n";
    lines += "      <t>" + std::to_string(kline.t) + "</t>\r\n";
    lines += "      <o>" + Format("%g", kline.o) + "</o>\r\n";
    lines += "      <h>" + Format("%g", kline.h) + "</h>\r\n";
    lines += "      <l>" + Format("%g", kline.l) + "</l>\r\n";
    lines += "      <c>" + Format("%g", kline.c) + "</c>\r\n";
    lines += "      <v>" + std::to_string(kline.v) + "</v>\r\n";
    lines += "      <to>" + Format("%.2f", kline.to) + "</to>\r\n";
    lines += "      <pc>" + std::to_string(kline.pc) + "</pc>\r\n";
    lines += "      <tc>" + std::to_string(kline.tc) + "</tc>\r\n";
    lines += "    </K>\r\n";
    return lines;
}

// False when the file cannot be opened or read through.
bool ReadWholeFile(const std::string& path, std::string* content) {
    try {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        if (!in.is_open()) return false;
        content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !in.bad();
    } catch (...) {
        return false;
    }
}

// Deeper than any K-line file this library writes (three levels) could ever need; a deeper document is
// refused before it is parsed, since the parser and the printer go down one call per level and this runs on
// the vendor's thread, whose stack may be small.
constexpr size_t kMaxJsonDepth = 32;

// Follows the nesting of the first JSON value of a text and stops as soon as it is too deep.
class JsonDepthCheck : public nlohmann::json::json_sax_t {
  public:
    bool tooDeep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t) override { return Enter(); }
    bool end_array() override { return Leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        return false;
    }

  private:
    bool Enter() {
        if (++depth_ > kMaxJsonDepth) tooDeep = true;
        return !tooDeep;
    }
    bool Leave() {
        --depth_;
        return true;
    }
    size_t depth_ = 0;
};

// True when the first JSON value of the text nests no deeper than the limit (or does not parse at all:
// the parse then reports why).
bool JsonDepthAllowed(const std::string& text) {
    JsonDepthCheck check;
    nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, false);
    return !check.tooDeep;
}

// Reports an append that did not go through with the text of its kind of failure and the path.
void ReportFailedAppend(platform::SpliceResult result, const char* openFailure, const char* writeFailure,
                        const std::string& path) {
    if (result == platform::SpliceResult::kOpenFailed)
        KlineManager::ReportKlineMessage((openFailure + path).c_str());
    if (result == platform::SpliceResult::kWriteFailed)
        KlineManager::ReportKlineMessage((writeFailure + path).c_str());
}

// True when the locked file holds what its last writer in this process left: the same stamp (on POSIX the
// change time, which no writer can set back, with it) and, read back, the bytes around the place where the
// next record goes and the line that opened the open TradingDay element. A change that keeps the size and
// the modification time does not pass.
bool EndStillHolds(const KlineFileGuard& guard) {
    const KlineFileEnd& end = guard.end();
    const platform::FileWriteLock& lock = guard.lock();
    if (!end.known || !lock.OnFile() || !(lock.stamp() == end.stamp) || end.offset < end.before.size()) {
        return false;
    }
    std::string bytes;
    if (!lock.ReadAt(end.offset - end.before.size(), end.before.size() + end.closing.size(), &bytes) ||
        bytes.compare(0, end.before.size(), end.before) != 0 ||
        bytes.compare(end.before.size(), std::string::npos, end.closing) != 0) {
        return false;
    }
    return end.dayLineText.empty() ||
           (lock.ReadAt(end.dayLine, end.dayLineText.size(), &bytes) && bytes == end.dayLineText);
}

// Beside a JSON K-line file while a record is spliced into it: what a kill mid-write needs undone. A name no
// other writer uses: the whole rewrites write beside the file under ".tmp".
const char kJsonJournalSuffix[] = ".journal";

// How the last K-line object of a printed document ends.
const char kJsonObjectEnd[] = "        }";
// How much of a JSON K-line file's head and end the first append of a process reads: the head's members,
// the last K-line object and the members after the array.
constexpr size_t kJsonHeadRead = 512;
constexpr size_t kJsonTailRead = 2048;

// One K-line object as the document prints it inside "klines": eight more spaces on every line, CR LF.
std::string NestedKlineObject(const std::string& object) {
    std::string nested = "        ";
    nested.reserve(object.size() * 3 / 2);
    for (char c : object) {
        if (c == '\n') {
            nested += "\r\n        ";
        } else {
            nested += c;
        }
    }
    return nested;
}

// The text that follows the last K-line object of a printed document: the end of "klines" and the members
// after it, when they are plain values; empty when they are not (the next append then prints the whole).
std::string JsonTailAfterKlines(const nlohmann::json& document) {
    auto member = document.find("klines");
    if (member == document.end() || !member->is_array() || member->empty() || !member->back().is_object()) {
        return std::string();
    }
    std::string tail = "\r\n    ]";
    for (++member; member != document.end(); ++member) {
        if (member->is_structured()) return std::string();
        tail += ",\r\n    " + nlohmann::json(member.key()).dump() + ": " + member->dump();
    }
    return tail + "\r\n}\r\n";
}

// The text the printer gives a plain value, or empty when the text does not hold exactly one such value.
std::string Reprinted(const std::string& text) {
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || value.is_structured()) return std::string();
    return PrintJson(value, -1);
}

// Where the next object goes in a JSON K-line file whose head and end are exactly as this library prints
// them: the head's members, "klines" opening on a line of its own, and at the end a K-line object printed
// as the library prints it, closing the array, followed by plain members. Reads the first and last bytes of
// the file only; false when they do not decide it.
bool ReadOwnJsonEnd(const platform::FileWriteLock& lock, KlineFileEnd* end) {
    if (!lock.OnFile()) return false;
    const uint64_t size = lock.stamp().size;
    std::string head;
    if (!lock.ReadAt(0, static_cast<size_t>(std::min<uint64_t>(size, kJsonHeadRead)), &head)) return false;
    const std::string opening = "{\r\n    \"createTime\": ";
    const std::string between = ",\r\n    \"instrumentID\": ";
    const std::string klines = ",\r\n    \"klines\": [\r\n        {\r\n";
    if (head.compare(0, opening.size(), opening) != 0) return false;
    const size_t created = opening.size();
    const size_t createdEnd = head.find(',', created);
    if (createdEnd == std::string::npos || head.compare(createdEnd, between.size(), between) != 0)
        return false;
    const std::string createTime = head.substr(created, createdEnd - created);
    if (createTime.empty() || Reprinted(createTime) != createTime) return false;
    const size_t id = createdEnd + between.size();
    size_t idEnd = id + 1;
    while (idEnd < head.size() && head[idEnd] != '"') idEnd += head[idEnd] == '\\' ? 2 : 1;
    if (id >= head.size() || head[id] != '"' || idEnd >= head.size()) return false;
    const std::string instrument = head.substr(id, idEnd + 1 - id);
    if (Reprinted(instrument) != instrument || head.compare(idEnd + 1, klines.size(), klines) != 0)
        return false;

    const size_t length = static_cast<size_t>(std::min<uint64_t>(size, kJsonTailRead));
    std::string tail;
    if (!lock.ReadAt(size - length, length, &tail)) return false;
    const std::string arrayEnd = std::string(kJsonObjectEnd) + "\r\n    ]";
    const size_t last = tail.rfind(arrayEnd);
    if (last == std::string::npos) return false;
    // What follows the array: its members, printed again from what they read as, are these very bytes.
    const std::string closing = tail.substr(last + std::strlen(kJsonObjectEnd));
    const std::string members = closing.substr(7);
    if (members.empty() || (members[0] != ',' && members[0] != '\r')) return false;
    const nlohmann::json rest =
        nlohmann::json::parse("{" + members.substr(members[0] == ',' ? 1 : 0), nullptr, false);
    if (!rest.is_object()) return false;
    std::string printed = "\r\n    ]";
    for (auto member = rest.begin(); member != rest.end(); ++member) {
        if (member->is_structured()) return false;
        printed += ",\r\n    " + PrintJson(nlohmann::json(member.key()), -1) + ": " + PrintJson(*member, -1);
    }
    if (printed + "\r\n}\r\n" != closing) return false;
    // The last object, printed again, is the same text, and it follows another object or opens the array.
    const size_t start = tail.rfind("\r\n        {\r\n", last);
    if (start == std::string::npos || start == 0 || (tail[start - 1] != ',' && tail[start - 1] != '['))
        return false;
    const std::string object = tail.substr(start + 2, last + std::strlen(kJsonObjectEnd) - start - 2);
    const nlohmann::json parsed = nlohmann::json::parse(object, nullptr, false);
    if (!parsed.is_object() || NestedKlineObject(PrintJson(parsed, 4)) != object) return false;
    end->known = true;
    end->stamp = lock.stamp();
    end->offset = size - closing.size();
    end->closing = closing;
    end->before = kJsonObjectEnd;
    return true;
}

}  // namespace

std::string PrintKlineJson(const nlohmann::json& value, const std::string& instrumentId) {
    bool replaced = false;
    std::string text = PrintJson(value, 4, &replaced);
    if (replaced) {
        KlineManager::ReportKlineMessage(
            ("警告:合约 " + instrumentId + " 的K线含有非 UTF-8 文本，JSON 文件中已用替换字符代替").c_str());
    }
    return text;
}

namespace {

// The path of a K-line file; creates its directory unless `known` holds it already, and adds it there once
// created.
std::string KlinePath(const std::string& stem, const std::string& periodKey, int8_t storageMode,
                      const std::string& dateSuffix, std::unordered_set<std::string>* known) {
    std::string path = g_tickDir;
    if (!path.empty() && !platform::EndsWithSeparator(path)) path += platform::kPathSeparator;
    std::string extension;
    switch (storageMode) {
        case StorageBinary:
            path += "KLineBinary";
            extension = periodKey;
            break;
        case StorageXML:
            path += "KLineXML";
            extension = "xml";
            break;
        case StorageJSON:
            path += "KLineJSON";
            extension = "json";
            break;
        default:
            throw std::invalid_argument("无效的存储模式：" + std::to_string(storageMode));
    }
    // Names from the vendor or the client must not lead out of the storage root.
    const bool dated = periodKey == "sec5";
    if (!platform::IsSafePathComponent(stem)) throw std::invalid_argument("非法的文件名：" + stem);
    if (dated && !dateSuffix.empty() && !platform::IsSafePathComponent(dateSuffix)) {
        throw std::invalid_argument("非法的文件名：" + dateSuffix);
    }
    path += platform::kPathSeparator;
    path += periodKey;
    if (known == nullptr || known->count(path) == 0) {
        std::error_code error;
        std::filesystem::create_directories(platform::FsPath(path), error);
        if (error) {
            std::cerr << "创建目录失败: " << error.message() << std::endl;
        } else if (known != nullptr) {
            known->insert(path);
        }
    }
    path += platform::kPathSeparator;
    path += stem;
    if (dated) path += "_" + dateSuffix;
    path += "." + extension;
    return path;
}

}  // namespace

std::string KlineManager::BuildKlineFilePath(const std::string& stem, const std::string& periodKey,
                                             int8_t storageMode, const std::string& dateSuffix) {
    return KlinePath(stem, periodKey, storageMode, dateSuffix, nullptr);
}

std::string KlineManager::AppendPath(const std::string& stem, const std::string& periodKey,
                                     int8_t storageMode, const std::string& dateSuffix) {
    return KlinePath(stem, periodKey, storageMode, dateSuffix, &createdDirectories_);
}

void KlineManager::RememberJsonEnd(const std::string& path, const nlohmann::json& document,
                                   const std::string& printed, KlineFileEnd* end) {
    const std::string tail = JsonTailAfterKlines(document);
    platform::FileStamp stamp;
    if (tail.empty() || printed.size() < tail.size() + std::strlen(kJsonObjectEnd) ||
        printed.compare(printed.size() - tail.size(), tail.size(), tail) != 0 ||
        printed.compare(printed.size() - tail.size() - std::strlen(kJsonObjectEnd),
                        std::strlen(kJsonObjectEnd), kJsonObjectEnd) != 0 ||
        !platform::StampOfFile(path, &stamp) || stamp.size != printed.size()) {
        return;
    }
    end->known = true;
    end->stamp = stamp;
    end->offset = printed.size() - tail.size();
    end->closing = tail;
    end->before = kJsonObjectEnd;
}

bool KlineManager::DirectoryWentAway(const std::string& path) {
    const size_t separator = platform::LastSeparator(path);
    if (separator == std::string::npos) return false;
    const std::string directory = path.substr(0, separator);
    if (createdDirectories_.erase(directory) == 0) return false;
    std::error_code error;
    return !std::filesystem::is_directory(platform::FsPath(directory), error);
}

bool KlineManager::FileExists(const std::string& path) {
    try {
        std::error_code error;
        bool exists = std::filesystem::exists(platform::FsPath(path), error);
        return exists && !error;
    } catch (...) {
        return false;
    }
}

void KlineManager::AppendKlineBinary(const std::string& periodName, const std::string& instrumentId,
                                     const std::string& date, const KlineData& kline) {
    try {
        std::lock_guard<std::mutex> hold(fileMutex);
        AppendKlineBinaryLocked(periodName, instrumentId, date, kline);
    } catch (...) {
    }
}

bool KlineManager::AppendKlineBinaryLocked(const std::string& periodName, const std::string& instrumentId,
                                           const std::string& date, const KlineData& kline) {
    try {
        const KlinePeriodConfig* row = FindKlinePeriodByName(periodName);
        if (row == nullptr) {
            std::cerr << "未找到对应周期配置: " << periodName << std::endl;
            return false;
        }
        // Decision: a file whose size is not a multiple of 64 ends in a record torn by an append that a crash
        // cut short; the torn bytes are cut off before the record goes on, so the file stays whole records
        // and every record stays at its place. A missing file is created.
        const std::string record(reinterpret_cast<const char*>(&kline), sizeof(kline));
        // The append holds the file's lock on its own descriptor: its place is decided once it holds it.
        std::string path = AppendPath(instrumentId, row->key, StorageBinary, date);
        platform::SpliceResult result = platform::AppendWholeRecord(path, record);
        if (result == platform::SpliceResult::kOpenFailed && DirectoryWentAway(path)) {
            path = BuildKlineFilePath(instrumentId, row->key, StorageBinary, date);
            result = platform::AppendWholeRecord(path, record);
        }
        ReportFailedAppend(result, "错误:无法打开或创建文件: ", "错误:写入K线数据失败: ", path);
        return result == platform::SpliceResult::kWritten;
    } catch (const std::exception& e) {
        ReportKlineMessage(e.what());
    } catch (...) {
    }
    return false;
}

void KlineManager::AppendKlineXml(const std::string& periodName, const std::string& instrumentId,
                                  const std::string& date, const KlineData& kline,
                                  const KlinePeriodConfig& row) {
    try {
        std::string path = AppendPath(instrumentId, row.key, StorageXML, date);
        KlineFileGuard guard(path);
        const std::string day = EscapeXml(date);
        KlineFileEnd& end = guard.end();
        bool isNew = false;
        xmlkline::XmlFileState state;
        // A file that holds what its last writer here left is not read again: its end is known.
        if (EndStillHolds(guard)) {
            state.read = true;
            state.keep = static_cast<size_t>(end.offset);
            state.lastDay = end.lastDay;
            state.dayOpen = true;
            state.dayLine = static_cast<size_t>(end.dayLine);
            state.dayLineText = end.dayLineText;
        } else {
            end = KlineFileEnd();
            // A file that ends as this library writes it is read from its last day's line on only.
            if (!xmlkline::ReadOwnXmlEnd(guard.lock(), &state)) {
                isNew = !FileExists(path);
                if (!isNew) {
                    xmlkline::XmlFileState read;
                    bool empty = false;
                    if (xmlkline::ReadXmlFileState(path, kXmlScanWindow, &read, &empty)) {
                        // An empty file holds no document yet: it gets the heads of a new one.
                        if (empty) {
                            isNew = true;
                        } else {
                            state = read;
                            isNew = state.noDocument;
                        }
                    }
                }
            }
        }
        std::string lines;
        if (isNew) {
            lines += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
            lines += "<KlineData instrumentID=\"" + EscapeXml(instrumentId) + "\" type=\"" +
                     EscapeXml(periodName) + "\" createTime=\"" + std::to_string(platform::NowSeconds()) +
                     "\">\r\n";
        }
        size_t dayLine = std::string::npos;  // where in the lines a TradingDay element opens
        if (isNew || day != state.lastDay || !state.dayOpen) {
            if (state.dayOpen) lines += kDayClosingLine;
            dayLine = lines.size();
            lines += "  <TradingDay day=\"" + day + "\">\r\n";
        }
        lines += KlineRecordLines(kline);
        lines += kDayClosingLine;
        lines += kRootClosingLine;

        // The record goes in place of the closing lines, which it writes again after itself; a write that
        // does not go through leaves the file as it was, closing lines included.
        const uint64_t offset = isNew ? 0 : state.read ? state.keep : std::numeric_limits<uint64_t>::max();
        platform::FileStamp after;
        platform::SpliceResult result = platform::SpliceFileTail(path, offset, lines, true, &after);
        if (result == platform::SpliceResult::kOpenFailed && DirectoryWentAway(path)) {
            path = BuildKlineFilePath(instrumentId, row.key, StorageXML, date);
            guard.LockAgain(path);
            result = platform::SpliceFileTail(path, offset, lines, true, &after);
        }
        end = KlineFileEnd();
        const std::string closing = std::string(kDayClosingLine) + kRootClosingLine;
        if (result == platform::SpliceResult::kWritten && (isNew || state.read) &&
            after.size == offset + lines.size() &&
            (dayLine != std::string::npos || !state.dayLineText.empty())) {
            // The file now ends with the record inside the element of its date, then the closing lines.
            end.known = true;
            end.stamp = after;
            end.offset = after.size - closing.size();
            end.closing = closing;
            end.before = kRecordClosingLine;
            end.lastDay = day;
            if (dayLine != std::string::npos) {
                end.dayLine = offset + dayLine;
                end.dayLineText = lines.substr(dayLine, lines.find('\n', dayLine) + 1 - dayLine);
            } else {
                end.dayLine = state.dayLine;
                end.dayLineText = state.dayLineText;
            }
        }
        ReportFailedAppend(result, "无法打开XML文件: ", "错误:写入XML K线失败: ", path);
    } catch (const std::exception& e) {
        ReportKlineMessage(e.what());
    } catch (...) {
    }
}

void KlineManager::AppendKlineJson(const std::string& periodName, const std::string& instrumentId,
                                   const std::string& date, const KlineData& kline,
                                   const KlinePeriodConfig& row) {
    try {
        std::string path = AppendPath(instrumentId, row.key, StorageJSON, date);
        KlineFileGuard guard(path);
        const std::string journal = path + kJsonJournalSuffix;
        KlineFileEnd& end = guard.end();
        bool known = EndStillHolds(guard);
        if (!known) {
            end = KlineFileEnd();
            // A splice that a kill cut short is undone first.
            const platform::RecoveryResult recovery = platform::RecoverSplice(path, journal);
            if (recovery == platform::RecoveryResult::kForeign) {
                ReportKlineMessage(("警告:拼接日志与K线文件的当前内容不符，未使用: " + journal).c_str());
            }
            if (recovery == platform::RecoveryResult::kRecovered) guard.Restamp();
            // A file whose first and last lines are exactly as this library prints them is not read whole.
            known = ReadOwnJsonEnd(guard.lock(), &end);
        }
        // The new object goes in after the last one: the bytes the whole document would have printed,
        // without parsing or printing it.
        if (known) {
            std::string object;
            try {
                object = PrintKlineJson(KlineJsonObject(date, kline), instrumentId);
            } catch (const nlohmann::json::exception& e) {
                ReportKlineMessage((std::string("写入JSON文件失败: ") + e.what()).c_str());
                return;
            }
            const std::string entry = ",\r\n" + NestedKlineObject(object);
            platform::FileStamp after;
            if (platform::SpliceFileTailJournaled(path, journal, end.offset, entry + end.closing, &after) ==
                platform::SpliceResult::kWritten) {
                end.stamp = after;
                end.offset += entry.size();
                return;
            }
            // The whole-file form tries again and reports what fails.
        }
        end = KlineFileEnd();

        nlohmann::json document;
        if (FileExists(path)) {
            std::string content;
            if (ReadWholeFile(path, &content)) {
                if (!JsonDepthAllowed(content)) {
                    ReportKlineMessage(
                        ("读取JSON文件失败: 嵌套层数超过" + std::to_string(kMaxJsonDepth) + "层: " + path)
                            .c_str());
                    return;
                }
                std::istringstream in(content);
                try {
                    // The first value of the file; text after it is ignored.
                    in >> document;
                } catch (const nlohmann::json::exception& e) {
                    ReportKlineMessage((std::string("读取JSON文件失败: ") + e.what()).c_str());
                    return;
                }
            }
        }
        if (document.is_null()) {
            document = nlohmann::json::object();
            document["instrumentID"] = instrumentId;
            document["type"] = periodName;
            document["createTime"] = platform::NowSeconds();
            document["klines"] = nlohmann::json::array();
        }
        if (!document.is_object()) {
            ReportKlineMessage(("JSON文件内容不是对象，未写入K线: " + path).c_str());
            return;
        }
        auto klines = document.find("klines");
        if (klines != document.end() && !klines->is_array()) {
            ReportKlineMessage(("JSON文件的klines不是数组，未写入K线: " + path).c_str());
            return;
        }
        document["klines"].push_back(KlineJsonObject(date, kline));

        std::string text;
        try {
            text = PrintKlineJson(document, instrumentId);
        } catch (const nlohmann::json::exception& e) {
            ReportKlineMessage((std::string("写入JSON文件失败: ") + e.what()).c_str());
            return;
        }
        text += '\n';
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 8);
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        // Written beside the old file and renamed over it, so a failure leaves the old file whole.
        std::unique_ptr<ReplacementFile> out(new ReplacementFile(path));
        bool opened = out->Open();
        if (!opened && DirectoryWentAway(path)) {
            path = BuildKlineFilePath(instrumentId, row.key, StorageJSON, date);
            guard.LockAgain(path);
            out.reset(new ReplacementFile(path));
            opened = out->Open();
        }
        if (!opened) {
            ReportKlineMessage(("无法打开JSON文件: " + path + out->Obstacle()).c_str());
            return;
        }
        out->Stream().write(crlf.data(), static_cast<std::streamsize>(crlf.size()));
        if (!guard.Commit(*out, path)) {
            ReportKlineMessage(("写入JSON文件失败: " + path).c_str());
            return;
        }
        RememberJsonEnd(path, document, crlf, &end);
    } catch (const std::exception& e) {
        ReportKlineMessage(e.what());
    } catch (...) {
    }
}
