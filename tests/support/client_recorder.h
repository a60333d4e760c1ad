// A client callback for tests: records every call, copies what the library hands over and gives heap copies
// back as a client does.
#ifndef TESSALY_TEST_CLIENT_RECORDER_H
#define TESSALY_TEST_CLIENT_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tessaly_ctp.h"

struct RecordedCall {
    int32_t code = 0;
    int32_t flag = 0;
    TessalyValue value1 = 0;
    TessalyValue value2 = 0;
    std::string text;                 // first value as a text, when it is a pointer
    std::vector<unsigned char> data;  // copy of the second value (record, text or vendor record)
    bool onVendorThread = false;
    bool handlerMutexHeld = false;  // only measured when mutex checks are on
};

namespace recorder {

// The callback to give to Initialize.
void TESSALY_STDCALL Callback(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2);

// Forgets every call and sets how MSG_RTN_DEPTH_MARKET_DATA payloads are read (a PayloadFormat value).
void Reset(int payloadFormat = PayloadRecord);
// Also measure whether the handler mutex is held during each call (slow: a probe thread per call).
void SetCheckHandlerMutex(bool check);

std::vector<RecordedCall> Calls();
std::vector<RecordedCall> CallsWithCode(int32_t code);
// The texts of every MSG_LOG_TEXT call, in order.
std::vector<std::string> Messages();
// Waits until at least count calls with the code have arrived; false on timeout.
bool WaitFor(int32_t code, size_t count, int timeoutMs = 5000);

}  // namespace recorder

// GBK bytes of a UTF-8 literal are what the library sends; test sources are compiled to GBK as well, so
// a literal compares as is. This turns one for readable failure output.
std::string Hex(const std::string& bytes);

#endif  // TESSALY_TEST_CLIENT_RECORDER_H
