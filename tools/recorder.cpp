// The recorder: connects the library to the simulated front, subscribes, prints what arrives and records
// ticks and K-lines with the chosen storage modes; at the end it lists the files and reads the ticks back.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <iconv.h>
#endif

#include "sim_front.h"
#include "tessaly_ctp.h"

namespace {

// Used only when the command line names no instrument. Usage spells the same three names out in
// its text, so a change here needs one there.
const char* const kDefaultInstruments[] = {"rb2505", "IF2506", "au2506"};

// The defaults give every period bars of several ticks within the default run: an update every 1.25 s of
// market time, 7.5 market minutes in 15 s.
struct Options {
    // Usage prints these initial values from a default-constructed Options, so the help text
    // follows a change made here. The accepted ranges are checked in ParseOptions, not here.
    int seconds = 15;
    std::string flowDir = "recorder-out/flow";
    std::string dataDir = "recorder-out/data";
    int tickMode = StorageBinary;
    int klineMode = StorageBinary;
    int flushInterval = 1;
    int payload = PayloadRecord;
    // Updates per instrument and second of real time, while speed scales the market clock. With 24
    // and 30 a 5-second bar gets 5 / 1.25 = 4 updates.
    double rate = 24;
    double speed = 30;
    int reconnectAt = 0;  // seconds into the run; 0: never
    int refuseLogin = 0;  // error ID of a refused login; 0: the login succeeds
    // Error ID given to every subscription; 0 lets them succeed.
    int refuseSubscribe = 0;
    // Stays empty during parsing, so that naming one instrument replaces the whole default set
    // instead of adding to it.
    std::vector<std::string> instruments;
};

// Plain ASCII, which FromGbk passes through unchanged.
const char kRefusalText[] = "refused by the simulated front";
// The vendor's instrument field holds this many characters; a longer ID would be cut and not be the same.
const size_t kMaxInstrumentLength = sizeof(CThostFtdcSpecificInstrumentField::InstrumentID) - 1;

// Set by OnSignal and polled by the recording loop. The atomics in this group are shared between
// threads, or with the signal handler, without g_printMutex.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};        // the signal that ended the run, 0 when none did
// Set back to -1 before a reconnection, so that WaitForLogin waits for the new answer and does not
// take the earlier one.
std::atomic<int> g_loginAnswer{-1};  // -1 none yet, 0 refused, 1 succeeded
std::atomic<bool> g_loggedOut{false};
std::atomic<long long> g_depthCount{0};
std::atomic<long long> g_tickCount{0};
// Lets only the first text, XML or JSON payload of the run be printed in full.
std::atomic<bool> g_documentShown{false};
// While set, library messages go to g_collectedMessages instead of the terminal; ReadTicksBack
// sets it around each read to learn why one gave nothing.
std::atomic<bool> g_collectMessages{false};
// OnEvent releases records through this pointer, so it has to be set before callbacks can arrive.
// ReadTicksBack points it at its own reader later.
TessalyClass* g_object = nullptr;
// Tells OnEvent what value2 of a depth event points to. It must equal the payload passed to
// Initialize, or the pointer is read as the wrong type.
int g_payload = PayloadRecord;
// Filled before the connection is made and only read afterwards; subscription answers are
// recognised by comparing with it.
std::vector<std::string> g_instruments;

// Everything below is guarded by g_printMutex: callbacks arrive on the vendor thread, the status on main.
std::mutex g_printMutex;
// A price of -1 marks an instrument that has sent updates in a text form, whose price is not
// parsed.
std::map<std::string, double> g_lastPrices;
std::map<std::string, long long> g_ticksByInstrument;
std::vector<std::string> g_collectedMessages;
int g_answers = 0;     // answers to the latest subscription request, which carry no instrument on failure
int g_subscribed = 0;  // successful answers to the latest market-data subscription request
// Set by a market-data subscription answer with the last flag, successful or not; it ends main's
// wait for the first subscription.
bool g_lastAnswerSeen = false;
long long g_bars5s = 0, g_bars1m = 0, g_bars5m = 0, g_barsDay = 0;

// Holds its own copies of the name and the bar, because the library's record is released as soon
// as the callback has queued it.
struct Bar {
    int32_t code;
    std::string instrument;
    KlineData kline;
};
// The bars of the update being handled; printed once its bar callbacks are over.
std::vector<Bar> g_pendingBars;

// Message texts are GBK; the terminal reads UTF-8.
std::string FromGbk(const char* text) {
    // Converts piece by piece: iconv advances both pointers and both counts, and after an error
    // they stand at the byte it stopped on, so the loop can step over that byte and go on.
    if (text == nullptr) return "(null)";
#if defined(_WIN32)
    return text;
#else
    iconv_t converter = iconv_open("UTF-8", "GBK");
    // Without a converter the text is shown with its bytes unconverted rather than lost.
    if (converter == reinterpret_cast<iconv_t>(-1)) return text;
    std::string input(text);
    // A two-byte GBK character takes at most three bytes in UTF-8 and a replaced byte takes one,
    // so three times the input is enough: 4 bytes holding two Chinese characters get room for 13
    // and use 6. The extra byte keeps the string non-empty for an empty text.
    std::string output(input.size() * 3 + 1, '\0');
    char* in = &input[0];
    size_t inLeft = input.size();
    char* out = &output[0];
    size_t outLeft = output.size();
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
            if (outLeft == 0) break;
            *out++ = '?';  // keep going past a byte that is not GBK
            --outLeft;
            ++in;
            --inLeft;
        }
    }
    iconv_close(converter);
    // Cuts off the part that was never written; outLeft counts exactly those bytes.
    output.resize(output.size() - outLeft);
    return output;
#endif
}

// A vendor text field, which may lack its terminating NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    // The bound is tested before the character, so a field filled to its last byte is read no
    // further than its N characters.
    size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return std::string(field, length);
}

// The caller must hold g_printMutex. That mutex is not recursive, so code already holding it, such
// as OnEvent, has to use this function and not Print. The flush shows each line at once.
void PrintLocked(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// For callers that do not hold g_printMutex, such as the reconnection step in main.
void Print(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_printMutex);
    PrintLocked(line);
}

// A negative millisecond count leaves the fraction out; 7 adds ".007". The text stays "?" when the
// time cannot be converted. std::localtime may hand out one shared buffer, so calls made while
// callbacks can arrive belong under g_printMutex.
std::string LocalTime(int64_t seconds, int milliseconds = -1) {
    std::time_t time = static_cast<std::time_t>(seconds);
    char text[48] = "?";
    if (std::tm* local = std::localtime(&time)) {
        size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
        if (milliseconds >= 0) std::snprintf(text + length, sizeof text - length, ".%03d", milliseconds);
    }
    return text;
}

// "failed: error <ID>, <text>" of a vendor error record, or of an ID and text the library passed on.
std::string Failure(const CThostFtdcRspInfoField* info) {
    // A refused login or logout may come without a record, so null gets a text of its own.
    if (info == nullptr) return "failed, without an error record";
    return "failed: error " + std::to_string(info->ErrorID) + ", " +
           FromGbk(FieldText(info->ErrorMsg).c_str());
}

// For answers that carry the error ID and the text as two separate values instead of a vendor
// record.
std::string Failure(TessalyValue errorId, const char* text) {
    return "failed: error " + std::to_string(static_cast<long long>(errorId)) + ", " + FromGbk(text);
}

// Compares all bytes, so two reports count as the same bar only when every field has the same
// bits.
bool SameBar(const KlineData& a, const KlineData& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string BarLine(const char* label, const Bar& bar) {
    const KlineData& k = bar.kline;
    char line[512];
    std::snprintf(line, sizeof line, "[bar %s] %s %s o=%.2f h=%.2f l=%.2f c=%.2f v=%llu ticks=%d", label,
                  bar.instrument.c_str(), LocalTime(static_cast<int64_t>(k.t)).c_str(), k.o, k.h, k.l, k.c,
                  static_cast<unsigned long long>(k.v), k.tc);
    return line;
}

// The library reports each finished 1-minute bar twice with MSG_KLINE_M1: for the minute row, then for the
// 60-second Day row. One line shows both.
void FlushBarsLocked() {
    // Goes through the queue by index because the loop may erase a later entry. For the queue M1
    // a, M5 b, M1 a it prints a once for both rows and then b, and the 1m, Day and 5m counts each
    // grow by one. The caller holds g_printMutex.
    for (size_t i = 0; i < g_pendingBars.size(); ++i) {
        const Bar& bar = g_pendingBars[i];
        if (bar.code == MSG_KLINE_S5) {
            ++g_bars5s;
            PrintLocked(BarLine("5s", bar));
        } else if (bar.code == MSG_KLINE_M5) {
            ++g_bars5m;
            PrintLocked(BarLine("5m", bar));
        } else if (bar.code == MSG_KLINE_M1) {
            ++g_bars1m;
            // Looks for the next 1-minute report, skipping bars of other periods that were queued
            // in between.
            size_t twin = i + 1;
            while (twin < g_pendingBars.size() && g_pendingBars[twin].code != MSG_KLINE_M1) ++twin;
            if (twin < g_pendingBars.size() && SameBar(g_pendingBars[twin].kline, bar.kline)) {
                ++g_barsDay;
                // Erasing keeps the twin from being printed and counted again when the loop
                // reaches it. The twin lies behind the current entry, so the reference to the
                // current bar stays valid.
                g_pendingBars.erase(g_pendingBars.begin() + static_cast<std::ptrdiff_t>(twin));
                PrintLocked(BarLine("1m", bar) + ", also reported for the Day row");
            } else if (i > 0 && g_pendingBars[i - 1].code == MSG_KLINE_M1) {
                // The second 1-minute report of an update that differs from the first: the Day row's own.
                --g_bars1m;
                // With the queue M1 a, M1 b and differing bars, a was counted and printed as 1m in
                // the pass before. Here b first raised the 1m count to 2; taking that back leaves
                // one 1m bar and one Day bar.
                ++g_barsDay;
                PrintLocked(BarLine("Day", bar));
            } else {
                // A single 1-minute report, or the first of two that differ.
                PrintLocked(BarLine("1m", bar));
            }
        }
    }
    // Emptying the queue matters as much as printing it: the next flush would otherwise report
    // these bars again.
    g_pendingBars.clear();
}

// Compares the characters, not the addresses, since the library passes its own copy of the name.
bool IsInstrument(const char* text) {
    return text != nullptr &&
           std::find(g_instruments.begin(), g_instruments.end(), std::string(text)) != g_instruments.end();
}

// Whether a market-data subscription answer is a success. Both carry a text, the instrument on success and
// the vendor's error text on failure, so the text is compared with the instruments asked for.
bool MarketDataAnswerSucceeded(TessalyValue value1) {
    // Reads value1 as the address of a text, so it must not be called with the plain number 1 that
    // for-quote answers carry.
    return IsInstrument(reinterpret_cast<const char*>(value1));
}

// A subscription answer: the instrument on success, else the error text and ID (for quotes: 1 on success).
std::string SubscriptionAnswer(const char* what, TessalyValue value1, TessalyValue value2, bool forQuotes) {
    const char* text = reinterpret_cast<const char*>(value1);
    // This test comes first because a value of 1 is a success mark and not an address; from here
    // on value1 is used as a text.
    if (forQuotes && value1 == 1) return std::string(what) + " succeeded";
    if (!forQuotes && MarketDataAnswerSucceeded(value1))
        return std::string(what) + " of " + text + " succeeded";
    return std::string(what) + " " + Failure(value2, text);
}

std::string AnswerLabel() {
    // Counts while building the label, so it is called once per answer and with g_printMutex held.
    // The subscribe step in main starts the numbering again at 1.
    return "[answer " + std::to_string(++g_answers) + "] ";
}

// The meaning of value1 and value2 depends on the code: a number, a text, or the address of a
// record. The lock is held until the event is handled, so lines of different events do not mix and
// the shared maps and counts change together.
void TESSALY_STDCALL OnEvent(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    const char* text = reinterpret_cast<const char*>(value1);
    std::lock_guard<std::mutex> hold(g_printMutex);
    // Bars are only queued here. One update can report several, and FlushBarsLocked needs them
    // side by side to pair the two 1-minute reports.
    if (code == MSG_KLINE_S5 || code == MSG_KLINE_M1 || code == MSG_KLINE_M5) {
        KlineData* copy = reinterpret_cast<KlineData*>(value2);
        // The name and the bar are copied before the record is released on the next line; after
        // that neither may be read through the library's pointer.
        g_pendingBars.push_back(Bar{code, text, *copy});
        g_object->ReleaseRecord(copy);
        return;
    }
    // Any event that is not a bar ends the group of bars before it, so they are printed ahead of
    // this event's own line.
    FlushBarsLocked();
    const char* last = flag ? " (last)" : "";
    switch (code) {
        case MSG_LOG_TEXT:
            if (g_collectMessages.load()) {
                g_collectedMessages.push_back(FromGbk(text));
            } else {
                PrintLocked("[message] " + FromGbk(text));
            }
            break;
        case MSG_FRONT_CONNECTED:
            PrintLocked("[front] connected");
            break;
        case MSG_RSP_USER_LOGIN:
            // A value1 of 1 means success; otherwise value2 is the address of the vendor's error
            // record, which may be null.
            PrintLocked("[login] " + (value1 == 1
                                          ? std::string("succeeded")
                                          : Failure(reinterpret_cast<CThostFtdcRspInfoField*>(value2))));
            // Stored after the line is printed: main polls this value, and its own output should
            // follow the login line.
            g_loginAnswer.store(value1 == 1 ? 1 : 0);
            break;
        case MSG_RSP_USER_LOGOUT:
            PrintLocked("[logout] " + (value1 == 1
                                           ? std::string("succeeded")
                                           : Failure(reinterpret_cast<CThostFtdcRspInfoField*>(value2))));
            // A refused logout sets this as well, so main stops waiting on either answer.
            g_loggedOut.store(true);
            break;
        case MSG_FRONT_DISCONNECTED:
            // Here value2 is the reason code itself, not an address.
            PrintLocked("[front] disconnected, reason " + std::to_string(static_cast<long long>(value2)));
            break;
        case MSG_HEART_BEAT_WARNING:
            PrintLocked("[front] heartbeat warning, " + std::to_string(static_cast<long long>(value2)) +
                        " s");
            break;
        case MSG_RSP_ERROR:
            // Here value1 is the error text and value2 the error ID, the reverse of the order in
            // which Failure takes them.
            PrintLocked("[error] a request " + Failure(value2, text) + last);
            break;
        case MSG_RSP_SUB_MARKET_DATA:
            // Counted before the last flag is recorded; main reads both under the same lock, so
            // once it sees the flag the count includes this answer.
            if (MarketDataAnswerSucceeded(value1)) ++g_subscribed;
            if (flag) g_lastAnswerSeen = true;
            PrintLocked(AnswerLabel() + SubscriptionAnswer("subscription", value1, value2, false) + last);
            break;
        case MSG_RSP_UNSUB_MARKET_DATA:
            // Also the answer to a for-quote unsubscription, which carries 1 on success.
            PrintLocked(AnswerLabel() + SubscriptionAnswer("unsubscription", value1, value2, value1 == 1) +
                        last);
            break;
        case MSG_RSP_SUB_FOR_QUOTE_RSP:
            PrintLocked(AnswerLabel() + SubscriptionAnswer("quote subscription", value1, value2, true) +
                        last);
            break;
        case MSG_RTN_DEPTH_MARKET_DATA: {
            g_depthCount.fetch_add(1);
            double price = -1;  // unknown for the text forms
            if (g_payload == PayloadVendorRecord) {
                // The vendor's record is only read and not released, unlike the library's own
                // record below.
                price = reinterpret_cast<const CThostFtdcDepthMarketDataField*>(value2)->LastPrice;
            } else if (g_payload >= PayloadText && g_payload <= PayloadJSON) {
                // The exchange returns the earlier value, so the branch is taken once in a run.
                if (!g_documentShown.exchange(true)) {
                    PrintLocked("[depth] first payload:\n" +
                                std::string(reinterpret_cast<const char*>(value2)));
                }
            } else {  // PayloadRecord, which the library also uses for any other value
                MarketDataRecord* record = reinterpret_cast<MarketDataRecord*>(value2);
                // The price has to be taken before the record is released on the next line.
                price = record->LastPrice;
                g_object->ReleaseRecord(record);
            }
            // An unknown price never replaces a known one, but it does create the entry, so the
            // status line names the instrument even without a price.
            if (price >= 0 || g_lastPrices.count(text) == 0) g_lastPrices[text] = price;
            break;
        }
        case MSG_RTN_FOR_QUOTE_RSP:
            PrintLocked(std::string("[quote request] ") + text);
            break;
        case MSG_TICK_DATA:
            g_tickCount.fetch_add(1);
            // Counted per instrument so that ReadTicksBack can set the number received beside the
            // number read from the file.
            ++g_ticksByInstrument[text];
            g_object->ReleaseRecord(reinterpret_cast<void*>(value2));
            break;
        default:
            // The values of an unknown code are not touched, because they could be numbers or
            // addresses.
            PrintLocked("[event " + std::to_string(code) + "]");
    }
}

// Does no more than store into atomics, since a signal can interrupt a thread anywhere, even
// inside printf or with a lock held. The signal number goes in first, so it is there once the loop
// sees g_stop.
void OnSignal(int signal) {
    g_signal.store(signal);
    g_stop.store(true);
}

// Goes to standard output when asked for and to the error stream after a refusal. The ranges in
// the text are written by hand and have to match the limits in ParseOptions.
void Usage(std::FILE* to) {
    Options defaults;
    std::fprintf(
        to,
        "usage: recorder [options] [instrument ...]\n"
        "Records the instruments (default rb2505 IF2506 au2506) from the built-in simulated front, whose\n"
        "market clock starts at 09:00:00 of the trading day.\n"
        "  --seconds N          run for N seconds, 1 to 86400 (default %d; Ctrl-C stops earlier)\n"
        "  --flow DIR           folder of the vendor API's flow files (default %s)\n"
        "  --data DIR           root folder of tick and K-line files (default %s)\n"
        "  --tick-mode M        tick storage: 0 off, 1 callback, 2 binary, 3 XML, 4 JSON (default %d)\n"
        "  --kline-mode M       K-line storage, the same numbers (default %d)\n"
        "  --flush N            tick cache flush interval in seconds, -1 to 86400; 0 writes every tick at\n"
        "                       once, -1 only when the connection ends (default %d)\n"
        "  --payload P          depth payload: 1 record, 2 vendor record, 3 text, 4 XML, 5 JSON (default "
        "%d)\n"
        "  --rate R             simulated updates per instrument and second, above 0 up to 1000 (default "
        "%g)\n"
        "  --speed S            market clock speed-up, above 0 up to 3600 (default %g)\n"
        "  --reconnect-at S     after S seconds (1 to the run's seconds less 1) the simulated front drops\n"
        "                       the connection; the recorder reconnects and subscribes again (default: "
        "never)\n"
        "  --refuse-login E     the simulated front refuses the login with error ID E, 1 to 99999\n"
        "  --refuse-subscribe E the simulated front refuses every subscription with error ID E, 1 to 99999\n",
        defaults.seconds, defaults.flowDir.c_str(), defaults.dataDir.c_str(), defaults.tickMode,
        defaults.klineMode, defaults.flushInterval, defaults.payload, defaults.rate, defaults.speed);
}

// A refused command line: one line naming the option and what it accepts, then the usage.
[[noreturn]] void Refuse(const std::string& reason) {
    std::fprintf(stderr, "recorder: %s\n", reason.c_str());
    Usage(stderr);
    // Status 2 marks a refused command line; a run that fails later returns 1.
    std::exit(2);
}

int WholeNumber(const std::string& option, const char* value, long long low, long long high,
                const char* accepted) {
    // strtoll sets errno only on an error, so a value left from an earlier call would make a good
    // number look out of range.
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(value, &end, 10);
    // The empty text needs its own test: strtoll gives 0 for it and leaves end at the terminating
    // NUL, so it would pass as 0. A text such as "12x" is refused because end stops at the x.
    if (*value == '\0' || *end != '\0' || errno == ERANGE || number < low || number > high) {
        Refuse(option + " does not take '" + value + "': " + accepted);
    }
    // The cast loses nothing, because the limits the callers pass all fit an int.
    return static_cast<int>(number);
}

double PositiveNumber(const std::string& option, const char* value, double high, const char* accepted) {
    errno = 0;
    char* end = nullptr;
    double number = std::strtod(value, &end);
    // strtod also accepts "nan" and "inf", which the finite test refuses. ERANGE covers numbers
    // too large and too small for a double.
    if (*value == '\0' || *end != '\0' || errno == ERANGE || !std::isfinite(number) || !(number > 0) ||
        number > high) {
        Refuse(option + " does not take '" + value + "': " + accepted);
    }
    return number;
}

// Returns only a complete and valid set of options; help and every refusal end the program.
// Options and instruments may come in any order, and of an option given twice the later value
// counts.
Options ParseOptions(int argc, char** argv) {
    Options options;
    const char* modes = "0 off, 1 callback, 2 binary, 3 XML or 4 JSON";
    const char* errorIds = "an error ID from 1 to 99999";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        // What does not begin with a dash is an instrument. Values never reach this test, since
        // their option consumes them below.
        if (arg.empty() || arg[0] != '-') {
            if (arg.empty() || arg.size() > kMaxInstrumentLength) {
                Refuse("instrument '" + arg + "' is " + (arg.empty() ? "empty" : "too long") +
                       ": an instrument ID of 1 to " + std::to_string(kMaxInstrumentLength) + " characters");
            }
            options.instruments.push_back(arg);
            continue;
        }
        const char* names[] = {"--seconds",    "--flow",         "--data",         "--tick-mode",
                               "--kline-mode", "--flush",        "--payload",      "--rate",
                               "--speed",      "--reconnect-at", "--refuse-login", "--refuse-subscribe"};
        // Checking the name first lets the last branch of the chain below stand for
        // --refuse-subscribe. A new option needs an entry in this list and a branch before that
        // last one.
        if (std::find(std::begin(names), std::end(names), arg) == std::end(names)) {
            Refuse("unknown option " + arg);
        }
        if (i + 1 >= argc) Refuse(arg + " needs a value");
        // The next argument is taken whatever it looks like, which is what allows "--flush -1".
        const char* value = argv[++i];
        if (arg == "--seconds") {
            options.seconds = WholeNumber(arg, value, 1, 86400, "a whole number of seconds from 1 to 86400");
        } else if (arg == "--flow" || arg == "--data") {
            if (*value == '\0') Refuse(arg + " does not take an empty folder name");
            (arg == "--flow" ? options.flowDir : options.dataDir) = value;
        } else if (arg == "--tick-mode") {
            options.tickMode = WholeNumber(arg, value, 0, 4, modes);
        } else if (arg == "--kline-mode") {
            options.klineMode = WholeNumber(arg, value, 0, 4, modes);
        } else if (arg == "--flush") {
            options.flushInterval =
                WholeNumber(arg, value, -1, 86400, "a whole number of seconds from -1 to 86400");
        } else if (arg == "--payload") {
            options.payload =
                WholeNumber(arg, value, 1, 5, "1 record, 2 vendor record, 3 text, 4 XML or 5 JSON");
        } else if (arg == "--rate") {
            options.rate =
                PositiveNumber(arg, value, 1000, "a number of updates a second above 0, up to 1000");
        } else if (arg == "--speed") {
            options.speed = PositiveNumber(arg, value, 3600, "a speed-up above 0, up to 3600");
        } else if (arg == "--reconnect-at") {
            options.reconnectAt =
                WholeNumber(arg, value, 1, 86399, "a whole number of seconds from 1 to 86399");
        } else if (arg == "--refuse-login") {
            options.refuseLogin = WholeNumber(arg, value, 1, 99999, errorIds);
        } else {
            options.refuseSubscribe = WholeNumber(arg, value, 1, 99999, errorIds);
        }
    }
    // Checked after the loop because --seconds may follow --reconnect-at. In a run of 15 s, 14 is
    // accepted and 15 refused. The default 0 always passes, as a run lasts at least 1 s.
    if (options.reconnectAt >= options.seconds) {
        const std::string run = "the run of " + std::to_string(options.seconds) + " s";
        Refuse("--reconnect-at " + std::to_string(options.reconnectAt) + " is not within " + run +
               (options.seconds < 2
                    ? ": it needs a run of at least 2 s"
                    : ": a whole number of seconds from 1 to " + std::to_string(options.seconds - 1)));
    }
    if (options.instruments.empty())
        options.instruments.assign(std::begin(kDefaultInstruments), std::end(kDefaultInstruments));
    return options;
}

// The position in the table is the mode number, so the order must stay that of the numbers listed
// in Usage; a number outside 0 to 4 gives "?".
const char* ModeName(int mode) {
    static const char* const names[] = {"off", "callback only", "binary", "XML", "JSON"};
    return mode >= 0 && mode <= 4 ? names[mode] : "?";
}

// The bar counts are plain variables guarded by g_printMutex, so while callbacks can arrive the
// caller must hold it, as PrintStatus does.
std::string StatusCounts() {
    char text[256];
    std::snprintf(text, sizeof text,
                  "depth updates %lld, ticks %lld, bars 5s %lld / 1m %lld / 5m %lld / Day %lld",
                  g_depthCount.load(), g_tickCount.load(), g_bars5s, g_bars1m, g_bars5m, g_barsDay);
    return text;
}

void PrintStatus() {
    std::lock_guard<std::mutex> hold(g_printMutex);
    std::string line = "[status] " + StatusCounts() + " |";
    for (const auto& entry : g_lastPrices) {
        char price[64] = "";
        // The price text stays empty for a negative price, leaving the instrument's name alone.
        if (entry.second >= 0) std::snprintf(price, sizeof price, " %.2f", entry.second);
        line += " " + entry.first + price;
    }
    PrintLocked(line);
}

struct FileState {
    uintmax_t size = 0;
    std::filesystem::file_time_type written{};
};
using FileList = std::map<std::string, FileState>;  // by path under the data folder

FileList ListFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    FileList files;
    // The calls that take an error code do not throw, so a data folder that does not exist yet
    // gives an empty list.
    std::error_code error;
    const fs::path root(folder);
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        FileState state;
        state.size = it->file_size(error);
        state.written = it->last_write_time(error);
        // The generic form has forward slashes on every platform; PrintFiles depends on that when
        // it looks for the "KLineBinary/" prefix.
        files[it->path().lexically_relative(root).generic_string()] = state;
    }
    return files;
}

// What this run did to a file, judged from what the folder held when it began.
const char* RunChange(const FileList& before, const std::string& path, const FileState& now) {
    auto earlier = before.find(path);
    if (earlier == before.end()) return "written by this run";
    // The write time catches a file whose content was replaced by the same number of bytes. A file
    // that went from 100 to 148 bytes counts as extended; one changed but not larger counts as
    // rewritten.
    if (earlier->second.size != now.size || earlier->second.written != now.written) {
        return now.size > earlier->second.size ? "extended by this run" : "rewritten by this run";
    }
    return "left from an earlier run";
}

// Has to run after the recording object is deleted, because the open bars are written at that
// point and would be missing from the list.
void PrintFiles(const Options& options, const FileList& before) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path root(options.dataDir);
    const FileList now = ListFiles(options.dataDir);
    std::vector<std::pair<std::string, FileState>> files(now.begin(), now.end());
    std::printf("Files under %s:\n", fs::absolute(root, error).string().c_str());
    bool binaryKlines = false;
    for (const auto& file : files) {
        // Matches only at position 0, so the folder name further down a path does not count.
        if (file.first.rfind("KLineBinary/", 0) == 0) {
            binaryKlines = true;
            // The count is the file size divided by the size of one bar in memory; the division
            // drops an incomplete bar at the end.
            const unsigned long long bars = file.second.size / sizeof(KlineData);
            std::printf("  %s (%llu bytes, %llu bar%s), %s\n", file.first.c_str(),
                        static_cast<unsigned long long>(file.second.size), bars, bars == 1 ? "" : "s",
                        RunChange(before, file.first, file.second));
        } else {
            std::printf("  %s (%llu bytes), %s\n", file.first.c_str(),
                        static_cast<unsigned long long>(file.second.size),
                        RunChange(before, file.first, file.second));
        }
    }
    if (files.empty()) std::printf("  none\n");
    if (binaryKlines) {
        if (options.klineMode == StorageBinary) {
            std::printf(
                "Besides the finished bars, the bars still open when a connection ended were appended\n"
                "(the open 5-second ones to <instrument>_.sec5, a file without a date). Each 1-minute bar "
                "is\n"
                "in min1/ and in Day/.\n");
        } else {
            std::printf(
                "KLineBinary/ holds the bars that were still open when the connection ended: the library\n"
                "writes open bars in the binary form whatever the K-line mode (%s here), the 5-second\n"
                "ones to <instrument>_.sec5, a file without a date.\n",
                ModeName(options.klineMode));
        }
    }
}

// Reads each instrument's binary tick file back as a client would.
void ReadTicksBack(const Options& options, const std::string& tradingDay, bool earlierFiles) {
    // Only the binary mode goes on to a read; the other modes get a line saying why there is none.
    if (options.tickMode != StorageBinary) {
        if (options.tickMode == StorageXML || options.tickMode == StorageJSON) {
            std::printf("Tick files are %s: the library reads back only binary tick files.\n",
                        ModeName(options.tickMode));
        } else {
            std::printf("Tick mode %s writes no tick files: nothing to read back.\n",
                        ModeName(options.tickMode));
        }
        return;
    }
    // Needs an object of its own, since main has deleted the recording one by now.
    TessalyClass* reader = CreateMdClass();
    if (reader == nullptr || tradingDay.empty()) {
        std::printf("No read-back: %s.\n", reader == nullptr ? "CreateMdClass failed" : "no trading day");
        // The object can exist while the trading day is missing, so it is released on this way out
        // too.
        if (reader != nullptr) DeleteMdClass(reader);
        return;
    }
    g_object = reader;
    std::printf("Ticks read back through ReadTickData, trading day %s%s:\n", tradingDay.c_str(),
                earlierFiles ? " (the files also hold what earlier runs recorded)" : "");
    for (const std::string& id : options.instruments) {
        {
            // The lock covers only the clearing. OnEvent takes the same mutex, so holding it
            // across ReadTickData would block any message the read produces.
            std::lock_guard<std::mutex> hold(g_printMutex);
            g_collectedMessages.clear();
        }
        g_collectMessages.store(true);
        TickData* ticks = nullptr;
        int count = reader->ReadTickData(id.c_str(), tradingDay.c_str(), 0, &ticks);
        g_collectMessages.store(false);
        // Taken again for the tick counts and the collected messages used below.
        std::lock_guard<std::mutex> hold(g_printMutex);
        // An instrument that never sent a tick gets a new entry with 0 here.
        long long received = g_ticksByInstrument[id];
        // The first and last tick are read by index, which needs a count of at least 1 and an
        // array.
        if (count > 0 && ticks != nullptr) {
            std::printf("  %s: %d ticks, first %s, last %s; %lld arrived through the callback\n", id.c_str(),
                        count, LocalTime(ticks[0].t, ticks[0].ms).c_str(),
                        LocalTime(ticks[count - 1].t, ticks[count - 1].ms).c_str(), received);
        } else {
            std::string why;
            for (const std::string& message : g_collectedMessages) why += (why.empty() ? "" : "; ") + message;
            std::printf("  %s: none read back (%s); %lld arrived through the callback\n", id.c_str(),
                        why.empty() ? "no message" : why.c_str(), received);
        }
        // Comes after the printing, which still reads the first and last tick from the array.
        reader->ReleaseArray(ticks);
    }
    DeleteMdClass(reader);
    g_object = nullptr;
}

bool WaitForLogin() {
    // At most 50 waits of 100 ms, about 5 s. A refusal ends the wait early, as 0 is no longer
    // negative; the caller gets false for a refusal and for no answer alike.
    for (int i = 0; i < 50 && g_loginAnswer.load() < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return g_loginAnswer.load() == 1;
}

std::string ZoneName() {
    std::time_t now = std::time(nullptr);
    char zone[64] = "";
    if (std::tm* local = std::localtime(&now)) std::strftime(zone, sizeof zone, "%Z", local);
    return zone[0] != '\0' ? zone : "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);
    // setvbuf has to come before the first output on the stream, so it stands ahead of every
    // printf below.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines in order with the error stream, also into a pipe
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // OnEvent reads this and the instrument list, so both are set before Initialize hands the
    // callback over.
    g_payload = options.payload;
    g_instruments = options.instruments;

    g_object = CreateMdClass();
    if (g_object == nullptr) {
        std::fprintf(stderr, "CreateMdClass failed\n");
        return 1;
    }
    std::string list;
    for (const std::string& id : options.instruments) list += (list.empty() ? "" : ", ") + id;
    std::printf("Tessaly %s: recording %s for %d s (ticks %s, K-lines %s)\n", g_object->GetLibraryVersion(),
                list.c_str(), options.seconds, ModeName(options.tickMode), ModeName(options.klineMode));
    std::printf(
        "Simulated market: %g updates a second per instrument, clock %g times real time from 09:00:00;\n"
        "times are local, time zone %s (set TZ to change it).\n",
        options.rate, options.speed, ZoneName().c_str());
    // Taken before the library can write anything: RunChange compares the final state with this
    // list to tell what the run did.
    const FileList before = ListFiles(options.dataDir);
    const bool earlierFiles = !before.empty();
    if (earlierFiles) {
        std::printf("%s already holds files of an earlier run: this run adds to them.\n",
                    options.dataDir.c_str());
    }
    simfront_set_auto_market(0);  // the recorder starts the market at its own rate once subscribed
    // Set before Connect, because the login answer follows the connection.
    if (options.refuseLogin != 0) simfront_set_login_failure(options.refuseLogin, kRefusalText);
    if (options.refuseSubscribe != 0) simfront_set_subscribe_failure(options.refuseSubscribe, kRefusalText);

    int initialized = g_object->Initialize(options.flowDir.c_str(), options.dataDir.c_str(), OnEvent,
                                           options.payload, nullptr);
    // Only results from -8 to -1 end the run here; any other value counts as initialized.
    if (initialized >= -8 && initialized <= -1) {
        std::fprintf(stderr, "Initialize failed: %d\n", initialized);
        DeleteMdClass(g_object);
        return 1;
    }
    // The modes and the flush interval are set before connecting, so the first tick is already
    // stored the chosen way.
    g_object->SetStorageModes(options.tickMode, options.klineMode);
    g_object->SetCacheFlushInterval(options.flushInterval);

    int connected = g_object->Connect(nullptr);  // the built-in default front
    if (connected != 0) {
        std::fprintf(stderr, "Connect failed: %d\n", connected);
        DeleteMdClass(g_object);
        return 1;
    }
    if (!WaitForLogin()) {
        std::fprintf(stderr, "Not logged in; nothing to record.\n");
        DeleteMdClass(g_object);
        return 1;
    }
    const char* day = g_object->GetTradingDay();
    // Copied into a string because the day is needed for reading back after the object that
    // supplied it is deleted.
    const std::string tradingDay = day != nullptr ? day : "";
    std::printf("Trading day %s, vendor API %s\n", tradingDay.empty() ? "-" : tradingDay.c_str(),
                g_object->GetApiVersion());

    // The pointers lead into the strings of options.instruments. Those strings must not be changed
    // or moved while the run lasts, since a reconnection subscribes with the same pointers.
    std::vector<char*> ids;
    for (std::string& id : options.instruments) ids.push_back(&id[0]);
    auto subscribe = [&] {
        {
            // The counts are reset before the request, as answers may arrive on another thread
            // before the call returns. The lock ends with this block so that those callbacks can
            // get through.
            std::lock_guard<std::mutex> hold(g_printMutex);
            g_answers = 0;
            g_subscribed = 0;
            g_lastAnswerSeen = false;
        }
        int subscribed = g_object->SubscribeMarketData(ids.data(), static_cast<int>(ids.size()));
        if (subscribed != 0) std::fprintf(stderr, "SubscribeMarketData returned %d\n", subscribed);
        return subscribed == 0;
    };
    // The answers of the first subscription decide whether there is anything to record.
    int succeeded = 0;
    if (subscribe()) {
        // Waits about 5 s at most for the answer marked last; if it does not come, the successes
        // counted so far decide.
        for (int i = 0; i < 50; ++i) {
            {
                std::lock_guard<std::mutex> hold(g_printMutex);
                if (g_lastAnswerSeen) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::lock_guard<std::mutex> hold(g_printMutex);
        succeeded = g_subscribed;
    }
    if (succeeded == 0) {
        std::printf("No subscription succeeded: nothing to record, the run ends here.\n");
        if (g_object->Logout() == 0) {
            // Waits up to about 3 s for the logout answer, and only when the request was accepted.
            for (int i = 0; i < 30 && !g_loggedOut.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        DeleteMdClass(g_object);
        return 1;
    }
    // Started only after a subscription has succeeded, so the market clock does not run on before
    // there is something to record.
    simfront_start_market(options.rate, options.speed);

    using Clock = std::chrono::steady_clock;
    // The steady clock does not jump when the system time is set, so the length of the run holds.
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(options.seconds);
    Clock::time_point nextStatus = start + std::chrono::seconds(1);
    const Clock::time_point reconnectTime = start + std::chrono::seconds(options.reconnectAt);
    bool reconnectDue = options.reconnectAt > 0;
    while (!g_stop.load() && Clock::now() < end) {
        // A stop signal, the end of the run or a due reconnection is noticed within about 50 ms,
        // apart from time spent reconnecting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (reconnectDue && Clock::now() >= reconnectTime) {
            reconnectDue = false;
            // Must precede the reconnection. With the old 1 still in place WaitForLogin would
            // return at once, and the subscription could go out before the new login.
            g_loginAnswer.store(-1);
            simfront_raise_disconnect(0x1001);  // the front drops the connection
            int reconnected = g_object->Reconnect(nullptr);
            Print("Reconnect returned " + std::to_string(reconnected));
            if (reconnected == 0) {
                Print(
                    "The new connection builds its bars afresh: the first bar of each period from here on "
                    "holds "
                    "only\nwhat arrives after the reconnection; the bars open at the disconnection went to "
                    "KLineBinary/.");
            }
            // The new connection has to be subscribed again, after its login. If any step fails,
            // the loop still runs on to its end.
            if (reconnected == 0 && WaitForLogin()) subscribe();
        }
        const Clock::time_point now = Clock::now();
        // No status is printed at or after the end, where the closing line gives the same counts.
        // After a pause from 3.0 s to 6.4 s one line appears and the next is due at 7 s.
        if (now >= nextStatus && now < end) {
            PrintStatus();
            // One line a second; seconds missed while busy are skipped, not caught up.
            while (nextStatus <= now) nextStatus += std::chrono::seconds(1);
        }
    }
    // The market stops first and the front is then given time to finish, so that updates already
    // on their way are still counted.
    simfront_stop_market();
    simfront_wait_idle(2000);
    {
        std::lock_guard<std::mutex> hold(g_printMutex);
        // Bars wait in the queue for the next event of another kind; after the last update none
        // may come, so they are printed here.
        FlushBarsLocked();
    }
    // Measured before the logout, so the wait for its answer does not count as recording time.
    const double ran = std::chrono::duration<double>(Clock::now() - start).count();

    if (g_object->Logout() == 0) {
        for (int i = 0; i < 30 && !g_loggedOut.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Comes before the files are listed and read back, so that both see what is written while the
    // object closes. g_printMutex is not held here, as a callback would need it.
    DeleteMdClass(g_object);  // also writes the open bars
    g_object = nullptr;

    const int signal = g_signal.load();
    if (signal != 0) {
        std::printf("Run interrupted by %s after %.1f s of the %d s asked for: %s\n",
                    signal == SIGINT ? "Ctrl-C (SIGINT)" : "SIGTERM", ran, options.seconds,
                    StatusCounts().c_str());
    } else {
        std::printf("Run ended after %.1f s: %s\n", ran, StatusCounts().c_str());
    }
    PrintFiles(options, before);
    ReadTicksBack(options, tradingDay, earlierFiles);
    return 0;
}
