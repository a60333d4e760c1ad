// Shared helpers of the tick store tests: a fixture with its own storage root, a recording client callback,
// a movable clock, and builders of depth records and ticks.
#ifndef TESSALY_TICK_TEST_SUPPORT_H
#define TESSALY_TICK_TEST_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctp_md_api.h"
#include "tessaly_ctp.h"
#include "tick_data_storage.h"

namespace tick_test {

struct CallbackEvent {
    int32_t code = 0;
    int32_t flag = 0;
    std::string text;  // the log text, or the instrument of MSG_TICK_DATA
    TickData tick{};   // the copy handed with MSG_TICK_DATA (released by the recorder)
};

// The callback the fixture installs; it records every call.
void TESSALY_STDCALL RecordingCallback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2);
std::vector<CallbackEvent> RecordedEvents();
std::vector<std::string> RecordedLogTexts();
std::vector<TickData> RecordedTicks();
void ClearRecordedEvents();

// The fake clock: starts at a fixed instant and moves only when told.
std::chrono::system_clock::time_point FakeNow();
void SetFakeTime(int64_t secondsSince1970);
void AdvanceFakeTime(int64_t seconds);
int64_t FakeTimeSeconds();

std::string ReadFileBytes(const std::filesystem::path& path);

// The cumulative volumes of the ticks of a tick file in the given storage mode, in file order (the tests that
// use it give each tick its own). A binary file must hold whole the records its header counts, and nothing
// past them when `exact`; an XML or JSON file must parse as one document. Anything else fails the test.
std::vector<uint64_t> TickVolumesInFile(const std::string& path, int mode, bool exact = true);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

struct DepthFields {
    std::string instrument = "rb2505";
    std::string tradingDay = "20250103";
    std::string updateTime = "09:30:15";
    int millisec = 500;
    int volume = 0;
    double lastPrice = 3500.0;
};
CThostFtdcDepthMarketDataField MakeDepth(const DepthFields& fields);
TickData MakeTick(int64_t t, uint16_t ms, double lastPrice = 3500.0, uint32_t volume = 1);

// The bytes of a binary tick file header, laid out field by field at their offsets, and of one record.
std::string TickFileHeaderBytes(const std::string& instrument, const std::string& day, uint32_t recordSize,
                                uint32_t recordCount, int64_t updateTime,
                                const std::string& identifier = "V202508_TickData");
std::string TickRecordBytes(const TickData& tick);

// Sets the process settings the store reads, a fresh storage root, the recording callback and the fake
// clock; restores everything afterwards.
class TickStoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void SetRoot(const std::string& root);
    void UseCallback(bool on);
    std::string BinaryPath(const std::string& instrument, const std::string& day) const;
    std::string XmlPath(const std::string& instrument, const std::string& day) const;
    std::string JsonPath(const std::string& instrument, const std::string& day) const;
    bool HasLog(const std::string& text) const;

    std::filesystem::path root;

  private:
    std::string savedTickDir;
    ClientCallback savedCallback = nullptr;
    int32_t savedTickMode = 0;
    int32_t savedInterval = 0;
};

}  // namespace tick_test

#endif  // TESSALY_TICK_TEST_SUPPORT_H
