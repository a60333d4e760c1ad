#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "kline_manager.h"
#include "paths.h"
#include "process_state.h"

std::string KlineManager::BuildKlineFilePath(const std::string& stem, const std::string& periodKey,
                                             int8_t storageMode, const std::string& dateSuffix) {
    std::string path = g_tickDir;
    if (!path.empty() && !platform::IsPathSeparator(path.back())) path += platform::kPathSeparator;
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
    if (!platform::IsSafePathComponent(stem) || (!dateSuffix.empty() && !platform::IsSafePathComponent(dateSuffix))) {
        throw std::invalid_argument("非法的文件名：" + stem + "_" + dateSuffix);
    }
    path += platform::kPathSeparator;
    path += periodKey;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path), error);
    if (error) std::cerr << "创建目录失败: " << error.message() << std::endl;
    path += platform::kPathSeparator;
    path += stem;
    if (periodKey == "sec5") path += "_" + dateSuffix;
    path += "." + extension;
    return path;
}

bool KlineManager::FileExists(const std::string& path) {
    std::error_code error;
    bool exists = std::filesystem::exists(std::filesystem::path(path), error);
    return exists && !error;
}

// Placeholders until the K-line files land.
void KlineManager::AppendKlineBinary(const std::string& periodName, const std::string& instrumentId,
                                     const std::string& date, const KlineData& kline) {
    std::lock_guard<std::mutex> hold(fileMutex);
    AppendKlineBinaryLocked(periodName, instrumentId, date, kline);
}

void KlineManager::AppendKlineBinaryLocked(const std::string& periodName, const std::string& instrumentId,
                                           const std::string& date, const KlineData& kline) {
    (void)periodName, (void)instrumentId, (void)date, (void)kline;
}

void KlineManager::AppendKlineXml(const std::string& periodName, const std::string& instrumentId,
                                  const std::string& date, const KlineData& kline, const KlinePeriodConfig& row) {
    (void)periodName, (void)instrumentId, (void)date, (void)kline, (void)row;
}

void KlineManager::AppendKlineJson(const std::string& periodName, const std::string& instrumentId,
                                   const std::string& date, const KlineData& kline, const KlinePeriodConfig& row) {
    (void)periodName, (void)instrumentId, (void)date, (void)kline, (void)row;
}
