// A host that loads and frees Tessaly_ctp.dll again and again, as a program that starts and stops strategies
// does: no round may cost a thread-local-storage slot of the process (Windows has about a thousand), nor
// memory, with or without a session in between. Like the other client, it binds the exports by name and
// includes nothing of the library.
#include <windows.h>

#include <psapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_front.h"

#define STDCALL __attribute__((stdcall))

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 200;
constexpr int32_t kRspUserLogin = 74402;
constexpr int32_t kRspUserLogout = 74403;
constexpr int32_t kTickData = 74413;

using Callback = void(STDCALL*)(int32_t code, int32_t flag, int32_t value1, int32_t value2);
using CreateMdClassFn = void*(STDCALL*)();
using DeleteMdClassFn = void(STDCALL*)(void* object);
using InitializeFn = int32_t(STDCALL*)(void*, const char*, const char*, Callback, int32_t, const char*);
using AddressFn = int32_t(STDCALL*)(void*, const char*);
using LogoutFn = int32_t(STDCALL*)(void*);
using ReleaseFn = void(STDCALL*)(void*, void*);
using SetStorageModesFn = int32_t(STDCALL*)(void*, int32_t, int32_t);

template <typename Fn>
Fn Slot(void* object, int slot) {
    return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot]);
}

template <typename Fn>
Fn Bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The slots a process has left: every one that can be had is taken, counted and given back.
size_t FreeTlsSlots() {
    std::vector<DWORD> taken;
    for (DWORD slot = ::TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = ::TlsAlloc()) taken.push_back(slot);
    for (DWORD slot : taken) ::TlsFree(slot);
    return taken.size();
}

size_t PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        return 0;
    }
    return counters.PrivateUsage;
}

// What the callback saw of the session: the codes that end each step, and the heap copies to give back.
struct Seen {
    volatile LONG logins = 0;
    volatile LONG logouts = 0;
    volatile LONG ticks = 0;
    std::vector<void*> copies;
    CRITICAL_SECTION lock;
};
Seen g_seen;

void STDCALL OnEvent(int32_t code, int32_t, int32_t, int32_t value2) {
    if (code == kRspUserLogin) ::InterlockedIncrement(&g_seen.logins);
    if (code == kRspUserLogout) ::InterlockedIncrement(&g_seen.logouts);
    if (code == kTickData || code == 74409 || (code >= 74414 && code <= 74416)) {
        // Record copies handed over (payload form 1): the client gives them back.
        if (value2 != 0) {
            ::EnterCriticalSection(&g_seen.lock);
            g_seen.copies.push_back(reinterpret_cast<void*>(value2));
            ::LeaveCriticalSection(&g_seen.lock);
        }
        if (code == kTickData) ::InterlockedIncrement(&g_seen.ticks);
    }
}

bool WaitUntil(volatile LONG* counter, LONG value) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*counter < value) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One round of the host: load, optionally one whole recording session, free.
void Round(bool session, const std::string& folder) {
    HMODULE library = ::LoadLibraryA("Tessaly_ctp.dll");
    ASSERT_NE(library, nullptr) << ::GetLastError();
    auto create = Bind<CreateMdClassFn>(library, "_CreateMdClass@0");
    auto destroy = Bind<DeleteMdClassFn>(library, "_DeleteMdClass@4");
    ASSERT_TRUE(create != nullptr && destroy != nullptr);
    if (session) {
        HMODULE vendor = ::GetModuleHandleA("thostmduserapi_se.dll");
        auto reset = Bind<decltype(&simfront_reset)>(vendor, "simfront_reset");
        auto push = Bind<decltype(&simfront_push_depth)>(vendor, "simfront_push_depth");
        ASSERT_TRUE(reset != nullptr && push != nullptr);
        reset();
        g_seen.logins = g_seen.logouts = g_seen.ticks = 0;

        void* object = create();
        ASSERT_NE(object, nullptr);
        Slot<SetStorageModesFn>(object, 17)(object, 2, 2);
        const int32_t handle = Slot<InitializeFn>(object, 2)(object, (folder + "\\flow").c_str(),
                                                             (folder + "\\data").c_str(), OnEvent, 1, "");
        EXPECT_TRUE(handle < -8 || handle > -1) << handle;
        EXPECT_EQ(Slot<AddressFn>(object, 3)(object, "tcp://127.0.0.1:41213"), 0);
        EXPECT_TRUE(WaitUntil(&g_seen.logins, 1));
        CThostFtdcDepthMarketDataField depth{};
        std::snprintf(depth.InstrumentID, sizeof depth.InstrumentID, "rb2505");
        std::snprintf(depth.TradingDay, sizeof depth.TradingDay, "20250103");
        std::snprintf(depth.UpdateTime, sizeof depth.UpdateTime, "09:30:15");
        depth.LastPrice = 3500;
        depth.Volume = 10;
        EXPECT_TRUE(push(&depth));
        EXPECT_TRUE(WaitUntil(&g_seen.ticks, 1));
        EXPECT_EQ(Slot<LogoutFn>(object, 5)(object), 0);
        EXPECT_TRUE(WaitUntil(&g_seen.logouts, 1));
        for (void* copy : g_seen.copies) Slot<ReleaseFn>(object, 14)(object, copy);
        g_seen.copies.clear();
        destroy(object);
    }
    EXPECT_TRUE(::FreeLibrary(library));
}

class DllReload : public ::testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() { ::InitializeCriticalSection(&g_seen.lock); }
    static void TearDownTestSuite() { ::DeleteCriticalSection(&g_seen.lock); }
};

TEST_P(DllReload, RoundsCostNoThreadLocalSlotAndNoMemory) {
    const bool session = GetParam();
    char name[64];
    std::snprintf(name, sizeof name, "tessaly-dll-reload-%lu", ::GetCurrentProcessId());
    const fs::path folder = fs::temp_directory_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);

    // What the library keeps for as long as the process lives is taken by the first round.
    ASSERT_NO_FATAL_FAILURE(Round(session, folder.string()));
    const size_t slots = FreeTlsSlots();
    const size_t memory = PrivateBytes();
    for (int round = 2; round <= kRounds; ++round) {
        ASSERT_NO_FATAL_FAILURE(Round(session, folder.string())) << "round " << round;
    }
    EXPECT_EQ(FreeTlsSlots(), slots) << "thread-local-storage slots left after " << kRounds << " rounds";
    const size_t grown = PrivateBytes() > memory ? PrivateBytes() - memory : 0;
    EXPECT_LT(grown, size_t{1} << 20) << "private bytes grown over " << kRounds - 1 << " rounds";

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(HostRounds, DllReload, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithSession" : "WithoutSession";
                         });

}  // namespace
