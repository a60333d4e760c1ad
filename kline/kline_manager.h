// The K-line engine: the period table, live K-lines, K-line files, reading, tick conversion, period merging
// and TDX import.
#ifndef TESSALY_KLINE_MANAGER_H
#define TESSALY_KLINE_MANAGER_H

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctp_md_api.h"
#include "file_splice.h"
#include "kline_file_guard.h"
#include "tessaly_ctp.h"
#include "tick_data_storage.h"
#include "update_time.h"

// One row of the period table.
struct KlinePeriodConfig {
    KlinePeriodConfig(std::string name, std::string key, int32_t seconds, int32_t count)
        : name(std::move(name)), key(std::move(key)), seconds(seconds), count(count) {}
    std::string name;  // "KLineS5": suffix of live bar keys, type of live K-line files
    std::string key;   // "sec5": directory and binary extension of K-line files
    int32_t seconds;   // length of one bar
    int32_t count;     // carried, never read
};

// The four rows; the day row carries 60 seconds, so its bars are one-minute bars.
extern const KlinePeriodConfig g_klinePeriods[4];

// First row whose key or name equals the identifier exactly; NULL when none does.
const KlinePeriodConfig* FindKlinePeriod(const std::string& identifier);
// First row whose name equals the text exactly; NULL when none does.
const KlinePeriodConfig* FindKlinePeriodByName(const std::string& name);

// Milliseconds since 1970-01-01 00:00:00 UTC.
using KlineTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// The bar under construction for one instrument and period row.
struct KlineBarState {
    bool valid = false;
    KlineTimePoint startTime{};
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    int64_t volume = 0;
    int64_t baseVolume = 0;
    double turnover = 0;
    int32_t pc = 0;
    int32_t tc = 0;
    uint64_t lastOpenInterest = 0;
    double baseTurnover = 0;
};

class KlineManager {
  public:
    KlineManager();
    ~KlineManager();
    KlineManager(const KlineManager&) = delete;
    KlineManager& operator=(const KlineManager&) = delete;

    // Sends a text to the client as MSG_LOG_TEXT; dropped without a callback.
    static void ReportKlineMessage(const char* text);

    // Live K-lines.
    // `time`: the update's time as the handler read it for both stores; read here when not given.
    void UpdateRealtimeKlines(const CThostFtdcDepthMarketDataField* md, const UpdateSeconds* time = nullptr);
    void FlushPendingKlines();
    void CloseKlineStreams();
    // Local time of a trading day and update time plus milliseconds; empty when the time cannot be read.
    static std::optional<KlineTimePoint> MakeTickTimePoint(const char* tradingDay, const char* updateTime,
                                                           int32_t milliseconds);
    static std::string MakeBarKey(const std::string& instrumentId, const std::string& periodName);
    static KlineData BarStateToKline(KlineTimePoint time, const KlineBarState& state);

    // K-line files.
    // Full path of a K-line file; creates its directory. Throws std::invalid_argument for a storage mode
    // other than 2, 3 or 4 and for a stem or date that would leave the storage root.
    std::string BuildKlineFilePath(const std::string& stem, const std::string& periodKey, int8_t storageMode,
                                   const std::string& dateSuffix);
    static bool FileExists(const std::string& path);
    // Appends one record; takes fileMutex.
    void AppendKlineBinary(const std::string& periodName, const std::string& instrumentId,
                           const std::string& date, const KlineData& kline);
    // The same for a caller that already holds fileMutex; true when the record reached the file.
    bool AppendKlineBinaryLocked(const std::string& periodName, const std::string& instrumentId,
                                 const std::string& date, const KlineData& kline);
    void AppendKlineXml(const std::string& periodName, const std::string& instrumentId,
                        const std::string& date, const KlineData& kline, const KlinePeriodConfig& row);
    void AppendKlineJson(const std::string& periodName, const std::string& instrumentId,
                         const std::string& date, const KlineData& kline, const KlinePeriodConfig& row);

    // Reading binary K-line files back.
    int ReadKlineFile(const char* instrumentId, const char* date, const char* period, int maxCount,
                      KlineData** out);

    // Tick-to-K-line conversion.
    int GetTickToKlines(const char* instrumentId, const char* tradingDay, const std::string& period,
                        KlineData** out, bool write);
    int DataTicksToKlines(const char* period, const TickData* ticks, int count, KlineData** out);
    bool convertTicksToKline(const TickData* const* ticks, int count, const KlinePeriodConfig& row,
                             std::vector<KlineData>& output);
    // The same over an array of ticks, read in array order.
    bool convertTicksToKline(const TickData* ticks, int count, const KlinePeriodConfig& row,
                             std::vector<KlineData>& output);
    static bool tickPtrTimeLess(const TickData* a, const TickData* b);

    // Period merging.
    int ConvertKlinePeriod(const KlineData* source, int count, int targetPeriod, KlineData** out);

    // TDX import.
    int GetTDXKlines(const char* fileName, KlineData** out, int storageMode);
    bool TdxKlineWriteFile(const std::string& instrumentId, const std::string& periodType,
                           const KlineData* klines, int count, int storageMode);

    TickDataStorage tickStorage;
    std::unordered_map<std::string, KlineBarState> barStates;
    std::unordered_map<std::string, std::fstream> fileStreams;
    // The record the flush of open bars last wrote for each bar key: a bar that has not changed since is not
    // written again (a disconnect and then the handler's destruction both flush).
    std::unordered_map<std::string, KlineData> flushedBars;
    std::mutex fileMutex;

  private:
    // The path of a file to append to. Its directory is created only the first time this object appends in
    // it; an append whose file cannot be opened because the directory went builds its path again with
    // BuildKlineFilePath, which creates it.
    std::string AppendPath(const std::string& stem, const std::string& periodKey, int8_t storageMode,
                           const std::string& dateSuffix);
    // After an open failed: true when the file's directory, once made here, is gone (it is forgotten).
    bool DirectoryWentAway(const std::string& path);
    // Remembers where the next record goes in a JSON K-line file just written whole as `printed`.
    static void RememberJsonEnd(const std::string& path, const nlohmann::json& document,
                                const std::string& printed, KlineFileEnd* end);

    // The texts of the update being handled and its bar key, built in place each time.
    std::string liveInstrument_;
    std::string liveDay_;
    std::string liveKey_;
    // Each instrument's bars in barStates, one per row of g_klinePeriods (null until found or added). Its
    // elements stay where they are while entries are added; liveBarsSeen_ is the size of barStates these
    // pointers were taken at, and any other size makes the live path find them again.
    static constexpr size_t kLiveRows = 4;
    struct LiveBars {
        KlineBarState* states[kLiveRows] = {};
    };
    std::unordered_map<std::string, LiveBars> liveBars_;
    size_t liveBarsSeen_ = 0;
    std::unordered_set<std::string> createdDirectories_;  // guarded like the appends that use it
};

#endif  // TESSALY_KLINE_MANAGER_H
