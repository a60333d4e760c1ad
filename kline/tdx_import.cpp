/*
 * Converts a TDX file of 32-byte records into an array of K-lines for the caller and, for storage
 * modes above 1, also rewrites the instrument's K-line file from them once the user agrees.
 * GetTDXKlines drives it: the file name yields period and instrument, TdxDecoder converts the
 * records chunk by chunk, and TdxKlineWriteFile writes them as binary, XML or JSON. The write is
 * secondary: when it is declined or fails, the caller still gets the records. Both entry points
 * turn exceptions into a reported message and a result of 0 or false.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "kline_file_guard.h"
#include "kline_manager.h"
#include "local_time.h"
#include "kline_text_forms.h"
#include "paths.h"
#include "platform.h"
#include "replacement_file.h"

namespace {

// The eight four-byte fields that Decode reads at offsets 0 to 28 fill the record exactly.
constexpr size_t kTdxRecordSize = 32;
// Goes into tc, where live bars count their updates, so the tc of an imported K-line is not a
// count.
constexpr int32_t kTdxImportMark = 8088;
// Bounds the read buffer at 8192 * 32 = 262144 bytes, however long the file is.
constexpr size_t kTdxChunkRecords = 8192;

// A TDX file name split into its period and its instrument code.
struct TdxName {
    std::string periodType;  // a period key, or empty
    // True only for ".day", where a record's first word is a decimal date; otherwise it is read as
    // packed date and minutes.
    bool dayEncoding = false;
    std::string instrumentId;
};

// Splits "30#rb2501.lc5" into the period "min5" and the code "rb2501". Problems only give
// warnings: with an unknown extension or an empty code the records are still converted, but
// GetTDXKlines writes no file from them.
TdxName ParseTdxName(const std::string& fileName) {
    TdxName name;
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) {
        KlineManager::ReportKlineMessage("警告:文件没有扩展名，无法确定周期类型");
    } else {
        std::string extension = fileName.substr(dot);
        // tolower is undefined for negative values, which non-ASCII bytes have where char is
        // signed; hence the cast to unsigned char.
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension == ".day") {
            name.periodType = "Day";
            name.dayEncoding = true;
        } else if (extension == ".lc1") {
            name.periodType = "min1";
        } else if (extension == ".lc5") {
            name.periodType = "min5";
        } else {
            KlineManager::ReportKlineMessage(("警告:不支持的文件扩展名: " + extension).c_str());
        }
    }
    // The code lies after the last '#' and after the last separator before the extension, up to the
    // extension.
    const size_t hash = fileName.rfind('#');
    size_t start = hash == std::string::npos ? 0 : hash + 1;
    const size_t slash = platform::LastSeparator(fileName, dot == std::string::npos ? dot : dot + 1);
    // A separator behind the last '#' wins, so a '#' in a directory name does no harm: for
    // "a#b/rb2501.day" start moves from 2 to 4.
    if (slash != std::string::npos && slash >= start) start = slash + 1;
    const size_t end = dot == std::string::npos ? fileName.size() : dot;
    // start can reach or pass end, as in "#.day" or when the last '#' follows the last dot; the
    // code then stays empty.
    if (start < end) name.instrumentId = fileName.substr(start, end - start);
    if (name.instrumentId.empty()) KlineManager::ReportKlineMessage("警告:无法从文件名提取有效的合约代码");
    return name;
}

// Turns TDX records into K-lines. Record times go through one local-time cache for the whole file, and
// the records of one date share its count of local seconds.
class TdxDecoder {
  public:
    explicit TdxDecoder(bool dayEncoding) : dayEncoding_(dayEncoding) { clock_.FollowZone(); }

    void Decode(const unsigned char* record, KlineData* kline) {
        const int32_t word = ReadField<int32_t>(record, 0);
        kline->t = dayEncoding_ ? DayTime(word) : MinuteTime(word);
        kline->o = ReadField<float>(record, 4);
        kline->h = ReadField<float>(record, 8);
        kline->l = ReadField<float>(record, 12);
        kline->c = ReadField<float>(record, 16);
        kline->to = ReadField<float>(record, 20);
        kline->v = static_cast<uint64_t>(static_cast<int64_t>(ReadField<int32_t>(record, 24)));
        kline->pc = ReadField<int32_t>(record, 28);
        kline->tc = kTdxImportMark;
    }

  private:
    template <typename T>
    static T ReadField(const unsigned char* record, size_t offset) {
        // Copied with memcpy because the buffer is raw bytes: reading a float through a cast
        // pointer would break the aliasing rules. The bytes are taken in the machine's own order.
        T value;
        std::memcpy(&value, record + offset, sizeof(T));
        return value;
    }

    // Local seconds of a broken-down local time; 0 when the conversion refuses it.
    static uint64_t Seconds(int64_t seconds) { return seconds == -1 ? 0 : static_cast<uint64_t>(seconds); }

    // Local midnight of a date written in decimal digits: 20240315 gives 20240315 / 10000 = 2024,
    // then 315 / 100 = 3, and 15 as the remainder by 100.
    uint64_t DayTime(int32_t word) {
        const int year = word / 10000;
        const int month = (word % 10000) / 100;
        const int day = word % 100;
        // Only ranges are checked, not month lengths, so 20240231 still goes on to the clock. A
        // refused date sets t to 0, but the record stays in the result and is counted.
        if (year < 1990 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31) {
            KlineManager::ReportKlineMessage(("警告:无效的日线日期格式: " + std::to_string(word)).c_str());
            return 0;
        }
        return Seconds(clock_.Seconds(year, month, day, 0, 0, 0));
    }

    // The low 16 bits hold (year - 2004) * 2048 + month * 100 + day, the high 16 bits the minutes
    // since midnight. A date of 41275 is 20 * 2048 + 315, which is 2024, month 3, day 15; 571
    // minutes are 09:31.
    uint64_t MinuteTime(int32_t word) {
        // Made unsigned so that the shift below fills with zeros; a negative word would otherwise
        // give negative minutes.
        const uint32_t bits = static_cast<uint32_t>(word);
        const uint32_t date = bits & 0xFFFFu;
        const uint32_t minutes = bits >> 16;
        const int year = static_cast<int>(date >> 11) + 2004;
        const int month = static_cast<int>((date & 0x7FFu) / 100);
        const int day = static_cast<int>((date & 0x7FFu) % 100);
        // lastDate_ starts with a value above 16 bits, so the first record always computes its
        // midnight count.
        if (date != lastDate_) {
            lastDate_ = date;
            lastDateCount_ = platform::LocalCount(year, month, day, 0, 0, 0);
        }
        // The hours and minutes of the word, up to 1092 hours, count on from the date's midnight.
        int64_t seconds;
        if (clock_.FromLocalCount(lastDateCount_ + static_cast<int64_t>(minutes) * 60, &seconds)) {
            return Seconds(seconds);
        }
        // When the cache gives no answer for the count, the same moment is converted directly,
        // with the minutes split: 571 becomes 9 hours and 31 minutes.
        return Seconds(platform::LocalSecondsDirect(year, month, day, static_cast<int>(minutes / 60),
                                                    static_cast<int>(minutes % 60), 0));
    }

    bool dayEncoding_;
    platform::LocalTimeCache clock_;
    uint32_t lastDate_ = 0x10000u;  // no date word has it
    int64_t lastDateCount_ = 0;
};

// "%04d%02d%02d" of the local date of a K-line; empty when its time has none.
std::string LocalDay(uint64_t t) {
    std::tm local{};
    if (!platform::LocalTimeOf(static_cast<int64_t>(t), &local)) return std::string();
    char text[32];
    std::snprintf(text, sizeof(text), "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

void WriteBinaryForm(std::ostream& out, const KlineData* klines, int count) {
    // The file is the array byte for byte, without a header. ReadKlineFile relies on that: it
    // requires a multiple of sizeof(KlineData) and reads straight into such an array. The count is
    // widened before the multiplication, which could overflow an int.
    out.write(reinterpret_cast<const char*>(klines),
              static_cast<std::streamsize>(static_cast<size_t>(count) * sizeof(KlineData)));
}

// The document's doubles follow the stream: six significant digits until the first turnover switches the
// stream to two fixed decimals for the rest of the file.
void WriteXmlForm(std::ostream& out, const std::string& instrumentId, const std::string& periodType,
                  const KlineData* klines, int count) {
    // The stream is opened in binary mode and translates no line ends, so the CR must be written
    // explicitly.
    const char* eol = "\r\n";
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" << eol;
    out << "<KlineData instrumentID=\"" << EscapeXml(instrumentId) << "\" type=\"" << EscapeXml(periodType)
        << "\" createTime=\"" << platform::NowSeconds() << "\">" << eol;
    // Reads klines[0], so count must be at least 1, which TdxKlineWriteFile checks. This single
    // element encloses all rows and carries the date of the first.
    out << "  <TradingDay day=\"" << LocalDay(klines[0].t) << "\">" << eol;
    for (int i = 0; i < count; ++i) {
        const KlineData& k = klines[i];
        out << "    <K>" << eol;
        out << "      <t>" << k.t << "</t>" << eol;
        out << "      <o>" << k.o << "</o>" << eol;
        out << "      <h>" << k.h << "</h>" << eol;
        out << "      <l>" << k.l << "</l>" << eol;
        out << "      <c>" << k.c << "</c>" << eol;
        out << "      <v>" << k.v << "</v>" << eol;
        // These settings stay on the stream: a price of 12345.678 prints as 12345.7 in the first
        // K-line and as 12345.68 from the second on.
        out << std::fixed << std::setprecision(2);
        out << "      <to>" << k.to << "</to>" << eol;
        out << "      <pc>" << k.pc << "</pc>" << eol;
        out << "      <tc>" << k.tc << "</tc>" << eol;
        out << "    </K>" << eol;
    }
    out << "  </TradingDay>" << eol;
    out << "</KlineData>" << eol;
}

// Printed whole before anything is written.
std::string JsonForm(const std::string& instrumentId, const std::string& periodType, const KlineData* klines,
                     int count) {
    nlohmann::json document;
    document["createTime"] = platform::NowSeconds();
    document["instrumentID"] = instrumentId;
    document["type"] = periodType;
    nlohmann::json list = nlohmann::json::array();
    // Each object gets the date of its own K-line, unlike the XML form with its one date.
    for (int i = 0; i < count; ++i) list.push_back(KlineJsonObject(LocalDay(klines[i].t), klines[i]));
    document["klines"] = std::move(list);
    const std::string printed = PrintKlineJson(document, instrumentId);
    std::string text;
    // Leaves room for one added CR per eight characters and the closing CR LF; a text with more
    // lines merely makes the string grow.
    text.reserve(printed.size() + printed.size() / 8 + 2);
    for (char c : printed) {
        // JSON escapes line breaks inside strings, so a '\n' here is always layout and can take a
        // CR without changing a value.
        if (c == '\n') text += '\r';
        text += c;
    }
    text += "\r\n";
    return text;
}

}  // namespace

// Returns the number of records and leaves in *out an array the caller then owns, in file order.
// Whenever the result is 0 and out is not null, *out is null.
int KlineManager::GetTDXKlines(const char* fileName, KlineData** out, int storageMode) {
    if (out == nullptr) return 0;
    *out = nullptr;
    try {
        if (fileName == nullptr || fileName[0] == '\0') {
            ReportKlineMessage("错误:GetTDXKlines 无效的文件名");
            return 0;
        }
        const TdxName name = ParseTdxName(fileName);

        std::string openName = fileName;
        // Separators are changed in place, so this works on a copy; the caller's text stays as it
        // was and is the one shown in messages.
        platform::NormalizeSeparators(&openName[0]);
        std::ifstream file;
        // Checked first because on some platforms a stream opens a directory without complaint.
        // For anything but a regular file the stream stays closed and the next test reports it.
        if (platform::IsRegularFile(openName))
            file.open(openName, std::ios::in | std::ios::binary | std::ios::ate);
        if (!file.is_open()) {
            ReportKlineMessage((std::string("错误:无法打开通达信K线文件: ") + fileName).c_str());
            return 0;
        }
        // Opened at the end, so the position is the size in bytes. A failed tellg gives -1, which
        // the check below refuses along with an empty file. 96 bytes make 3 records; 100 bytes
        // leave a remainder of 4 and are refused.
        const std::streamoff size = file.tellg();
        if (size <= 0 || size % static_cast<std::streamoff>(kTdxRecordSize) != 0) {
            ReportKlineMessage("错误:通达信K线文件格式无效或损坏");
            return 0;
        }
        const uint64_t records = static_cast<uint64_t>(size) / kTdxRecordSize;
        // A count beyond the signed 32-bit result, or a buffer beyond the address range, is never read.
        if (records > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
            records > std::numeric_limits<size_t>::max() / sizeof(KlineData)) {
            ReportKlineMessage("错误:内存分配失败，无法读取K线数据");
            return 0;
        }
        const int n = static_cast<int>(records);
        if (n < 1) {
            ReportKlineMessage("错误:通达信K线文件中没有有效数据");
            return 0;
        }
        file.seekg(0, std::ios::beg);
        // Held by the unique_ptr until release() at the end, so each early return and any
        // exception frees it.
        std::unique_ptr<KlineData[]> klines(new (std::nothrow) KlineData[static_cast<size_t>(n)]);
        if (klines == nullptr) {
            ReportKlineMessage("错误:内存分配失败，无法创建输出K线数组");
            return 0;
        }
        // Read in pieces that stay in the processor's cache while they are converted: a buffer of the
        // whole file would cost as much again in fresh memory.
        const size_t chunkRecords = std::min<size_t>(kTdxChunkRecords, static_cast<size_t>(n));
        std::unique_ptr<unsigned char[]> buffer(
            new (std::nothrow) unsigned char[chunkRecords * kTdxRecordSize]);
        if (buffer == nullptr) {
            ReportKlineMessage("错误:内存分配失败，无法读取K线数据");
            return 0;
        }
        // One decoder serves all chunks, so its time cache and last date carry over from one chunk
        // to the next.
        TdxDecoder decoder(name.dayEncoding);
        for (size_t done = 0; done < static_cast<size_t>(n);) {
            // The last chunk may be shorter: 20000 records are read as 8192, 8192 and 3616.
            const size_t count = std::min(chunkRecords, static_cast<size_t>(n) - done);
            const std::streamsize bytes = static_cast<std::streamsize>(count * kTdxRecordSize);
            file.read(reinterpret_cast<char*>(buffer.get()), bytes);
            if (file.gcount() != bytes) {
                // The file shrank or could not be read: bytes that did not arrive are never converted.
                ReportKlineMessage("错误:读取通达信K线文件失败");
                return 0;
            }
            for (size_t i = 0; i < count; ++i) {
                decoder.Decode(buffer.get() + i * kTdxRecordSize, &klines[done + i]);
            }
            done += count;
        }
        // The source file and the buffer are let go before the optional write, which waits for the
        // user's answer.
        file.close();
        buffer.reset();

        if (storageMode > 1 && !name.instrumentId.empty() && !name.periodType.empty()) {
            // Also false when the user declines, so this warning follows a cancellation too.
            if (!TdxKlineWriteFile(name.instrumentId, name.periodType, klines.get(), n, storageMode)) {
                ReportKlineMessage("警告:输出K线数据到文件失败");
            }
        }
        *out = klines.release();
        // Nothing between release() and this return can throw, so the array cannot be lost on the
        // way to the caller.
        return n;
    } catch (const std::exception& e) {
        ReportKlineMessage((std::string("错误:GetTDXKlines异常: ") + e.what()).c_str());
    } catch (...) {
        ReportKlineMessage("错误:GetTDXKlines发生未知异常");
    }
    return 0;
}

bool KlineManager::TdxKlineWriteFile(const std::string& instrumentId, const std::string& periodType,
                                     const KlineData* klines, int count, int storageMode) {
    // These checks protect the code below: the XML form reads the first K-line unconditionally,
    // and the path needs both names.
    if (klines == nullptr || count < 1 || instrumentId.empty() || periodType.empty()) {
        ReportKlineMessage("错误:TdxKlineWriteFile 无效参数");
        return false;
    }
    try {
        const std::string question =
            "即将写入" + std::to_string(count) + "条K线数据到文件，原有的文件将被覆盖。是否继续？";
        // Asked before the mode and the period are checked. Only kIdYes goes on; any other result
        // leaves the existing file untouched.
        if (platform::ShowMessageBox(question.c_str(), "确认写入",
                                     platform::kMbYesNo | platform::kMbIconInformation) != platform::kIdYes) {
            ReportKlineMessage("用户取消了文件写入操作");
            return false;
        }
        std::string fileType;
        // Each case that does not return sets it, so it is not null where the failed Open uses it.
        const char* openFailure = nullptr;
        switch (storageMode) {
            case StorageBinary:
                fileType = "二进制";
                openFailure = "错误:无法打开二进制文件 ";
                break;
            case StorageXML:
                fileType = "XML";
                openFailure = "错误:无法打开XML文件 ";
                break;
            case StorageJSON:
                fileType = "JSON";
                openFailure = "错误:无法打开JSON文件 ";
                break;
            default:
                ReportKlineMessage("错误:不支持的缓存模式");
                return false;
        }
        const KlinePeriodConfig* row = FindKlinePeriod(periodType);
        if (row == nullptr) {
            ReportKlineMessage(("错误:未找到对应的周期配置 - " + periodType).c_str());
            return false;
        }
        // The path uses the key of the period's row, while the XML and JSON texts carry periodType
        // as passed in. The date is empty because only sec5 files have one in their name, and a
        // TDX name yields Day, min1 or min5.
        const std::string path =
            BuildKlineFilePath(instrumentId, row->key, static_cast<int8_t>(storageMode), std::string());

        // The whole file is replaced: written aside and renamed over the old one only when complete.
        std::string jsonText;
        // Built before the temporary file is opened, so a failure while printing leaves nothing on
        // disk to clean up.
        if (storageMode == StorageJSON) jsonText = JsonForm(instrumentId, periodType, klines, count);
        // Declared before the ReplacementFile and therefore destroyed after it: the temporary file
        // of a failed write is removed while the guard still exists.
        KlineFileGuard guard(path);
        ReplacementFile file(path);
        if (!file.Open()) {
            ReportKlineMessage((openFailure + path + file.Obstacle()).c_str());
            return false;
        }
        std::ofstream& stream = file.Stream();
        if (storageMode == StorageBinary) {
            WriteBinaryForm(stream, klines, count);
        } else if (storageMode == StorageXML) {
            WriteXmlForm(stream, instrumentId, periodType, klines, count);
        } else {
            // Only JSON is left here, since the switch above returned for unsupported modes.
            stream.write(jsonText.data(), static_cast<std::streamsize>(jsonText.size()));
        }
        // The writes are not checked one by one: a failed stream stays failed, and
        // ReplacementFile::Commit looks at that state before it renames.
        if (!guard.Commit(file, path)) {
            ReportKlineMessage(("错误:写入" + fileType + "文件失败: " + path).c_str());
            return false;
        }
        ReportKlineMessage(
            ("成功:已将" + std::to_string(count) + "条K线数据以" + fileType + "格式写入文件: " + path)
                .c_str());
        return true;
    } catch (const std::filesystem::filesystem_error& e) {
        // This handler must stand ahead of the one for std::exception, its base class, which would
        // otherwise take the error first.
        ReportKlineMessage((std::string("错误:文件系统异常: ") + e.what()).c_str());
    } catch (const std::exception& e) {
        ReportKlineMessage((std::string("错误:TdxKlineWriteFile异常: ") + e.what()).c_str());
    } catch (...) {
        ReportKlineMessage("错误:TdxKlineWriteFile发生未知异常");
    }
    return false;
}
