// The header at the start of every binary tick file; the TickData records follow it.
#ifndef TESSALY_TICK_FILE_HEADER_H
#define TESSALY_TICK_FILE_HEADER_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct TickFileHeader {
    char identifier[64];    // kTickFileIdentifier, zero-padded
    char instrumentID[81];  // from the file name, zero-terminated
    char tradingDay[9];     // from the file name, zero-terminated
    uint32_t recordSize;    // sizeof(TickData)
    uint32_t recordCount;   // records that follow the header
    int64_t updateTime;     // seconds since 1970 UTC of the creation, then of the last append
};
#pragma pack(pop)

static_assert(sizeof(TickFileHeader) == 170, "TickFileHeader is 170 bytes");
static_assert(offsetof(TickFileHeader, instrumentID) == 64 && offsetof(TickFileHeader, tradingDay) == 145 &&
                  offsetof(TickFileHeader, recordSize) == 154 &&
                  offsetof(TickFileHeader, recordCount) == 158 && offsetof(TickFileHeader, updateTime) == 162,
              "TickFileHeader layout");

constexpr const char* kTickFileIdentifier = "V202508_TickData";
constexpr size_t kTickFileIdentifierLength = 16;

#endif  // TESSALY_TICK_FILE_HEADER_H
