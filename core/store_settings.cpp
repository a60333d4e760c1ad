#include "store_settings.h"

char g_tickDir[260] = "";
std::atomic<ClientCallback> g_clientCallback{nullptr};
std::atomic<int32_t> g_tickStorageMode{StorageOff};
std::atomic<int32_t> g_klineStorageMode{StorageOff};
std::atomic<int32_t> g_cacheFlushInterval{0};

namespace {
thread_local bool t_copiesWithheld = false;
}

void ReportToClient(const char* text) {
    ClientCallback callback = g_clientCallback.load();
    if (text != nullptr && callback != nullptr)
        callback(MSG_LOG_TEXT, 1, reinterpret_cast<TessalyValue>(text), 0);
}

// A client that ended its object inside the callback has nothing left to give a copy back with.
ClientCallback CopyRecipient() {
    return t_copiesWithheld ? nullptr : g_clientCallback.load();
}

void SetCopiesWithheld(bool withheld) {
    t_copiesWithheld = withheld;
}
