// Tick file paths, the creation of tick files and the binary append.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "paths.h"
#include "platform.h"
#include "store_settings.h"
#include "tick_data_storage.h"
#include "tick_file_header.h"
#include "tick_text_files.h"

namespace {

// Joins like path appending: no separator after an empty path or one that already ends with one.
void AppendPathPart(std::string& path, const std::string& part) {
    if (!path.empty() && !platform::EndsWithSeparator(path)) path += platform::kPathSeparator;
    path += part;
}

int64_t SecondsSince1970(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The file name without directory and without its last extension.
std::string FileStem(const std::string& fileName) {
    size_t slash = platform::LastSeparator(fileName);
    std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name != "..") name.erase(dot);
    return name;
}

}  // namespace

std::string TickDataStorage::generateFileName(const std::string& instrumentID, const std::string& tradingDay,
                                              int32_t mode) {
    try {
        if (instrumentID.empty() || tradingDay.empty())
            throw std::invalid_argument("合约代码或交易日不能为空");
        // Names from the vendor or the client must stay one component below the storage root.
        if (!platform::IsSafePathComponent(instrumentID)) {
            throw std::invalid_argument("非法的合约代码或交易日：" + instrumentID);
        }
        if (!platform::IsSafePathComponent(tradingDay)) {
            throw std::invalid_argument("非法的合约代码或交易日：" + tradingDay);
        }

        std::string path(g_tickDir, strnlen(g_tickDir, sizeof g_tickDir));
        const char* extension = nullptr;
        switch (mode) {
            case StorageBinary:
                AppendPathPart(path, "TickBinary");
                extension = ".tick";
                break;
            case StorageXML:
                AppendPathPart(path, "TickXML");
                extension = ".xml";
                break;
            case StorageJSON:
                AppendPathPart(path, "TickJSON");
                extension = ".json";
                break;
            default:
                throw std::invalid_argument("无效的存储模式：" + std::to_string(mode));
        }
        AppendPathPart(path, instrumentID);
        if (!std::filesystem::exists(platform::FsPath(path))) {
            // A reader on another thread may create it at the same moment.
            if (!std::filesystem::create_directories(platform::FsPath(path)) &&
                !std::filesystem::is_directory(platform::FsPath(path))) {
                throw std::runtime_error("创建目录失败：" + path);
            }
        }
        AppendPathPart(path, instrumentID + "_" + tradingDay + extension);
        if (path.size() >= 260) throw std::runtime_error("文件路径过长：" + path);
        return path;
    } catch (const std::exception& error) {
        logMessage((std::string("生成文件名失败：") + error.what()).c_str());
        throw;
    }
}

bool TickDataStorage::initializeFile(const std::string& fileName, int32_t mode) {
    if (fileName.empty()) {
        logMessage("错误：文件名为空");
        return false;
    }
    try {
        bool emptied = false;
        if (fileExists(fileName)) {
            std::ifstream probe(fileName, std::ios::binary | std::ios::ate);
            if (!probe.is_open()) throw std::runtime_error("无法打开文件：" + fileName);
            std::streamoff size = probe.tellg();
            probe.close();
            if (size > 0) return true;
            emptied = true;
        }
        std::ofstream file(fileName, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            throw std::runtime_error((emptied ? "无法清空空文件：" : "无法创建文件：") + fileName);
        }
        if (mode == StorageBinary) {
            std::string stem = FileStem(fileName);
            std::string instrument;
            std::string day;
            const bool split = SplitInstrumentAndDay(stem, &instrument, &day);
            if (emptied) {
                if (!split) throw std::runtime_error("空文件名校验失败：" + stem);
            } else if (!split || day.empty()) {
                throw std::runtime_error("文件名格式错误：" + stem);
            }

            TickFileHeader header;
            std::memset(&header, 0, sizeof header);
            std::memcpy(header.identifier, kTickFileIdentifier, kTickFileIdentifierLength);
            std::memcpy(header.instrumentID, instrument.data(), std::min<size_t>(instrument.size(), 80));
            std::memcpy(header.tradingDay, day.data(), std::min<size_t>(day.size(), 8));
            header.recordSize = sizeof(TickData);
            header.recordCount = 0;
            header.updateTime = SecondsSince1970(now());
            file.write(reinterpret_cast<const char*>(&header), sizeof header);
        } else if (mode == StorageXML) {
            file << kXmlTickPreamble;
        } else if (mode == StorageJSON) {
            file << kJsonTickPreamble;
        }
        file.flush();
        const bool written = static_cast<bool>(file);
        file.close();
        if (!written || file.fail()) {
            // A cut header or preamble would be taken for a ready file by every later call: empty, the file
            // is prepared again by the next one.
            std::error_code ignored;
            std::filesystem::resize_file(platform::FsPath(fileName), 0, ignored);
            throw std::runtime_error("数据写入不完整：" + fileName);
        }
        return true;
    } catch (const std::exception& error) {
        logMessage((std::string("初始化文件失败：") + error.what()).c_str());
        return false;
    }
}

void TickDataStorage::writeBinaryData(const std::string& fileName, const std::vector<TickData>& ticks) {
    if (ticks.empty()) {
        logMessage("警告：二进制写入为空数据");
        return;
    }
    std::fstream file;
    try {
        const std::ios::openmode openMode = std::ios::binary | std::ios::in | std::ios::out;
        file.open(fileName, openMode);
        if (!file.is_open()) throw std::runtime_error("无法打开二进制文件：" + fileName);

        TickFileHeader header;
        std::memset(&header, 0, sizeof header);
        file.read(reinterpret_cast<char*>(&header), sizeof header);
        if (file.gcount() != static_cast<std::streamsize>(sizeof header))
            throw std::runtime_error("读取文件头失败");
        if (std::memcmp(header.identifier, kTickFileIdentifier, kTickFileIdentifierLength) != 0) {
            throw std::runtime_error("文件标识不匹配");
        }
        if (header.recordSize != sizeof(TickData)) {
            throw std::runtime_error("Tick大小不匹配：" + std::to_string(header.recordSize) + " vs " +
                                     std::to_string(sizeof(TickData)));
        }

        // Bytes past the counted records are the rest of an interrupted append: cut them so that every
        // tick stands in the file once. A header that counts records the file does not hold (after a crash
        // its rewrite reached the disk, the records did not) counts the whole records present.
        file.seekg(0, std::ios::end);
        std::streamoff end = file.tellg();
        if (end < 0) throw std::runtime_error("无法打开二进制文件：" + fileName);
        const uint64_t present = (static_cast<uint64_t>(end) - sizeof header) / sizeof(TickData);
        if (present < header.recordCount) header.recordCount = static_cast<uint32_t>(present);
        const TickFileHeader previous = header;
        const uint64_t counted = sizeof header + static_cast<uint64_t>(header.recordCount) * sizeof(TickData);
        if (static_cast<uint64_t>(end) > counted) {
            file.close();
            std::filesystem::resize_file(platform::FsPath(fileName), counted);
            file.open(fileName, openMode);
            if (!file.is_open()) throw std::runtime_error("无法打开二进制文件：" + fileName);
        }

        file.seekp(0, std::ios::end);
        std::streamoff start = file.tellp();
        const std::streamoff bytes = static_cast<std::streamoff>(ticks.size() * sizeof(TickData));
        file.write(reinterpret_cast<const char*>(ticks.data()), bytes);
        std::streamoff after = file.tellp();
        // What got through of an incomplete write is cut off at once, so the file stays as it was.
        auto cutBack = [&] {
            file.close();
            std::error_code ignored;
            std::filesystem::resize_file(platform::FsPath(fileName), counted, ignored);
        };
        if (start < 0 || after != start + bytes) {
            cutBack();
            throw std::runtime_error("数据写入不完整");
        }

        header.recordCount += static_cast<uint32_t>(ticks.size());
        header.updateTime = SecondsSince1970(now());
        file.seekp(0, std::ios::beg);
        file.write(reinterpret_cast<const char*>(&header), sizeof header);
        file.flush();
        // These ticks stay cached.
        if (!file) {
            cutBack();
            throw std::runtime_error("数据写入不完整");
        }
        file.close();

        ForceToDisk force = forceToDisk_.load();
        if (force == nullptr) force = platform::ForceFileToDisk;
        bool openFailed = false;
        uint32_t code = 0;
        if (!force(fileName.c_str(), &openFailed, &code)) {
            // The ticks stay cached and are written again: give the header back its old count, so the
            // records of this append lie past it and the next append cuts them.
            std::fstream restore(fileName, openMode);
            if (restore.is_open()) {
                restore.write(reinterpret_cast<const char*>(&previous), sizeof previous);
                restore.close();
            }
            throw std::runtime_error(openFailed ? "CreateFileA失败，错误码: " + std::to_string(code)
                                                : "FlushFileBuffers失败，错误码: " + std::to_string(code));
        }
        logMessage(("写入二进制数据：" + std::to_string(ticks.size()) + "条，文件：" + fileName).c_str());
    } catch (const std::exception& error) {
        if (file.is_open()) file.close();
        logMessage((std::string("二进制写入失败：") + error.what()).c_str());
        throw;
    }
}
