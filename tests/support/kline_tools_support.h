// Helpers for the tests of K-line reading, tick conversion, period merging and TDX import: a fresh storage
// root per test, a client callback that records every message, local times and whole-file access.
#ifndef TESSALY_TESTS_KLINE_TOOLS_SUPPORT_H
#define TESSALY_TESTS_KLINE_TOOLS_SUPPORT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kline_test_files.h"
#include "kline_manager.h"
#include "platform.h"
#include "store_settings.h"
#include "tessaly_ctp.h"

namespace kline_tools {

using kline_test::LocalTime;
using kline_test::MakeKline;
using kline_test::ReadFileBytes;
using kline_test::ReadKlineRecords;
using kline_test::WriteFileBytes;

// Every MSG_LOG_TEXT text the library sent, in order.
inline std::vector<std::string>& Messages() {
    static std::vector<std::string> messages;
    return messages;
}

inline void TESSALY_STDCALL RecordingCallback(int32_t code, int32_t flag, TessalyValue value1,
                                              TessalyValue value2) {
    if (code == MSG_LOG_TEXT && flag == 1 && value2 == 0) {
        Messages().push_back(reinterpret_cast<const char*>(value1));
    } else {
        Messages().push_back("<unexpected callback>");
    }
}

inline std::string KlineBytes(const std::vector<KlineData>& klines) {
    return std::string(reinterpret_cast<const char*>(klines.data()), klines.size() * sizeof(KlineData));
}

// Takes a returned array over into a vector and releases it.
inline std::vector<KlineData> TakeArray(KlineData* array, int count) {
    std::vector<KlineData> result;
    if (array != nullptr && count > 0) result.assign(array, array + count);
    delete[] array;
    return result;
}

// Each test gets its own storage root and a recording callback; the process settings come back afterwards.
class KlineToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock's fine count keeps the folders of runs in other checkouts at the same moment apart.
        static std::atomic<int> counter{0};
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("tessaly_kline_tools_") + info->test_suite_name() + "_" +
                           info->name() + "_" + std::to_string(counter++) + "_" +
                           std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        root_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        std::memcpy(savedTickDir_, g_tickDir, sizeof(g_tickDir));
        std::string rootText = root_.string();
        ASSERT_LT(rootText.size(), sizeof(g_tickDir));
        std::memset(g_tickDir, 0, sizeof(g_tickDir));
        std::memcpy(g_tickDir, rootText.data(), rootText.size());
        savedCallback_ = g_clientCallback.load();
        g_clientCallback.store(&RecordingCallback);
        Messages().clear();
    }

    void TearDown() override {
        g_clientCallback.store(savedCallback_);
        std::memcpy(g_tickDir, savedTickDir_, sizeof(g_tickDir));
        platform::SetMessageBoxHandler(nullptr);
        Messages().clear();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }

    // Path of a binary K-line file below the root, as the store names it.
    std::filesystem::path BinaryKlinePath(const std::string& key, const std::string& fileName) const {
        return root_ / "KLineBinary" / key / fileName;
    }

    KlineManager manager;

  private:
    std::filesystem::path root_;
    char savedTickDir_[sizeof(g_tickDir)] = {};
    ClientCallback savedCallback_ = nullptr;
};

}  // namespace kline_tools

#endif  // TESSALY_TESTS_KLINE_TOOLS_SUPPORT_H
