// File and record helpers shared by the K-line tests.
#ifndef TESSALY_TEST_KLINE_TEST_FILES_H
#define TESSALY_TEST_KLINE_TEST_FILES_H

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "expected_local_time.h"
#include "tessaly_ctp.h"

namespace kline_test {

// Local seconds since 1970 of a local date and time.
inline uint64_t LocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    // For example, 2025-01-03 09:30:00 gives 1735867800, which is 01:30:00 UTC.
    return ExpectedLocalSeconds(year, month, day, hour, minute, second);
}

// A file that is missing or cannot be opened gives an empty string, just like an empty file, so a
// test that cares must check existence itself.
inline std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    // An ofstream creates the file but not its folders, so they are made first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<KlineData> ReadKlineRecords(const std::filesystem::path& path) {
    std::string bytes = ReadFileBytes(path);
    // The division drops an incomplete record at the end: a file of two and a half records gives
    // two. Tests of cut-off files must compare the raw bytes as well.
    std::vector<KlineData> records(bytes.size() / sizeof(KlineData));
    if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(KlineData));
    return records;
}

// Fields not passed are zero, so a test names just what it needs.
inline KlineData MakeKline(uint64_t t, double o, double h, double l, double c, uint64_t v = 0, double to = 0,
                           int32_t pc = 0, int32_t tc = 0) {
    KlineData k{};
    k.t = t;
    k.o = o;
    k.h = h;
    k.l = l;
    k.c = c;
    k.v = v;
    k.to = to;
    k.pc = pc;
    k.tc = tc;
    return k;
}

}  // namespace kline_test

#endif  // TESSALY_TEST_KLINE_TEST_FILES_H
