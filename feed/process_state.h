// The process-wide connection state and the settings only the feed reads. Every TessalyClass object works
// on this one connection; the settings the stores read are in store_settings.h.
#ifndef TESSALY_PROCESS_STATE_H
#define TESSALY_PROCESS_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "store_settings.h"
#include "tessaly_ctp.h"

class CThostFtdcMdApi;
class CustomMdSpi;
struct CThostFtdcUserLogoutField;

// Used until a client gives a front address.
extern const char* const kDefaultFrontAddress;

extern char g_frontAddress[64];
extern int32_t g_payloadFormat;
extern char g_flowPath[260];

extern std::atomic<CThostFtdcMdApi*> g_mdApi;
// Taken out by whoever deletes the handler: a client thread, or the vendor thread that runs an event in
// which the client ended its object.
extern std::atomic<CustomMdSpi*> g_mdSpi;
extern std::atomic<bool> g_apiCreated;
extern std::atomic<bool> g_frontConnected;
extern std::atomic<bool> g_loggedIn;
extern char g_brokerId[11];
extern char g_userId[16];
// Counted on client threads and, for a Connect inside a callback, on the vendor thread.
extern std::atomic<int32_t> g_loginRequestId;
extern std::atomic<int32_t> g_reconnectRequestId;
extern std::atomic<int32_t> g_logoutRequestId;

extern std::mutex g_serviceMutex;
extern std::mutex g_spiMutex;
// Held shared by every call through the vendor API object and exclusively by its release.
extern std::shared_mutex g_apiMutex;
// Guards the texts that one thread writes while another reads them: the front address and the login IDs.
extern std::mutex g_textMutex;

// The vendor API object held for one call through it, or none. The hold must end before the caller reports
// anything: a client callback may release the object.
class ApiHold {
  public:
    ApiHold() : lock_(g_apiMutex), api_(g_mdApi.load()) {}
    ApiHold(const ApiHold&) = delete;
    ApiHold& operator=(const ApiHold&) = delete;
    explicit operator bool() const { return api_ != nullptr; }
    CThostFtdcMdApi* operator->() const { return api_; }
    CThostFtdcMdApi* get() const { return api_; }

  private:
    std::shared_lock<std::shared_mutex> lock_;
    CThostFtdcMdApi* api_;
};

// Holds g_serviceMutex and marks the thread as its holder for the length of the hold.
//
// The rule for calls made inside a client callback. Initialize, Connect, Reconnect and DeleteMdClass hold
// g_serviceMutex, and while they hold it they wait for the vendor thread: a release joins it, the waits for
// the front need its front-connected event, deleting a handler waits for its running events. So neither
// the vendor thread (inside any event, or while it writes out a handler ended in one) nor a thread that
// already holds g_serviceMutex (inside a message of one of those operations) may take g_serviceMutex or
// wait for the vendor thread. There:
//   - Connect does not wait: it registers the front and starts the API, sends its login request when the
//     front is connected (inside the front-connected event, once that event has set the flag), and returns
//     -3 with a report when it would have to wait for the front;
//   - Initialize and Reconnect do nothing and return a failure (-8, -5) with a report;
//   - DeleteMdClass releases the API object at once; a handler running the event is written out and
//     deleted on that thread once the event has returned, unless another thread had already taken the
//     object out to release it: that thread deletes the handler after its release.
// So the vendor thread never takes g_serviceMutex, and the lock order stays g_serviceMutex, g_spiMutex,
// g_apiMutex, then the K-line engine's.
class ServiceLock {
  public:
    ServiceLock();
    ~ServiceLock();
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;
    // True on the thread that holds g_serviceMutex: inside Initialize, Connect, Reconnect or DeleteMdClass,
    // and so inside a client callback of theirs.
    static bool HeldHere();

  private:
    std::lock_guard<std::mutex> lock_;
};

// Takes the vendor API object out of use, clears the connection flags with it and releases it. False when
// there was none: another thread may have taken it out and not released it yet.
bool ReleaseVendorApi();

// Connect's login request through the API object: an all-zero record and the next ID of the counter.
// False, with nothing counted, without an API object.
bool SendLoginRequest(std::atomic<int32_t>& counter, int* result);

// A logout request of the last successful login: its broker and user IDs, the rest zero.
void FillLogoutRequest(CThostFtdcUserLogoutField* request);

#endif  // TESSALY_PROCESS_STATE_H
