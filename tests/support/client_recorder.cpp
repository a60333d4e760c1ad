/*
 * Records every callback it receives, so that tests can inspect the calls afterwards or wait for
 * them. Callback copies the payload behind value2 while it is still valid, frees the record types
 * it is handed to own, and appends the result to g_calls. Readers get copies of that list, and
 * WaitFor sleeps until enough calls with one code have arrived. One mutex, g_mutex, guards the
 * list and both settings, as callbacks and test code may run on different threads.
 */
#include "client_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "ctp_md_api.h"
#include "process_state.h"
#include "sim_front.h"

namespace recorder {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<RecordedCall> g_calls;
int g_payloadFormat = PayloadRecord;
bool g_checkMutex = false;

// Values from 0 to 4096 count as plain numbers, so a 1 is never dereferenced. Negative ones count
// as addresses, because an address with its top bit set turns negative in a signed value.
bool IsPointer(TessalyValue value) {
    return value < 0 || value > 4096;
}

template <typename T>
std::vector<unsigned char> CopyOf(TessalyValue value) {
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(value), sizeof(T));
    return bytes;
}

// Needs zero-terminated text; the terminator itself is not copied.
std::vector<unsigned char> CopyText(TessalyValue value) {
    const char* text = reinterpret_cast<const char*>(value);
    return std::vector<unsigned char>(text, text + std::strlen(text));
}

}  // namespace

void TESSALY_STDCALL Callback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    RecordedCall call;
    call.code = code;
    call.flag = flag;
    call.value1 = value1;
    call.value2 = value2;
    call.onVendorThread = simfront_on_vendor_thread() != 0;
    if (IsPointer(value1)) call.text = reinterpret_cast<const char*>(value1);
    bool check;
    int format;
    {
        // Takes both settings in one short lock, so g_mutex is not held during the probe of
        // g_spiMutex or the copying.
        std::lock_guard<std::mutex> hold(g_mutex);
        check = g_checkMutex;
        format = g_payloadFormat;
    }
    if (check) {
        // try_lock on the calling thread would be undefined if it owns the mutex: probe from another thread.
        bool locked = std::async(std::launch::async, [] {
                          if (!g_spiMutex.try_lock()) return true;
                          g_spiMutex.unlock();
                          return false;
                      }).get();
        // True when any thread holds g_spiMutex at that moment, not necessarily the calling one.
        call.handlerMutexHeld = locked;
    }
    if (IsPointer(value2)) {
        switch (code) {
            case MSG_RTN_DEPTH_MARKET_DATA:
                // The vendor record and the text forms are only copied; the MarketDataRecord in
                // the last branch is also freed here, after the copy. From then on value2 is a
                // stale address, and tests must read data instead.
                if (format == PayloadVendorRecord) {
                    call.data = CopyOf<CThostFtdcDepthMarketDataField>(value2);
                } else if (format >= PayloadText && format <= PayloadJSON) {
                    call.data = CopyText(value2);
                } else {
                    call.data = CopyOf<MarketDataRecord>(value2);
                    ::operator delete(reinterpret_cast<void*>(value2));
                }
                break;
            case MSG_TICK_DATA:
                call.data = CopyOf<TickData>(value2);
                ::operator delete(reinterpret_cast<void*>(value2));
                break;
            case MSG_KLINE_S5:
            case MSG_KLINE_M1:
            case MSG_KLINE_M5:
                call.data = CopyOf<KlineData>(value2);
                ::operator delete(reinterpret_cast<void*>(value2));
                break;
            case MSG_RSP_USER_LOGIN:
                // Here value1 is a flag, not an address: 1 means value2 points to the login
                // record, anything else to the error record.
                call.data = value1 == 1 ? CopyOf<CThostFtdcRspUserLoginField>(value2)
                                        : CopyOf<CThostFtdcRspInfoField>(value2);
                break;
            case MSG_RSP_USER_LOGOUT:
                call.data = value1 == 1 ? CopyOf<CThostFtdcUserLogoutField>(value2)
                                        : CopyOf<CThostFtdcRspInfoField>(value2);
                break;
            case MSG_RSP_SUB_MARKET_DATA:
            case MSG_RSP_UNSUB_MARKET_DATA:
            case MSG_RSP_SUB_FOR_QUOTE_RSP:
                call.data = CopyOf<CThostFtdcSpecificInstrumentField>(value2);
                break;
            case MSG_RTN_FOR_QUOTE_RSP:
                call.data = CopyOf<CThostFtdcForQuoteRspField>(value2);
                break;
            default:
                break;
        }
    }
    std::lock_guard<std::mutex> hold(g_mutex);
    g_calls.push_back(std::move(call));
    g_changed.notify_all();
}

// Clears the calls but leaves g_checkMutex as it was.
void Reset(int payloadFormat) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_calls.clear();
    g_payloadFormat = payloadFormat;
}

void SetCheckHandlerMutex(bool check) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_checkMutex = check;
}

std::vector<RecordedCall> Calls() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_calls;
}

std::vector<RecordedCall> CallsWithCode(int32_t code) {
    std::vector<RecordedCall> result;
    // Calls() takes g_mutex itself, so this function must not hold it: the mutex is not recursive.
    for (const RecordedCall& call : Calls()) {
        if (call.code == code) result.push_back(call);
    }
    return result;
}

std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (const RecordedCall& call : CallsWithCode(MSG_LOG_TEXT)) texts.push_back(call.text);
    return texts;
}

bool WaitFor(int32_t code, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> hold(g_mutex);
    // Counts all calls since the last Reset, including those made before the wait began, so an
    // early callback isn't missed. The wait releases g_mutex while sleeping, which lets Callback
    // append. Returns false if the count isn't reached in time.
    return g_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        size_t seen = 0;
        for (const RecordedCall& call : g_calls) seen += call.code == code ? 1 : 0;
        return seen >= count;
    });
}

}  // namespace recorder

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 0x7F from becoming negative indexes. For 0xCA, the high
    // half 12 gives 'C' and the low half 10 gives 'A', so "CA " is added.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}
