// A client of the library as built against a vendor SDK: it connects through the SDK's library, logs in,
// reads the vendor's version and logs out. Exits 0 when every step worked.
//   sdk_client FLOW_DIR EXPECTED_API_VERSION
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tessaly_ctp.h"

namespace {

std::atomic<int> g_logins{0}, g_logouts{0};

void TESSALY_STDCALL OnEvent(int32_t code, int32_t, TessalyValue value1, TessalyValue) {
    if (code == MSG_RSP_USER_LOGIN && value1 == 1) ++g_logins;
    if (code == MSG_RSP_USER_LOGOUT && value1 == 1) ++g_logouts;
}

bool WaitFor(const std::atomic<int>& counter) {
    for (int i = 0; i < 500 && counter.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counter.load() != 0;
}

int Fail(const char* what) {
    std::fprintf(stderr, "sdk_client: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: sdk_client FLOW_DIR EXPECTED_API_VERSION");
    TessalyClass* object = CreateMdClass();
    if (object == nullptr) return Fail("no object");
    int initialized = object->Initialize(argv[1], "", OnEvent, PayloadText, nullptr);
    if (initialized >= -8 && initialized <= -1) return Fail("Initialize failed");
    if (std::strcmp(object->GetApiVersion(), argv[2]) != 0) return Fail("another vendor library answered");
    if (object->Connect(nullptr) != 0 || !WaitFor(g_logins)) return Fail("no login");
    if (object->Logout() != 0 || !WaitFor(g_logouts)) return Fail("no logout");
    DeleteMdClass(object);
    std::puts("sdk_client: connected, logged in and out through the SDK's library");
    return 0;
}
