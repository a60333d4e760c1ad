#include <cstring>
#include <mutex>
#include <new>

#include "custom_md_spi.h"
#include "platform.h"
#include "process_state.h"
#include "tessaly_class_impl.h"

#if defined(_WIN32)
#include <windows.h>

// Pinned by its first load: the statically linked run-time takes thread-local-storage slots at every load
// and never gives them back, so a host that loads and frees the library again and again would run out of
// them. Later loads find it loaded and cost nothing.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) platform::PinModule(instance);
    return TRUE;
}
#endif

extern "C" TESSALY_API TessalyClass* TESSALY_STDCALL CreateMdClass() {
    try {
        return new (std::nothrow) TessalyClassImpl();
    } catch (...) {
        return nullptr;
    }
}

extern "C" TESSALY_API void TESSALY_STDCALL DeleteMdClass(TessalyClass* object) {
    if (object == nullptr) return;
    try {
        bool loggedOut = false;
        {
            ApiHold api;
            if (api && g_loggedIn.load()) {
                CThostFtdcUserLogoutField request;
                FillLogoutRequest(&request);
                api->ReqUserLogout(&request, 0);
                loggedOut = true;
            }
        }
        if (loggedOut) platform::SleepMilliseconds(500);
        if (CustomMdSpi::InsideEvent()) {
            // Called from the client's callback of a vendor event: the handler is running that event on this
            // very thread, so it is written out and deleted here once the event has returned, and the rest of
            // the event hands out no copies the client could no longer give back. The service mutex must not
            // be waited for on this thread (see ServiceLock). Only when this call released the API object:
            // one that another thread has taken out but not yet released may still start the next queued
            // event on this handler, so that thread deletes it once its release has returned.
            CustomMdSpi::WithholdCopies();
            if (ReleaseVendorApi()) CustomMdSpi::RetireAfterEvent();
        } else if (ServiceLock::HeldHere()) {
            // Called from the client's callback of Initialize, Connect or Reconnect on this thread, which
            // holds the service mutex already; they touch neither object after reporting.
            ReleaseVendorApi();
            DeleteHandler();
        } else {
            ServiceLock service;
            ReleaseVendorApi();
            // Deleting the handler writes out the ticks it still caches and its open bars; they would be
            // lost if it waited for an Initialize that never comes.
            DeleteHandler();
        }
    } catch (...) {
    }
    delete static_cast<TessalyClassImpl*>(object);
}
