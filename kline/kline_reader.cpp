#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "kline_manager.h"
#include "local_time.h"

namespace {

// The record's local date as "%Y%m%d"; false when its time has no local date.
bool LocalDateText(int64_t seconds, std::string* text) {
    std::tm local{};
    if (!platform::LocalTimeOf(seconds, &local)) return false;
    char buffer[32];
    size_t length = std::strftime(buffer, sizeof(buffer), "%Y%m%d", &local);
    if (length == 0) return false;
    text->assign(buffer, length);
    return true;
}

int ReadKlines(const char* instrumentId, const char* date, const char* period, int maxCount, KlineData** out,
               KlineManager& manager) {
    if (instrumentId == nullptr || period == nullptr || instrumentId[0] == '\0' || period[0] == '\0') {
        KlineManager::ReportKlineMessage("错误:合约代码或周期标识为空");
        return 0;
    }
    const std::string dateText = date == nullptr ? "" : date;
    const KlinePeriodConfig* row = FindKlinePeriod(period);
    if (row == nullptr) {
        KlineManager::ReportKlineMessage((std::string("错误:不支持的K线周期: ") + period).c_str());
        return 0;
    }
    // Only the 5-second file carries the date in its name; for the others it is a filter only.
    const std::string path =
        manager.BuildKlineFilePath(instrumentId, row->key, StorageBinary, row->key == "sec5" ? dateText : "");

    std::ifstream file(path, std::ios::in | std::ios::binary | std::ios::ate);
    if (!file.is_open()) {
        KlineManager::ReportKlineMessage(("错误:无法打开K线文件: " + path).c_str());
        return 0;
    }
    const std::streamoff size = file.tellg();
    if (size < 0 || size % static_cast<std::streamoff>(sizeof(KlineData)) != 0) {
        file.close();
        KlineManager::ReportKlineMessage("错误:文件大小不是KlineData的整数倍，数据可能损坏");
        return 0;
    }
    const uint64_t count = static_cast<uint64_t>(size) / sizeof(KlineData);
    if (count == 0) {
        file.close();
        KlineManager::ReportKlineMessage("错误:文件中没有有效K线记录");
        return 0;
    }
    // The result count is a signed 32-bit number and the room must be addressable.
    std::unique_ptr<KlineData[]> room;
    if (count <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) &&
        count <= std::numeric_limits<size_t>::max() / sizeof(KlineData)) {
        room.reset(new (std::nothrow) KlineData[static_cast<size_t>(count)]);
    }
    if (room == nullptr) {
        file.close();
        KlineManager::ReportKlineMessage("错误:内存分配失败，无法读取K线数据");
        return 0;
    }
    file.seekg(0, std::ios::beg);
    file.read(reinterpret_cast<char*>(room.get()), size);
    if (!file || file.gcount() != size) {
        room.reset();
        file.close();
        KlineManager::ReportKlineMessage("错误:读取K线数据失败");
        return 0;
    }
    file.close();

    // Selected records are moved to the front of the room, in file order.
    size_t selected = static_cast<size_t>(count);
    if (!dateText.empty()) {
        selected = 0;
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
            std::string day;
            if (LocalDateText(static_cast<int64_t>(room[i].t), &day) && day == dateText)
                room[selected++] = room[i];
        }
    }
    if (selected == 0) {
        room.reset();
        KlineManager::ReportKlineMessage("错误:未找到符合条件的K线记录");
        return 0;
    }
    const size_t n =
        maxCount > 0 && static_cast<size_t>(maxCount) < selected ? static_cast<size_t>(maxCount) : selected;
    KlineData* result = new (std::nothrow) KlineData[n];
    if (result == nullptr) {
        KlineManager::ReportKlineMessage("错误:结果内存分配失败");
        return 0;
    }
    std::copy(room.get() + (selected - n), room.get() + selected, result);
    room.reset();
    *out = result;
    try {
        KlineManager::ReportKlineMessage(("成功:获取K线记录 " + std::to_string(n) + " 条").c_str());
    } catch (...) {
        // The records are handed out; a success text that cannot be built changes nothing.
    }
    return static_cast<int>(n);
}

}  // namespace

int KlineManager::ReadKlineFile(const char* instrumentId, const char* date, const char* period, int maxCount,
                                KlineData** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    try {
        return ReadKlines(instrumentId, date, period, maxCount, out, *this);
    } catch (const std::exception& e) {
        // A name the path builder refuses, or no memory for a text.
        ReportKlineMessage((std::string("错误:") + e.what()).c_str());
    } catch (...) {
        ReportKlineMessage("错误:读取K线数据失败");
    }
    return 0;
}
