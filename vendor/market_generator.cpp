// A plausible market for the subscribed instruments of the simulated front: a random walk per instrument
// with a five-level book, cumulative volume, turnover and open interest, stamped by a market clock that
// starts at 09:00:00 and may run faster than real time.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "sim_front.h"
#include "sim_front_internal.h"

namespace simfront {

namespace {

struct Product {
    const char* prefix;
    double basePrice;
    double priceTick;
    int multiplier;
    const char* exchange;
};

// Matched on the full, case-sensitive letter prefix, so "i" and "IF" do not collide and row order
// is irrelevant.
const Product kProducts[] = {
    {"rb", 3500, 1, 10, "SHFE"},        {"hc", 3700, 1, 10, "SHFE"},       {"au", 450, 0.02, 1000, "SHFE"},
    {"ag", 5000, 1, 15, "SHFE"},        {"cu", 70000, 10, 5, "SHFE"},      {"al", 19000, 5, 5, "SHFE"},
    {"zn", 23000, 5, 5, "SHFE"},        {"ni", 130000, 10, 1, "SHFE"},     {"ru", 13000, 5, 10, "SHFE"},
    {"fu", 3000, 1, 10, "SHFE"},        {"bu", 3600, 1, 10, "SHFE"},       {"sc", 550, 0.1, 1000, "INE"},
    {"IF", 3900, 0.2, 300, "CFFEX"},    {"IH", 2600, 0.2, 300, "CFFEX"},   {"IC", 5500, 0.2, 200, "CFFEX"},
    {"IM", 6000, 0.2, 200, "CFFEX"},    {"T", 102, 0.005, 10000, "CFFEX"}, {"TF", 101, 0.005, 10000, "CFFEX"},
    {"TS", 101, 0.002, 20000, "CFFEX"}, {"i", 800, 0.5, 100, "DCE"},       {"j", 2000, 0.5, 100, "DCE"},
    {"jm", 1300, 0.5, 60, "DCE"},       {"m", 3000, 1, 10, "DCE"},         {"y", 8000, 2, 10, "DCE"},
    {"p", 7500, 2, 10, "DCE"},          {"c", 2500, 1, 10, "DCE"},         {"a", 4500, 1, 10, "DCE"},
    {"SR", 6000, 1, 10, "CZCE"},        {"CF", 15000, 5, 5, "CZCE"},       {"TA", 5800, 2, 5, "CZCE"},
    {"MA", 2500, 1, 10, "CZCE"},        {"FG", 1500, 1, 20, "CZCE"},
};

const long long kDayMs = 24LL * 3600 * 1000;
const long long kOpenMs = 9LL * 3600 * 1000;
// Generated updates waiting on the vendor thread beyond which a round is skipped.
const size_t kMaxPending = 20000;
// The automatic market: two updates a second of market time per instrument, as a real front sends them,
// delivered ten times faster than real time so that bars finish within seconds.
const double kAutoUpdatesPerSecond = 20;
const double kAutoTimeSpeedUp = 10;

// Gives the same value for the same id on every run, so an instrument's seed, and an unknown
// product's price, are repeatable. Overflow wraps, as it does for unsigned arithmetic.
unsigned long long Hash(const std::string& text) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Strips the binary noise left by multiplying ticks by a fraction such as 0.02.
double Round6(double value) {
    return std::round(value * 1e6) / 1e6;
}

// Prices are held as whole ticks and turned into decimals only on output, so steps and limit
// checks are exact. All randomness comes from one generator per instrument, so adding or
// reordering a draw changes every later value.
class InstrumentMarket {
  public:
    explicit InstrumentMarket(const std::string& id)
        : id_(id), rng_(static_cast<unsigned>(Hash(id) ^ 20240101u)) {
        std::string prefix;
        // Takes the leading letters only: "rb2405" gives "rb".
        for (char c : id) {
            if ((c < 'a' || c > 'z') && (c < 'A' || c > 'Z')) break;
            prefix += c;
        }
        const Product* product = nullptr;
        for (const Product& p : kProducts) {
            if (prefix == p.prefix) product = &p;
        }
        if (product != nullptr) {
            tick_ = product->priceTick;
            multiplier_ = product->multiplier;
            exchange_ = product->exchange;
            // Rounded, not truncated, because a quotient such as 450 / 0.02 may fall just below
            // 22500.
            preSettle_ = std::llround(product->basePrice / tick_);
        } else {
            // Unknown products: a price between 1000 and 9000, lower-case codes on DCE, others on CZCE.
            tick_ = 1;
            multiplier_ = 10;
            bool lower = !prefix.empty() && prefix[0] >= 'a' && prefix[0] <= 'z';
            exchange_ = lower ? "DCE" : "CZCE";
            preSettle_ = 1000 + static_cast<long long>(Hash(id) % 8000);
        }
        // Seven percent either side: 3500 ticks give a band of 245, so limits of 3255 and 3745.
        // The floor of 20 applies below 286 ticks; it keeps the opening price, at most 10 ticks
        // from settlement, clear of the 5-tick margin used in Update.
        long long band = preSettle_ * 7 / 100;
        if (band < 20) band = 20;
        upper_ = preSettle_ + band;
        lower_ = preSettle_ - band;
        preClose_ = preSettle_ + Step(5);
        preOpenInterest_ = 50000 + static_cast<double>(Next() % 150000);
        openInterest_ = preOpenInterest_;
        last_ = preClose_ + Step(5);
        open_ = high_ = low_ = last_;
    }

    // Advances the market by one update and writes it into the record.
    void Update(CThostFtdcDepthMarketDataField& depth, const std::string& tradingDay, long long clockMs) {
        // The first update publishes the opening price unmoved; the walk starts with the second.
        // The 5-tick margin leaves room for the five book levels inside the limits.
        if (updates_++ > 0) {
            last_ += Step(3);
            if (last_ > upper_ - 5) last_ = upper_ - 5;
            if (last_ < lower_ + 5) last_ = lower_ + 5;
        }
        if (last_ > high_) high_ = last_;
        if (last_ < low_) low_ = last_;
        // At least one lot trades per update, so volume_ is above zero when the average price is
        // divided by it.
        int traded = 1 + static_cast<int>(Next() % 30);
        volume_ += traded;
        turnover_ += Price(last_) * traded * multiplier_;
        openInterest_ += Step(10);
        if (openInterest_ < 1) openInterest_ = 1;

        // The caller passes an uninitialised record; fields not assigned below go out as zero.
        std::memset(&depth, 0, sizeof depth);
        std::snprintf(depth.TradingDay, sizeof depth.TradingDay, "%s", tradingDay.c_str());
        std::snprintf(depth.ActionDay, sizeof depth.ActionDay, "%s", tradingDay.c_str());
        std::snprintf(depth.ExchangeID, sizeof depth.ExchangeID, "%s", exchange_);
        std::snprintf(depth.InstrumentID, sizeof depth.InstrumentID, "%s", id_.c_str());
        std::snprintf(depth.ExchangeInstID, sizeof depth.ExchangeInstID, "%s", id_.c_str());
        depth.LastPrice = Price(last_);
        depth.PreSettlementPrice = Price(preSettle_);
        depth.PreClosePrice = Price(preClose_);
        depth.PreOpenInterest = preOpenInterest_;
        depth.OpenPrice = Price(open_);
        depth.HighestPrice = Price(high_);
        depth.LowestPrice = Price(low_);
        depth.Volume = volume_;
        depth.Turnover = Round6(turnover_);
        depth.OpenInterest = openInterest_;
        depth.UpperLimitPrice = Price(upper_);
        depth.LowerLimitPrice = Price(lower_);
        // Dividing by the multiplier too brings turnover back to a quoted price: 10 lots at 3500
        // with multiplier 10 turn over 350000, and 350000 / 10 / 10 is 3500.
        depth.AveragePrice = Round6(turnover_ / volume_ / multiplier_);

        // Wraps at midnight: a clock of 500 ms gives 09:00:00 and 500, one of 15 hours gives
        // 00:00:00.
        long long timeOfDay = (kOpenMs + clockMs) % kDayMs;
        unsigned seconds = static_cast<unsigned>(timeOfDay / 1000);
        char time[16];
        std::snprintf(time, sizeof time, "%02u:%02u:%02u", seconds / 3600 % 24, seconds / 60 % 60,
                      seconds % 60);
        // Eight characters and the terminator.
        std::memcpy(depth.UpdateTime, time, 9);
        depth.UpdateMillisec = static_cast<int>(timeOfDay % 1000);

        // The last trade sits at the bid or at the ask, one tick apart.
        long long bid = last_ - static_cast<long long>(Next() % 2);
        double* bidPrices[] = {&depth.BidPrice1, &depth.BidPrice2, &depth.BidPrice3, &depth.BidPrice4,
                               &depth.BidPrice5};
        double* askPrices[] = {&depth.AskPrice1, &depth.AskPrice2, &depth.AskPrice3, &depth.AskPrice4,
                               &depth.AskPrice5};
        int* bidVolumes[] = {&depth.BidVolume1, &depth.BidVolume2, &depth.BidVolume3, &depth.BidVolume4,
                             &depth.BidVolume5};
        int* askVolumes[] = {&depth.AskVolume1, &depth.AskVolume2, &depth.AskVolume3, &depth.AskVolume4,
                             &depth.AskVolume5};
        // With last_ at its highest, upper_ - 5, the fifth ask is at most upper_; with last_ at
        // lower_ + 5 and the bid one tick below, the fifth bid is exactly lower_.
        for (int level = 0; level < 5; ++level) {
            *bidPrices[level] = Price(bid - level);
            *askPrices[level] = Price(bid + 1 + level);
            *bidVolumes[level] = 1 + static_cast<int>(Next() % 200);
            *askVolumes[level] = 1 + static_cast<int>(Next() % 200);
        }
    }

  private:
    unsigned Next() { return static_cast<unsigned>(rng_()); }
    // A step of -range to +range.
    long long Step(int range) { return static_cast<long long>(Next() % (2 * range + 1)) - range; }
    double Price(long long ticks) const { return Round6(static_cast<double>(ticks) * tick_); }

    std::string id_;
    std::mt19937 rng_;
    double tick_ = 1;
    int multiplier_ = 10;
    const char* exchange_ = "";
    long long preSettle_ = 0, preClose_ = 0, upper_ = 0, lower_ = 0;
    long long last_ = 0, open_ = 0, high_ = 0, low_ = 0;
    double preOpenInterest_ = 0, openInterest_ = 0;
    int volume_ = 0;
    double turnover_ = 0;
    long long updates_ = 0;
};

// Lock order is control, then mutex. The generator thread takes only mutex, and must not take
// control, because StopLocked joins it while control is held.
struct Market {
    std::mutex control;       // serialises start and stop; guards the two flags below
    bool autoEnabled = true;  // until the first explicit control of the market
    bool automatic = false;   // the running market is the automatic one
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    std::atomic<long long> generated{0};
    // Numbers the started markets, so that updates still queued from an earlier one are left out
    // of the count.
    std::atomic<unsigned> epoch{0};
    std::map<std::string, InstrumentMarket> instruments;  // only used by the generator thread
};

// Queued callbacks keep a pointer to this object, and destroying it with a joinable thread would
// terminate the process.
Market& TheMarket() {
    static Market* market = new Market;  // never destroyed, like the front's state
    return *market;
}

// Queues one update per subscribed instrument. A skipped round leaves the walks where they are,
// while Run still moves the market clock on.
void Round(Market& market, long long clockMs, bool automatic) {
    std::shared_ptr<ApiCore> api = NewestStartedApi();
    if (!api || PendingGenerated(*api) > kMaxPending) return;
    if (automatic && !LoggedIn(*api)) return;
    std::string tradingDay = CurrentTradingDay();
    unsigned epoch = market.epoch.load();
    for (const std::string& id : SubscribedInstruments(*api)) {
        auto it = market.instruments.find(id);
        // Created at the first round that sees the id. An instrument that is unsubscribed stays in
        // the map and later resumes its walk and volume.
        if (it == market.instruments.end()) it = market.instruments.emplace(id, InstrumentMarket(id)).first;
        CThostFtdcDepthMarketDataField depth;
        it->second.Update(depth, tradingDay, clockMs);
        Market* m = &market;
        // The record is captured by value since the callback may run after this loop has moved on.
        // The update is counted even when there is no spi to receive it.
        bool queued = QueueGenerated(*api, [depth, epoch, m](CThostFtdcMdSpi* spi) mutable {
            if (spi != nullptr) spi->OnRtnDepthMarketData(&depth);
            if (m->epoch.load() == epoch) m->generated.fetch_add(1);
        });
        if (!queued) return;
    }
}

// Each due time is computed from the start, not from the previous round, so delays do not add up.
// Step 0 is due at once.
void Run(Market& market, double updatesPerSecond, double timeSpeedUp, bool automatic) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    long long step = 0;
    std::unique_lock<std::mutex> lock(market.mutex);
    while (!market.stop) {
        auto due = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(step) / updatesPerSecond));
        if (market.wake.wait_until(lock, due, [&] { return market.stop; })) break;
        // Far behind (a slow machine, a blocked handler): skip ahead rather than burst.
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        long long current = static_cast<long long>(elapsed * updatesPerSecond);
        // A lag of up to 100 steps is caught up without waiting. At 20 updates a second that is 5
        // seconds; after a longer stall the clock jumps and the missed updates are not generated.
        if (current - step > 100) step = current;
        // Taken from the step, not the real time, so stamps are evenly spaced: step 3 at 20 a
        // second and speed 10 gives 1500 ms.
        long long clockMs = std::llround(static_cast<double>(step) / updatesPerSecond * timeSpeedUp * 1000.0);
        // Released during the round so that StopLocked can set the flag meanwhile; its join then
        // waits for the round to finish.
        lock.unlock();
        Round(market, clockMs, automatic);
        lock.lock();
        ++step;
    }
}

// With market.control held.
void StopLocked(Market& market) {
    {
        // Setting the flag under the mutex keeps the wake-up from slipping between the generator's
        // check and its wait.
        std::lock_guard<std::mutex> lock(market.mutex);
        market.stop = true;
        market.wake.notify_all();
    }
    // Afterwards the thread is no longer joinable, which is how StartAutomaticMarket tells that no
    // market runs. Updates already queued may still be delivered and counted.
    if (market.thread.joinable()) market.thread.join();
    market.automatic = false;
}

// With market.control held; stops a running market first.
void StartLocked(Market& market, double updatesPerSecond, double timeSpeedUp, bool automatic) {
    StopLocked(market);
    // Written as a negation so that NaN is refused too. The old market is already stopped here, so
    // a bad rate acts as a stop.
    if (!(updatesPerSecond > 0) || !std::isfinite(updatesPerSecond)) return;
    if (!(timeSpeedUp > 0) || !std::isfinite(timeSpeedUp)) timeSpeedUp = 1;
    // Raised before the count is zeroed; in the other order a leftover update could still match
    // the epoch and count towards the new market.
    market.epoch.fetch_add(1);
    market.generated.store(0);
    // The generator thread has been joined, so nothing else is using the map.
    market.instruments.clear();
    {
        std::lock_guard<std::mutex> lock(market.mutex);
        market.stop = false;
    }
    try {
        market.thread = std::thread(Run, std::ref(market), updatesPerSecond, timeSpeedUp, automatic);
        market.automatic = automatic;
    } catch (...) {
        // No thread, no market.
    }
}

}  // namespace

// Also keeps the automatic market from starting until simfront_set_auto_market turns it on again.
void ResetMarket() {
    Market& market = TheMarket();
    std::lock_guard<std::mutex> control(market.control);
    market.autoEnabled = false;
    StopLocked(market);
}

// Does nothing if a market is already running, so repeated calls do not restart it.
void StartAutomaticMarket() {
    Market& market = TheMarket();
    std::lock_guard<std::mutex> control(market.control);
    if (!market.autoEnabled || market.thread.joinable()) return;
    StartLocked(market, kAutoUpdatesPerSecond, kAutoTimeSpeedUp, true);
}

}  // namespace simfront

using namespace simfront;

extern "C" {

void simfront_start_market(double updatesPerSecond, double timeSpeedUp) {
    Market& market = TheMarket();
    std::lock_guard<std::mutex> control(market.control);
    market.autoEnabled = false;
    StartLocked(market, updatesPerSecond, timeSpeedUp, false);
}

void simfront_stop_market(void) {
    ResetMarket();
}

// Turning it on only permits a later automatic start. Turning it off stops a running automatic
// market but leaves an explicitly started one alone.
void simfront_set_auto_market(int on) {
    Market& market = TheMarket();
    std::lock_guard<std::mutex> control(market.control);
    market.autoEnabled = on != 0;
    if (!market.autoEnabled && market.automatic) StopLocked(market);
}

// Counts updates handled by the vendor thread, not those merely queued. The value survives a stop
// and returns to zero at the next start with a valid rate.
long long simfront_generated_count(void) {
    return TheMarket().generated.load();
}

}  // extern "C"
