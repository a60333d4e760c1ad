// The process-wide settings that the tick store and the K-line engine read, and the way they reach the
// client. The feed writes them; the stores only read them. Nothing of the connection lives here.
#ifndef TESSALY_STORE_SETTINGS_H
#define TESSALY_STORE_SETTINGS_H

#include <atomic>
#include <cstdint>

#include "tessaly_ctp.h"

// The storage root: every tick and K-line file lies below it.
extern char g_tickDir[260];
extern std::atomic<ClientCallback> g_clientCallback;
extern std::atomic<int32_t> g_tickStorageMode;
extern std::atomic<int32_t> g_klineStorageMode;
extern std::atomic<int32_t> g_cacheFlushInterval;

// Sends a text to the client callback as MSG_LOG_TEXT; nothing without a callback.
void ReportToClient(const char* text);

// The callback that receives record copies (MSG_TICK_DATA and finished K-lines): the client callback,
// except for the rest of a vendor event in which the client called DeleteMdClass.
ClientCallback CopyRecipient();
// Set while the rest of the event running on this thread hands the client no copies; cleared when the
// thread's outermost event ends.
void SetCopiesWithheld(bool withheld);

#endif  // TESSALY_STORE_SETTINGS_H
