// Reads the newest ticks of a binary tick file back, sorted by time.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "paths.h"
#include "tick_data_storage.h"
#include "tick_file_header.h"

namespace {

// About 400 KiB: few reads, and a piece still in the processor's cache when its order is checked.
constexpr uint64_t kRecordsPerPiece = 4096;

// True when no record of [first, first + count) is earlier than the one before it, `previous` (if any)
// included: the order tickTimeLess gives. Each time is read once, straight from the packed record.
bool InTimeOrder(const TickData* previous, const TickData* first, uint64_t count) {
    const char* record = reinterpret_cast<const char*>(previous != nullptr ? previous : first);
    int64_t lastTime;
    uint16_t lastMs;
    std::memcpy(&lastTime, record + offsetof(TickData, t), sizeof lastTime);
    std::memcpy(&lastMs, record + offsetof(TickData, ms), sizeof lastMs);
    bool earlier = false;
    record = reinterpret_cast<const char*>(first);
    for (uint64_t i = 0; i < count; ++i, record += sizeof(TickData)) {
        int64_t time;
        uint16_t ms;
        std::memcpy(&time, record + offsetof(TickData, t), sizeof time);
        std::memcpy(&ms, record + offsetof(TickData, ms), sizeof ms);
        earlier |= (time < lastTime) | ((time == lastTime) & (ms < lastMs));
        lastTime = time;
        lastMs = ms;
    }
    return !earlier;
}

// A header text field up to its terminating zero, never past the field.
template <size_t N>
std::string HeaderText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

bool BeginsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int TickDataStorage::readTickData(const char* instrumentID, const char* tradingDay, int maxCount,
                                  TickData** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    if (instrumentID == nullptr || tradingDay == nullptr || instrumentID[0] == '\0' ||
        tradingDay[0] == '\0') {
        logMessage("错误:instrumentID或tradingDay为空或无效");
        return 0;
    }
    TickData* ticks = nullptr;
    try {
        const std::string instrument(instrumentID);
        const std::string day(tradingDay);
        std::string fileName;
        try {
            fileName = generateFileName(instrument, day, StorageBinary);
        } catch (const std::exception&) {
            return 0;  // reported while building the path
        }

        std::ifstream file;
        if (platform::IsRegularFile(fileName)) file.open(fileName, std::ios::binary | std::ios::ate);
        if (!file.is_open()) {
            logMessage(("错误:无法打开文件: " + fileName).c_str());
            return 0;
        }
        std::streamoff fileSize = file.tellg();
        if (fileSize < static_cast<std::streamoff>(sizeof(TickFileHeader))) {
            file.close();
            logMessage("错误:文件大小不足，缺少完整文件头");
            return 0;
        }
        TickFileHeader header;
        std::memset(&header, 0, sizeof header);
        file.seekg(0, std::ios::beg);
        file.read(reinterpret_cast<char*>(&header), sizeof header);
        if (file.gcount() != static_cast<std::streamsize>(sizeof header)) {
            file.close();
            logMessage("错误:读取文件头不完整");
            return 0;
        }
        // The writer appends its records before it rewrites the header: measured now, the file holds every
        // record this header counts.
        file.seekg(0, std::ios::end);
        std::streamoff sizeNow = file.tellg();
        if (sizeNow > fileSize) fileSize = sizeNow;
        file.clear();

        if (std::strncmp(header.identifier, kTickFileIdentifier, kTickFileIdentifierLength) != 0) {
            file.close();
            logMessage((std::string("错误:文件标识不匹配，预期:") + kTickFileIdentifier).c_str());
            return 0;
        }
        const std::string headerInstrument = HeaderText(header.instrumentID);
        if (!BeginsWith(headerInstrument, instrument)) {
            file.close();
            logMessage(("错误:合约代码不匹配，文件:" + headerInstrument + ", 请求:" + instrument).c_str());
            return 0;
        }
        const std::string headerDay = HeaderText(header.tradingDay);
        if (!BeginsWith(headerDay, day)) {
            file.close();
            logMessage(("错误:交易日不匹配，文件:" + headerDay + ", 请求:" + day).c_str());
            return 0;
        }
        if (header.recordSize != sizeof(TickData)) {
            file.close();
            logMessage(("错误:Tick数据大小不匹配，预期:" + std::to_string(sizeof(TickData)) +
                        "，实际:" + std::to_string(header.recordSize))
                           .c_str());
            return 0;
        }

        int32_t n = static_cast<int32_t>(header.recordCount);
        if (maxCount > 0 && maxCount < n) n = maxCount;
        if (n == 0) {
            file.close();
            logMessage("提示:文件中无Tick记录");
            return 0;
        }
        const uint64_t count = static_cast<uint32_t>(n);
        const uint64_t start =
            sizeof(TickFileHeader) + (static_cast<uint64_t>(header.recordCount) - count) * header.recordSize;
        if (start > static_cast<uint64_t>(fileSize)) {
            file.close();
            logMessage("错误:计算的起始位置超出文件大小");
            return 0;
        }
        file.seekg(static_cast<std::streamoff>(start), std::ios::beg);
        if (!file.good()) {
            file.close();
            logMessage("错误:无法定位到指定数据位置");
            return 0;
        }
        // The byte size is a 32-bit quantity: a count whose bytes do not fit cannot be allocated.
        const uint64_t bytes = count * sizeof(TickData);
        if (bytes > 0xFFFFFFFFull) {
            file.close();
            logMessage("错误:内存分配失败");
            return 0;
        }
        // A header that counts more than the file holds must not make us allocate for bytes that are absent.
        const uint64_t available = static_cast<uint64_t>(fileSize) - start;
        if (available < bytes) {
            file.close();
            logMessage(("错误:读取Tick数据不完整，预期:" + std::to_string(bytes) +
                        "字节，实际:" + std::to_string(available) + "字节")
                           .c_str());
            return 0;
        }
        ticks = new (std::nothrow) TickData[static_cast<size_t>(count)];
        if (ticks == nullptr) {
            file.close();
            logMessage("错误:内存分配失败");
            return 0;
        }
        // Read in pieces, each checked for time order while it is still in the processor's cache: records
        // are written in time order nearly always, and only records out of order are worth a sort.
        bool ordered = true;
        std::streamsize got = 0;
        for (uint64_t done = 0; done < count && file.good();) {
            const uint64_t piece = std::min<uint64_t>(kRecordsPerPiece, count - done);
            file.read(reinterpret_cast<char*>(ticks + done),
                      static_cast<std::streamsize>(piece * sizeof(TickData)));
            const std::streamsize arrived = file.gcount();
            got += arrived;
            const uint64_t whole = static_cast<uint64_t>(arrived) / sizeof(TickData);
            if (ordered && whole > 0)
                ordered = InTimeOrder(done > 0 ? ticks + done - 1 : nullptr, ticks + done, whole);
            done += whole;
            if (static_cast<uint64_t>(arrived) != piece * sizeof(TickData)) break;
        }
        if (got != static_cast<std::streamsize>(bytes)) {
            delete[] ticks;
            ticks = nullptr;
            file.close();
            logMessage(("错误:读取Tick数据不完整，预期:" + std::to_string(bytes) +
                        "字节，实际:" + std::to_string(got) + "字节")
                           .c_str());
            return 0;
        }
        if (!ordered) std::sort(ticks, ticks + count, tickTimeLess);
        file.close();
        const std::string report =
            "成功读取Tick数据:" + std::to_string(count) + "条, " + "合约: " + instrument + ", 交易日: " + day;
        *out = ticks;
        ticks = nullptr;
        try {
            logMessage(report.c_str());
        } catch (...) {
        }
        return n;
    } catch (...) {
        // Nothing escapes to the client, and a failure hands nothing over.
        delete[] ticks;
        return 0;
    }
}
