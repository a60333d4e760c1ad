// A market of depth updates for the benchmarks of the vendor thread.
#ifndef TESSALY_BENCH_MARKET_H
#define TESSALY_BENCH_MARKET_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ctp_md_api.h"

namespace bench {

inline void PutDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// A market of some instruments, each updated twice a second from 09:00:00 on, day after day, so bars of
// every period finish as they do in a session. With a session length, each market day holds only that many
// seconds from 09:00:00 on.
class Market {
  public:
    explicit Market(int instruments, int64_t sessionSeconds = 0) : sessionSeconds_(sessionSeconds) {
        for (int i = 0; i < instruments; ++i) names_.push_back("rb" + std::to_string(2500 + i));
    }

    // The market day and the second of that day of the next update.
    int64_t DayNumber() const { return Clock() / 86400; }
    int64_t SecondOfDay() const { return Clock() % 86400; }

    void Fill(CThostFtdcDepthMarketDataField& depth) {
        const int64_t round = step_ / static_cast<int64_t>(names_.size());
        const std::string& name = names_[static_cast<size_t>(step_ % static_cast<int64_t>(names_.size()))];
        const int64_t clock = Clock();
        ++step_;
        const unsigned dayNumber = static_cast<unsigned>(clock / 86400);
        const unsigned second = static_cast<unsigned>(clock % 86400);

        std::memset(&depth, 0, sizeof depth);
        std::memcpy(depth.InstrumentID, name.c_str(), name.size() + 1);
        std::memcpy(depth.ExchangeID, "SHFE", 5);
        // Days 1 to 28 of every month, so every date exists.
        PutDigits(depth.TradingDay, 2025 + dayNumber / 336, 4);
        PutDigits(depth.TradingDay + 4, 1 + dayNumber / 28 % 12, 2);
        PutDigits(depth.TradingDay + 6, 1 + dayNumber % 28, 2);
        PutDigits(depth.UpdateTime, second / 3600, 2);
        depth.UpdateTime[2] = ':';
        PutDigits(depth.UpdateTime + 3, second / 60 % 60, 2);
        depth.UpdateTime[5] = ':';
        PutDigits(depth.UpdateTime + 6, second % 60, 2);
        depth.UpdateMillisec = static_cast<int>(round % 2 * 500);
        depth.LastPrice = 3500 + static_cast<double>(round % 17);
        depth.Volume = static_cast<int>(1000 + round);
        depth.Turnover = 35000000.0 + static_cast<double>(round) * 35000.0;
        depth.OpenInterest = 200000 + static_cast<double>(round % 31);
        depth.BidPrice1 = depth.LastPrice - 1;
        depth.AskPrice1 = depth.LastPrice + 1;
        depth.BidVolume1 = 12;
        depth.AskVolume1 = 9;
    }

  private:
    int64_t Clock() const {
        const int64_t elapsed = step_ / static_cast<int64_t>(names_.size()) / 2;
        if (sessionSeconds_ <= 0) return 9 * 3600 + elapsed;
        return elapsed / sessionSeconds_ * 86400 + 9 * 3600 + elapsed % sessionSeconds_;
    }

    std::vector<std::string> names_;
    int64_t sessionSeconds_;
    int64_t step_ = 0;
};

}  // namespace bench

#endif  // TESSALY_BENCH_MARKET_H
