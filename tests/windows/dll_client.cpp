// A Windows client of the DLLs, as client programs use them: it loads them with LoadLibraryA, binds the
// exports by their exact names and calls the object's operations by slot number through function-pointer
// types of its own. It includes nothing of the library; only the vendor stand-in's header, for the vendor
// records and the simulated front's controls, which it also binds by name.
#include <windows.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_front.h"
#include "stack_probe.h"

// With stdcall the callee pops its own arguments; with thiscall the object travels in ECX and only
// further arguments are on the stack. A function-pointer type with the wrong convention still
// compiles, but leaves the stack pointer off after the call, which is what the probe measures.
#define STDCALL __attribute__((stdcall))
#define THISCALL __attribute__((thiscall))

namespace {

namespace fs = std::filesystem;
using stack_probe::Probe;

// ---- The binary interface, declared as a client program declares it ----

using Callback = void(STDCALL*)(int32_t code, int32_t flag, int32_t value1, int32_t value2);

using CreateMdClassFn = void*(STDCALL*)();
using DeleteMdClassFn = void(STDCALL*)(void* object);

using ReservedThisFn = void(THISCALL*)(void* object);  // 0, 1
using InitializeFn = int32_t(STDCALL*)(void*, const char*, const char*, Callback, int32_t, const char*);  // 2
using AddressFn = int32_t(STDCALL*)(void*, const char*);                                     // 3, 4
using LogoutFn = int32_t(STDCALL*)(void*);                                                   // 5
using SubscribeFn = int32_t(STDCALL*)(void*, char**, int32_t);                               // 6 to 9
using SetFrontFn = void(STDCALL*)(void*, const char*);                                       // 10
using TextFn = const char*(STDCALL*)(void*);                                                 // 11 to 13
using ReleaseFn = void(STDCALL*)(void*, void*);                                              // 14, 15
using Reserved16Fn = void(STDCALL*)(void*);                                                  // 16
using SetStorageModesFn = int32_t(STDCALL*)(void*, int32_t, int32_t);                        // 17
using SetFlushIntervalFn = void(STDCALL*)(void*, int32_t);                                   // 18
using ReadTickDataFn = int32_t(STDCALL*)(void*, const char*, const char*, int32_t, void**);  // 19
using ReadKlineFileFn = int32_t(STDCALL*)(void*, const char*, const char*, const char*, int32_t,
                                          void**);  // 20
using GetTickToKlinesFn = int32_t(STDCALL*)(void*, const char*, const char*, const char*, void**,
                                            int32_t);                                             // 21
using DataTicksToKlinesFn = int32_t(STDCALL*)(void*, const char*, const void*, int32_t, void**);  // 22
using GetTdxKlinesFn = int32_t(STDCALL*)(void*, const char*, void**, int32_t);                    // 23
using ConvertKlinePeriodFn = int32_t(STDCALL*)(void*, const void*, int32_t, int32_t, void**);     // 24

// Krandel: both results come back in EDX:EAX.
using SecondsToDateTimeFn = int64_t(STDCALL*)(int32_t seconds);
using DateTimeToSecondsFn = int64_t(STDCALL*)(double value);

// The GBK names of the Krandel exports.
const char kTimeToInteger[] = "\xD7\xAA\xBB\xBB_\xCA\xB1\xBC\xE4\xB5\xBD\xD5\xFB\xCA\xFD";
const char kIntegerToTime[] = "\xD7\xAA\xBB\xBB_\xD5\xFB\xCA\xFD\xB5\xBD\xCA\xB1\xBC\xE4";

// Callback codes.
constexpr int32_t kLogText = 74400;
// For this code the first callback value is a plain number: 1 means the second value points to a
// login record, anything else that it points to an error-information record.
constexpr int32_t kRspUserLogin = 74402;
constexpr int32_t kRspUserLogout = 74403;
constexpr int32_t kRspSubMarketData = 74407;
// What the second callback value points to depends on the format given to Initialize, so OnEvent
// has to consult g_payloadFormat before reading it.
constexpr int32_t kRtnDepthMarketData = 74409;
constexpr int32_t kTickData = 74413;

// Record layouts, by offset.
constexpr size_t kMarketDataRecordSize = 470;
// Records of this size lie back to back in arrays, so tick i starts at byte i * 102 and its fields
// are mostly unaligned.
constexpr size_t kTickDataSize = 102;
constexpr size_t kKlineDataSize = 64;

// The copy through memcpy is needed because fields sit at offsets that are not aligned for their
// type, such as the double at byte 10 of a tick. T must be trivially copyable, and the caller must
// know that offset + sizeof(T) lies within the record.
template <typename T>
T ReadAt(const void* base, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
    return value;
}

// T sets how many bytes are written, so callers name it rather than let it be deduced.
// WriteAt<uint16_t>(tick, 8, 250) touches bytes 8 and 9 only; deduced as int, it would also run
// over the first two bytes of the double at offset 10.
template <typename T>
void WriteAt(void* base, size_t offset, T value) {
    std::memcpy(static_cast<char*>(base) + offset, &value, sizeof value);
}

// Lets tests compare doubles bit for bit, with no tolerance and no rounding through text.
uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The inverse of Bits. It also turns the 64-bit integer that the Krandel conversion returns back
// into the double it carries.
double FromBits(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// ---- The loaded DLLs ----

struct Dlls {
    // A handle stays null when its DLL could not be loaded; the tests assert on the handles so
    // that the failure is reported there and not as a crash in a later call.
    HMODULE tessaly = nullptr;
    HMODULE krandel = nullptr;
    HMODULE vendor = nullptr;
};

// The first call loads the DLLs and later calls return the same handles. Nothing here frees them,
// so function pointers bound from them stay valid until the process ends.
Dlls& Loaded() {
    static Dlls dlls = [] {
        Dlls d;
        d.tessaly = ::LoadLibraryA("Tessaly_ctp.dll");
        d.krandel = ::LoadLibraryA("Krandel.dll");
        // GetModuleHandleA only finds a module that is already in the process. It must therefore
        // follow the load of Tessaly_ctp.dll, which is expected to bring the vendor DLL in as its
        // dependency.
        d.vendor = ::GetModuleHandleA("thostmduserapi_se.dll");
        return d;
    }();
    return dlls;
}

// Yields null when the module has no export of exactly this name. Nothing checks that Fn matches
// the real signature and calling convention, so both have to be right at the place of the call.
template <typename Fn>
Fn Bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The simulated front's controls, bound by name from the vendor stand-in.
struct SimFront {
    // The member types come from the header's declarations through decltype, whose operand is not
    // evaluated. No reference to the functions themselves arises, so the program needs no import
    // library for them and binds them at run time.
    decltype(&simfront_reset) reset = nullptr;
    decltype(&simfront_push_depth) pushDepth = nullptr;
    decltype(&simfront_wait_idle) waitIdle = nullptr;
    decltype(&simfront_set_trading_day) setTradingDay = nullptr;
    decltype(&simfront_set_login_answer) setLoginAnswer = nullptr;
    decltype(&simfront_request_count) requestCount = nullptr;
    decltype(&simfront_get_request) getRequest = nullptr;
};

// Goes through Loaded() first, so the vendor module is in the process before its names are looked
// up. Against a vendor DLL that lacks these exports the pointers stay null, which is why the
// full-session test checks them before use.
const SimFront& Front() {
    static SimFront front = [] {
        SimFront f;
        HMODULE vendor = Loaded().vendor;
        f.reset = Bind<decltype(f.reset)>(vendor, "simfront_reset");
        f.pushDepth = Bind<decltype(f.pushDepth)>(vendor, "simfront_push_depth");
        f.waitIdle = Bind<decltype(f.waitIdle)>(vendor, "simfront_wait_idle");
        f.setTradingDay = Bind<decltype(f.setTradingDay)>(vendor, "simfront_set_trading_day");
        f.setLoginAnswer = Bind<decltype(f.setLoginAnswer)>(vendor, "simfront_set_login_answer");
        f.requestCount = Bind<decltype(f.requestCount)>(vendor, "simfront_request_count");
        f.getRequest = Bind<decltype(f.getRequest)>(vendor, "simfront_get_request");
        return f;
    }();
    return front;
}

// ---- The client's callback: records every event, copying what lives only during the call ----

struct Event {
    // The four raw callback arguments are kept as they came. Where a value is a pointer, it may be
    // dangling once the callback has returned, so tests read text and record instead.
    int32_t code;
    int32_t flag;
    int32_t value1;
    int32_t value2;
    std::string text;          // the first value as a text, for the codes that pass one
    // Stays empty when the second value is null or the code has no record handled in OnEvent, so
    // tests check its size before reading by offset.
    std::vector<char> record;  // a copy of the second value's record or text
    // Remains 0 for events whose second value was not taken as a heap copy.
    size_t allocation = 0;     // _msize of a heap copy handed over
};

// The callback adds events while a test may be waiting on another thread, so the mutex guards
// every access to the list, and readers are given copies, not references into a vector that may
// grow and move.
class EventLog {
  public:
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    void Add(Event event) {
        {
            // The inner scope releases the mutex before notifying, so a waiter that wakes can take
            // it at once.
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::vector<Event> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Filters a snapshot, so the mutex is not held during the search. Events keep their order of
    // arrival, which lets tests match them by index to the updates they pushed.
    std::vector<Event> OfCode(int32_t code) {
        std::vector<Event> found;
        for (const Event& e : Snapshot())
            if (e.code == code) found.push_back(e);
        return found;
    }
    // Waits until count events of the code have arrived; false after the timeout.
    bool WaitFor(int32_t code, size_t count = 1, int milliseconds = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before the first wait, so events that arrived before this call
        // count and no wake-up can be missed. It counts everything since the last Clear, not just
        // new arrivals: Clear therefore has to come before the action that triggers the event, or
        // the event could be erased and the wait time out.
        return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
            size_t n = 0;
            for (const Event& e : events_) n += e.code == code;
            return n >= count;
        });
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> texts;
        for (const Event& e : OfCode(kLogText)) texts.push_back(e.text);
        return texts;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The callback signature has no room for a user pointer, so the log, the payload format and the
// list of heap copies have to be global.
EventLog g_events;
// Must equal the format passed to Initialize and be set before it. If the two differ, OnEvent
// reads the depth payload as the wrong kind of data, for example running strlen over a binary
// record.
int32_t g_payloadFormat = 1;
std::vector<void*> g_heapCopies;  // handed over by the library, released by the test through slot 14
std::mutex g_heapCopiesMutex;

// Decides whether the first callback value may be followed as a string pointer. The login code
// must not be listed: its value is the number 1, and following it would read from address 1.
bool CodePassesText(int32_t code) {
    return code == kLogText || code == 74406 || code == kRspSubMarketData || code == kRtnDepthMarketData ||
           code == kTickData || (code >= 74412 && code <= 74416);
}

// Pointers arrive in int32_t parameters, which works only in a 32-bit process. Everything a test
// may need later is copied here, before the call returns.
void STDCALL OnEvent(int32_t code, int32_t flag, int32_t value1, int32_t value2) {
    Event event{code, flag, value1, value2, {}, {}, 0};
    const char* text = reinterpret_cast<const char*>(value1);
    if (CodePassesText(code) && value1 != 0) event.text = text;
    const void* second = reinterpret_cast<const void*>(value2);
    // A null pointer leaves the record empty, so the size check in the test fails cleanly instead
    // of this callback crashing.
    auto copyRecord = [&](size_t size) {
        if (second != nullptr)
            event.record.assign(static_cast<const char*>(second), static_cast<const char*>(second) + size);
    };
    // For payloads whose ownership passes to the client. The pointer is stored for a later release
    // through the library, and the content is copied as well so that tests can still read it after
    // that release.
    auto keepHeapCopy = [&](size_t size) {
        if (second == nullptr) return;
        // _msize accepts only blocks from the heap of the same C runtime, so the library and this
        // client have to share one. Asking it for the size shows the true size of the block and
        // not merely the number of bytes read from it.
        event.allocation = _msize(const_cast<void*>(second));
        copyRecord(size);
        std::lock_guard<std::mutex> lock(g_heapCopiesMutex);
        g_heapCopies.push_back(const_cast<void*>(second));
    };
    switch (code) {
        case kRspUserLogin:
            // The two records differ in size, so the length has to follow the first value; a fixed
            // length would either cut one short or read beyond the other.
            copyRecord(value1 == 1 ? sizeof(CThostFtdcRspUserLoginField) : sizeof(CThostFtdcRspInfoField));
            break;
        case kRtnDepthMarketData:
            // Form 2 passes the vendor's own record and forms 3 to 5 a zero-terminated text. These
            // are copied and not kept for release; only the default form hands over a heap block.
            switch (g_payloadFormat) {
                case 2:
                    copyRecord(sizeof(CThostFtdcDepthMarketDataField));
                    break;
                case 3:
                case 4:
                case 5:
                    if (second != nullptr) {
                        const char* payload = static_cast<const char*>(second);
                        // The terminator is left out, so the record's size is the length of the
                        // text and a string built from it has no trailing zero.
                        event.record.assign(payload, payload + std::strlen(payload));
                    }
                    break;
                default:
                    keepHeapCopy(kMarketDataRecordSize);
                    break;
            }
            break;
        case kTickData:
            keepHeapCopy(kTickDataSize);
            break;
        case 74414:
        case 74415:
        case 74416:
            keepHeapCopy(kKlineDataSize);
            break;
        default:
            break;
    }
    // Adding the event is the last step. A test woken by it therefore finds the record complete
    // and the heap pointer already listed for ReleaseHeapCopies.
    g_events.Add(std::move(event));
}

// ---- Calls through the slot table ----

void* SlotOf(void* object, int slot) {
    // The object's first word points to the table and each entry is one pointer wide, so in a
    // 32-bit process slot 2 is the word at byte 8 of the table.
    return (*static_cast<void***>(object))[slot];
}

template <typename Fn>
Fn SlotFn(void* object, int slot) {
    return reinterpret_cast<Fn>(SlotOf(object, slot));
}

// Expects the last probed call to have come back with exactly the given bytes removed and the callee-saved
// registers kept.
void ExpectStackKept(uint32_t bytes, const std::string& what) {
    // Last() reports on the most recent probed call only, so this check has to follow its call
    // before another one goes through the probe.
    stack_probe::Result r = stack_probe::Last();
    // EXPECT is used rather than ASSERT because this runs inside a constructor and inside methods
    // whose callers still need the result; a failure is recorded and the test continues.
    EXPECT_TRUE(r.returned) << what;
    EXPECT_EQ(r.removed, bytes) << what << ": bytes removed from the stack";
    EXPECT_TRUE(r.registersKept) << what << ": EBX, ESI, EDI, EBP";
}

// The library's object, created and deleted through the exports; every slot call goes through the probe.
class Client {
  public:
    // The object may be null after construction if creation fails, since a constructor has no
    // result to report it with. Some tests check object() first, because a slot call on null would
    // crash.
    Client() {
        auto create = Bind<CreateMdClassFn>(Loaded().tessaly, "_CreateMdClass@0");
        object_ = Probe(create, 0)();
        ExpectStackKept(0, "CreateMdClass");
    }
    ~Client() { Delete(); }
    // Can be called more than once: the pointer is cleared after the deletion, so the destructor
    // does nothing after a test has deleted the object itself.
    void Delete() {
        if (object_ == nullptr) return;
        auto del = Bind<DeleteMdClassFn>(Loaded().tessaly, "_DeleteMdClass@4");
        Probe(del, 4)(object_);
        ExpectStackKept(4, "DeleteMdClass");
        object_ = nullptr;
    }
    void* object() const { return object_; }

    // The 24 bytes are six arguments of 4 bytes each, the object included. The same arithmetic
    // gives the number in the other wrappers.
    int32_t Initialize(const char* flowDir, const char* dataDir, Callback callback, int32_t format) {
        int32_t r = Probe(SlotFn<InitializeFn>(object_, 2), 24)(object_, flowDir, dataDir, callback, format,
                                                                "ignored");
        ExpectStackKept(24, "Initialize");
        return r;
    }
    int32_t Connect(const char* address) { return Address(3, address, "Connect"); }
    int32_t Reconnect(const char* address) { return Address(4, address, "Reconnect"); }
    int32_t Logout() {
        int32_t r = Probe(SlotFn<LogoutFn>(object_, 5), 4)(object_);
        ExpectStackKept(4, "Logout");
        return r;
    }
    // The ids are taken by value because the slot wants writable char pointers. They point into
    // this method's own strings, which live until the call is over. An empty list is passed as a
    // null array with count 0.
    int32_t Subscribe(int slot, std::vector<std::string> ids) {
        std::vector<char*> pointers;
        for (std::string& id : ids) pointers.push_back(&id[0]);
        int32_t r = Probe(SlotFn<SubscribeFn>(object_, slot), 12)(
            object_, pointers.empty() ? nullptr : pointers.data(), static_cast<int32_t>(pointers.size()));
        ExpectStackKept(12, "subscription slot " + std::to_string(slot));
        return r;
    }
    void SetFrontAddress(const char* address) {
        Probe(SlotFn<SetFrontFn>(object_, 10), 8)(object_, address);
        ExpectStackKept(8, "SetFrontAddress");
    }
    // The returned pointer belongs to the library and is not released by the client. It can be
    // null: slot 11 has no text before a login.
    const char* Text(int slot) {
        const char* r = Probe(SlotFn<TextFn>(object_, slot), 4)(object_);
        ExpectStackKept(4, "text slot " + std::to_string(slot));
        return r;
    }
    // Two release slots exist: 14 for a single record handed to the callback, 15 for an array
    // returned by a reading or converting slot.
    void ReleaseRecord(void* record) { Release(14, record); }
    void ReleaseArray(void* array) { Release(15, array); }
    // Tests that change the modes set both back to 0 before they end, so that the setting cannot
    // carry over into the next test.
    int32_t SetStorageModes(int32_t tick, int32_t kline) {
        int32_t r = Probe(SlotFn<SetStorageModesFn>(object_, 17), 12)(object_, tick, kline);
        ExpectStackKept(12, "SetStorageModes");
        return r;
    }
    void SetCacheFlushInterval(int32_t seconds) {
        Probe(SlotFn<SetFlushIntervalFn>(object_, 18), 8)(object_, seconds);
        ExpectStackKept(8, "SetCacheFlushInterval");
    }

  private:
    // Slots 3 and 4 share one signature, so both go through here; the name is passed only to label
    // a failure.
    int32_t Address(int slot, const char* address, const char* what) {
        int32_t r = Probe(SlotFn<AddressFn>(object_, slot), 8)(object_, address);
        ExpectStackKept(8, what);
        return r;
    }
    void Release(int slot, void* pointer) {
        Probe(SlotFn<ReleaseFn>(object_, slot), 8)(object_, pointer);
        ExpectStackKept(8, "release slot " + std::to_string(slot));
    }

    void* object_ = nullptr;
};

// A fresh folder of the test's own under the system's temporary folder.
class TempFolder {
  public:
    // The process ID keeps parallel runs apart and the counter keeps folders within one run apart.
    // IDs are reused by the system, so a leftover folder of the same name is removed before the
    // new one is created.
    TempFolder() {
        char name[64];
        std::snprintf(name, sizeof name, "tessaly-dll-client-%lu-%d", ::GetCurrentProcessId(), counter_++);
        path_ = fs::temp_directory_path() / name;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The overload with an error code is used because the plain one throws, which must not
        // happen in a destructor. If a file is still open, the folder may simply stay behind.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Builds a path only and creates nothing, so tests can use it for folders that the library has
    // to create itself.
    std::string Sub(const std::string& name) const { return (path_ / name).string(); }

  private:
    static int counter_;
    fs::path path_;
};
int TempFolder::counter_ = 0;

// ---- The probe itself: it measures what the callee does ----

int32_t STDCALL RemovesEight(int32_t a, int32_t b) {
    return a + b;
}
int32_t __attribute__((cdecl)) RemovesNothing(int32_t a, int32_t b) {
    return a - b;
}
using TwoArgsStd = int32_t(STDCALL*)(int32_t, int32_t);
using TwoArgsCdecl = int32_t(__attribute__((cdecl)) *)(int32_t, int32_t);

// The two callees compute differently on purpose: 5 + 3 = 8 and 5 - 3 = 2 show that both arguments
// arrive, and in the right order. The stdcall function removes its 8 bytes; the cdecl one leaves
// them to the caller, so 0 are counted.
TEST(StackProbe, MeasuresTheBytesTheCalleeRemoves) {
    TwoArgsStd std = RemovesEight;
    EXPECT_EQ(Probe(std, 8)(5, 3), 8);
    EXPECT_EQ(stack_probe::Last().removed, 8u);
    EXPECT_TRUE(stack_probe::Last().registersKept);
    TwoArgsCdecl plain = RemovesNothing;
    EXPECT_EQ(Probe(plain, 0)(5, 3), 2);
    EXPECT_EQ(stack_probe::Last().removed, 0u);
}

// ---- Exports ----

struct ExportCase {
    const char* dll;
    const char* name;
    // Tells whether the lookup must succeed. The cases with false are as important as the others:
    // they pin down that no second spelling is exported.
    bool bound;
};

TEST(Exports, BindOnlyByTheirExactNames) {
    ASSERT_NE(Loaded().tessaly, nullptr) << "LoadLibraryA(Tessaly_ctp.dll): " << ::GetLastError();
    ASSERT_NE(Loaded().krandel, nullptr) << "LoadLibraryA(Krandel.dll): " << ::GetLastError();
    ASSERT_NE(Loaded().vendor, nullptr) << "thostmduserapi_se.dll is loaded with Tessaly_ctp.dll";
    // The near misses drop the leading underscore, the byte-count suffix or both. GetProcAddress
    // compares names exactly, so each of them has to come back null.
    const ExportCase cases[] = {
        {"Tessaly_ctp.dll", "_CreateMdClass@0", true},
        {"Tessaly_ctp.dll", "_DeleteMdClass@4", true},
        {"Tessaly_ctp.dll", "CreateMdClass", false},
        {"Tessaly_ctp.dll", "CreateMdClass@0", false},
        {"Tessaly_ctp.dll", "_CreateMdClass", false},
        {"Tessaly_ctp.dll", "DeleteMdClass", false},
        {"Tessaly_ctp.dll", "DeleteMdClass@4", false},
        {"Krandel.dll", kTimeToInteger, true},
        {"Krandel.dll", kIntegerToTime, true},
        {"Krandel.dll",
         "\xE8\xBD\xAC\xE6\x8D\xA2_\xE6\x97\xB6\xE9\x97\xB4\xE5\x88\xB0\xE6\x95\xB4\xE6\x95\xB0",
         false},  // the UTF-8 spelling
        {"Krandel.dll", "KrandelDateTimeToSeconds@8", false},
        {"Krandel.dll", "KrandelSecondsToDateTime@4", false},
    };
    for (const ExportCase& c : cases) {
        // Any name other than Krandel.dll selects Tessaly_ctp.dll, so a case for a third DLL would
        // need a new branch here.
        HMODULE module = std::strcmp(c.dll, "Krandel.dll") == 0 ? Loaded().krandel : Loaded().tessaly;
        EXPECT_EQ(::GetProcAddress(module, c.name) != nullptr, c.bound) << c.dll << " " << c.name;
    }
}

// ---- Krandel: stdcall, results in EDX:EAX ----

struct SecondsCase {
    int32_t seconds;
    // The expected double as its bit pattern, so that a result off by one unit in the last place
    // fails.
    uint64_t bits;
};

TEST(Krandel, SecondsToDateTimeReturnsTheValueInEdxEax) {
    auto toTime = Bind<SecondsToDateTimeFn>(Loaded().krandel, kIntegerToTime);
    ASSERT_NE(toTime, nullptr);
    // The unit is a day: the row for 86400 seconds is the row for 0 plus 1.0. The last two rows
    // are the ends of the int32_t range.
    const SecondsCase cases[] = {
        {0, 0x40D8F85555555555ull},
        {1, 0x40D8F8555585E0E6ull},
        {86400, Bits(FromBits(0x40D8F85555555555ull) + 1.0)},
        {2147483647, 0x40E89F0EFAF98D76ull},
        {std::numeric_limits<int32_t>::min(), 0x4086519690E08580ull},
    };
    for (const SecondsCase& c : cases) {
        // A 32-bit function declared to return double would be read from the floating-point
        // register. The type here returns int64_t, so the compiler takes EDX:EAX, and the cast
        // keeps those bits unchanged for the comparison.
        uint64_t bits = static_cast<uint64_t>(Probe(toTime, 4)(c.seconds));
        ExpectStackKept(4, "integer to time");
        EXPECT_EQ(bits, c.bits) << c.seconds;
    }
}

struct ValueCase {
    double value;
    int32_t seconds;
};

TEST(Krandel, DateTimeToSecondsReturnsTheCountSignExtendedInEdxEax) {
    auto toSeconds = Bind<DateTimeToSecondsFn>(Loaded().krandel, kTimeToInteger);
    auto toTime = Bind<SecondsToDateTimeFn>(Loaded().krandel, kIntegerToTime);
    ASSERT_NE(toSeconds, nullptr);
    ASSERT_NE(toTime, nullptr);
    // Besides exact values the table fixes the edges: NaN gives 0, and 1e308 and infinity give the
    // same count as 2958465.0, so values too large are held at one limit and do not overflow.
    const ValueCase cases[] = {
        {FromBits(0x40D8F85555555555ull), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {FromBits(0x40D8F8555585E0E6ull), 1},
        {50424.468148148146, std::numeric_limits<int32_t>::min()},
        {2958465.0, -884864},
        {1e308, -884864},
        {std::numeric_limits<double>::infinity(), -884864},
        {FromBits(0x40E89F0EFAF98D76ull), 2147483647},
    };
    for (const ValueCase& c : cases) {
        int64_t result = Probe(toSeconds, 8)(c.value);
        ExpectStackKept(8, "time to integer");
        // The comparison covers all 64 bits, so EDX must hold the sign. For -884864 a result with
        // a zero upper half would read as 4294082432 and fail.
        EXPECT_EQ(result, static_cast<int64_t>(c.seconds)) << c.value;
    }
    // Whole seconds on both sides of the epoch come back unchanged.
    for (int32_t n : {-2147483647 - 1, -86401, -1, 2, 59, 3600, 1700000000}) {
        double value = FromBits(static_cast<uint64_t>(toTime(n)));
        EXPECT_EQ(toSeconds(value), static_cast<int64_t>(n)) << n;
    }
}

// ---- Slots: failure paths and the stack discipline of every slot ----

struct FailureCase {
    const char* what;
    // Every case is given the same client and folder, so a case sees the state that the ones
    // before it left behind.
    std::function<int32_t(Client&, const TempFolder&)> call;
    int32_t result;
    const char* message;  // nullptr: no message
};

// Runs first in the process: the empty flow directory case needs one that was never set.
TEST(Slots, FailurePathsReportTheirGbkTexts) {
    Client client;
    ASSERT_NE(client.object(), nullptr);
    TempFolder folder;
    {
        // An ordinary file stands where a folder would be needed, so creating any directory below
        // it fails whatever rights the user has.
        std::FILE* blocker = std::fopen(folder.Sub("blocker").c_str(), "wb");
        ASSERT_NE(blocker, nullptr);
        std::fclose(blocker);
    }
    // The order matters. The case with no flow directory comes first, while none has been set, and
    // the cases that do name one come last.
    const FailureCase cases[] = {
        {"Initialize without a flow directory",
         [](Client& c, const TempFolder&) { return c.Initialize("", "", OnEvent, 1); }, -3,
         "参数错误：流文件路径不能为空"},
        {"Connect before a vendor API exists",
         [](Client& c, const TempFolder&) { return c.Connect(nullptr); }, -1,
         "错误：没有创建CTP行情接口实例！"},
        {"SubscribeMarketData while not logged in",
         [](Client& c, const TempFolder&) { return c.Subscribe(6, {"rb2505"}); }, -5,
         "与服务器的连接已断开或未连接！"},
        {"UnSubscribeMarketData while not logged in",
         [](Client& c, const TempFolder&) { return c.Subscribe(7, {"rb2505"}); }, -1, nullptr},
        {"Logout while not logged in", [](Client& c, const TempFolder&) { return c.Logout(); }, -1, nullptr},
        {"Initialize with a flow directory below a file",
         [](Client& c, const TempFolder& f) {
             // The temporary string made for the path lives until the end of the full expression,
             // so its c_str() stays valid throughout the call.
             return c.Initialize((f.Sub("blocker") + "\\flow").c_str(), "", OnEvent, 1);
         },
         -1, "目录错误：创建流文件目录失败!"},
        {"Initialize with a data directory below a file",
         [](Client& c, const TempFolder& f) {
             // The flow folder is usable here and only the data folder is blocked, so the call
             // gets past the step that returned -1 in the case before and fails at the later one
             // with -4.
             return c.Initialize(f.Sub("flow").c_str(), (f.Sub("blocker") + "\\data").c_str(), OnEvent, 1);
         },
         -4, "路径错误：创建Tick目录失败"},
    };
    for (const FailureCase& c : cases) {
        g_events.Clear();
        EXPECT_EQ(c.call(client, folder), c.result) << c.what;
        // The messages are read straight after the call, with no wait, so the library has to
        // report these errors through the callback before it returns.
        std::vector<std::string> messages = g_events.Messages();
        if (c.message == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.what;
        } else {
            // An ASSERT, because the next line reads messages[0] and must not run on an empty
            // list.
            ASSERT_EQ(messages.size(), 1u) << c.what;
            // The texts are compared byte for byte, so these literals have to be compiled into the
            // same encoding that the library sends.
            EXPECT_EQ(messages[0], c.message) << c.what;
        }
    }
    // The last case got as far as using the flow folder; no file of this name may be left in it
    // afterwards.
    EXPECT_FALSE(fs::exists(folder.Sub("flow") + "\\md_temp_test.tmp"));
}

struct SlotCase {
    int slot;
    std::function<void(void*)> call;  // makes the call through the probe and checks its result
    // The object counts as an argument for the stdcall slots. Slots 0 and 1 receive it in ECX and
    // therefore remove 0 bytes.
    uint32_t bytes;
};

TEST(Slots, EverySlotRemovesItsArgumentsAndKeepsTheRegisters) {
    Client client;
    ASSERT_NE(client.object(), nullptr);
    TempFolder folder;
    {
        std::FILE* blocker = std::fopen(folder.Sub("blocker").c_str(), "wb");
        ASSERT_NE(blocker, nullptr);
        std::fclose(blocker);
    }
    // Initialize is made to fail here, so the slots after it run with no session and return their
    // refusals at once, which lets the stack be checked without a front.
    const std::string badFlowDir = folder.Sub("blocker") + "\\flow";
    char instrument[] = "rb2505";
    char* ids[] = {instrument};
    // Only prepares the probe; the slot is called by the second pair of parentheses. The generic
    // parameter takes a function pointer of any of the slot types.
    auto p = [](auto fn, uint32_t bytes) { return Probe(fn, bytes); };
    const SlotCase cases[] = {
        {0, [&](void* o) { p(SlotFn<ReservedThisFn>(o, 0), 0)(o); }, 0},
        {1, [&](void* o) { p(SlotFn<ReservedThisFn>(o, 1), 0)(o); }, 0},
        {2,
         [&](void* o) {
             EXPECT_EQ(p(SlotFn<InitializeFn>(o, 2), 24)(o, badFlowDir.c_str(), nullptr, OnEvent, 1, nullptr),
                       -1);
         },
         24},
        {3, [&](void* o) { EXPECT_EQ(p(SlotFn<AddressFn>(o, 3), 8)(o, nullptr), -1); }, 8},
        {5, [&](void* o) { EXPECT_EQ(p(SlotFn<LogoutFn>(o, 5), 4)(o), -1); }, 4},
        {6, [&](void* o) { EXPECT_EQ(p(SlotFn<SubscribeFn>(o, 6), 12)(o, ids, 1), -5); }, 12},
        {7, [&](void* o) { EXPECT_EQ(p(SlotFn<SubscribeFn>(o, 7), 12)(o, ids, 1), -1); }, 12},
        {8, [&](void* o) { EXPECT_EQ(p(SlotFn<SubscribeFn>(o, 8), 12)(o, ids, 1), -1); }, 12},
        {9, [&](void* o) { EXPECT_EQ(p(SlotFn<SubscribeFn>(o, 9), 12)(o, ids, 1), -1); }, 12},
        {10, [&](void* o) { p(SlotFn<SetFrontFn>(o, 10), 8)(o, ""); }, 8},
        {11, [&](void* o) { EXPECT_EQ(p(SlotFn<TextFn>(o, 11), 4)(o), nullptr); }, 4},
        {12, [&](void* o) { EXPECT_STREQ(p(SlotFn<TextFn>(o, 12), 4)(o), "未知"); }, 4},
        {13, [&](void* o) { EXPECT_STREQ(p(SlotFn<TextFn>(o, 13), 4)(o), "V2025.05.1288"); }, 4},
        {14, [&](void* o) { p(SlotFn<ReleaseFn>(o, 14), 8)(o, nullptr); }, 8},
        {15, [&](void* o) { p(SlotFn<ReleaseFn>(o, 15), 8)(o, nullptr); }, 8},
        {16, [&](void* o) { p(SlotFn<Reserved16Fn>(o, 16), 4)(o); }, 4},
        {17, [&](void* o) { EXPECT_EQ(p(SlotFn<SetStorageModesFn>(o, 17), 12)(o, 5, -1), 1); }, 12},
        {18, [&](void* o) { p(SlotFn<SetFlushIntervalFn>(o, 18), 8)(o, -3); }, 8},
        {19,
         [&](void* o) {
             // A null result pointer must give a count of 0 and not be written through. The object
             // and four further arguments make up the 20 bytes.
             EXPECT_EQ(p(SlotFn<ReadTickDataFn>(o, 19), 20)(o, "rb2505", "20250106", 10, nullptr), 0);
         },
         20},
        {20,
         [&](void* o) {
             EXPECT_EQ(p(SlotFn<ReadKlineFileFn>(o, 20), 24)(o, "rb2505", nullptr, "min1", 10, nullptr), 0);
         },
         24},
        {21,
         [&](void* o) {
             EXPECT_EQ(p(SlotFn<GetTickToKlinesFn>(o, 21), 24)(o, "rb2505", "20250106", "min1", nullptr, 1),
                       0);
         },
         24},
        {22,
         [&](void* o) {
             EXPECT_EQ(p(SlotFn<DataTicksToKlinesFn>(o, 22), 20)(o, "min1", nullptr, 0, nullptr), 0);
         },
         20},
        {23, [&](void* o) { EXPECT_EQ(p(SlotFn<GetTdxKlinesFn>(o, 23), 16)(o, "none.day", nullptr, 0), 0); },
         16},
        {24,
         [&](void* o) {
             EXPECT_EQ(p(SlotFn<ConvertKlinePeriodFn>(o, 24), 20)(o, nullptr, 0, 300, nullptr), 0);
         },
         20},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        c.call(client.object());
        // Each case makes exactly one probed call, so the last result still belongs to it even
        // though its return value has been compared in between.
        ExpectStackKept(c.bytes, "slot " + std::to_string(c.slot));
    }
    // The cases for slots 17 and 18 passed odd values, 5 and -1 for the modes and -3 for the
    // interval; these calls put zeros back.
    client.SetStorageModes(0, 0);
    client.SetCacheFlushInterval(0);
}

TEST(Slots, DeleteMdClassIgnoresNull) {
    auto del = Bind<DeleteMdClassFn>(Loaded().tessaly, "_DeleteMdClass@4");
    ASSERT_NE(del, nullptr);
    Probe(del, 4)(nullptr);
    ExpectStackKept(4, "DeleteMdClass(NULL)");
}

// ---- Records by offset: ticks in, K-lines out ----

struct TickRow {
    int64_t t;
    double lp;
    uint64_t tv;
    double tt;
    uint64_t oi;
};

// Client-built 102-byte ticks turn into 64-byte K-lines: both layouts as client programs read them.
TEST(Records, ClientTicksBecomeKlinesReadByOffset) {
    Client client;
    // With 5-second bars, times 100, 101 and 103 share the span from 100 up to 105, and 117 falls
    // into the span from 115 up to 120. No tick lies between 105 and 115, which shows that empty
    // spans yield no row.
    const TickRow rows[] = {
        {100, 3500.0, 200, 100.0, 300},
        {101, 3504.0, 210, 150.0, 305},
        {103, 3498.0, 230, 250.0, 302},
        {117, 3510.0, 240, 300.0, 302},
    };
    // The buffer starts as zeros, so every field that the loop does not write is a defined 0 in
    // the input.
    std::vector<char> ticks(kTickDataSize * 4, 0);
    for (size_t i = 0; i < 4; ++i) {
        char* tick = ticks.data() + i * kTickDataSize;
        WriteAt<int64_t>(tick, 0, rows[i].t);
        WriteAt<uint16_t>(tick, 8, 250);
        WriteAt<double>(tick, 10, rows[i].lp);
        WriteAt<uint64_t>(tick, 54, rows[i].oi);
        WriteAt<uint64_t>(tick, 62, rows[i].tv);
        WriteAt<double>(tick, 70, rows[i].tt);
    }
    // Starts as a dummy that is not null, so the test does not depend on the caller clearing the
    // result pointer beforehand.
    void* klines = reinterpret_cast<void*>(1);
    int32_t count = Probe(SlotFn<DataTicksToKlinesFn>(client.object(), 22), 20)(client.object(), "sec5",
                                                                                ticks.data(), 4, &klines);
    ExpectStackKept(20, "DataTicksToKlines");
    ASSERT_EQ(count, 2);
    ASSERT_NE(klines, nullptr);
    // The block must hold exactly the two rows, 128 bytes, with nothing spare.
    EXPECT_EQ(_msize(klines), 2 * kKlineDataSize);
    // Holds expected values only and is never laid over the library's memory, so its own padding
    // does not matter; each field is read from the row by its offset.
    struct KlineRow {
        uint64_t t;
        double o, h, l, c;
        uint64_t v;
        double to;
        int32_t pc, tc;
    };
    // A bar is stamped with the end of its span, 105 and 120. Volume and turnover are last minus
    // first within the bar: 230 - 200 = 30 and 250 - 100 = 150. The single tick of the second bar
    // therefore gives 0 for both, although the counter rose by 10 since the bar before.
    const KlineRow expected[] = {
        {105, 3500.0, 3504.0, 3498.0, 3498.0, 30, 150.0, 2, 2},
        {120, 3510.0, 3510.0, 3510.0, 3510.0, 0, 0.0, 0, 0},
    };
    for (size_t i = 0; i < 2; ++i) {
        const char* k = static_cast<const char*>(klines) + i * kKlineDataSize;
        SCOPED_TRACE("K-line " + std::to_string(i));
        EXPECT_EQ(ReadAt<uint64_t>(k, 0), expected[i].t);
        EXPECT_EQ(ReadAt<double>(k, 8), expected[i].o);
        EXPECT_EQ(ReadAt<double>(k, 16), expected[i].h);
        EXPECT_EQ(ReadAt<double>(k, 24), expected[i].l);
        EXPECT_EQ(ReadAt<double>(k, 32), expected[i].c);
        EXPECT_EQ(ReadAt<uint64_t>(k, 40), expected[i].v);
        EXPECT_EQ(ReadAt<double>(k, 48), expected[i].to);
        EXPECT_EQ(ReadAt<int32_t>(k, 56), expected[i].pc);
        EXPECT_EQ(ReadAt<int32_t>(k, 60), expected[i].tc);
    }
    client.ReleaseArray(klines);
}

// ---- A full session against the simulated front ----

CThostFtdcDepthMarketDataField MakeDepth() {
    CThostFtdcDepthMarketDataField d;
    // Clears the padding as well as the fields. Form 2 is checked with memcmp over the whole
    // structure, where stray padding bytes could cause a false difference.
    std::memset(&d, 0, sizeof d);
    std::strcpy(d.TradingDay, "20250106");
    std::strcpy(d.ExchangeID, "SHFE");
    std::strcpy(d.InstrumentID, "rb2505");
    std::strcpy(d.ExchangeInstID, "rb2505");
    std::strcpy(d.ActionDay, "20250106");
    std::strcpy(d.UpdateTime, "09:00:01");
    d.UpdateMillisec = 500;
    d.LastPrice = 3512.0;
    d.AveragePrice = 3511.5;
    d.OpenPrice = 3500.0;
    d.HighestPrice = 3520.0;
    d.LowestPrice = 3495.0;
    d.PreClosePrice = 3490.0;
    d.PreSettlementPrice = 3491.0;
    d.Volume = 1200;
    d.Turnover = 42144000.0;
    // The fraction tells the forms apart: the binary record must cut it to 12345, while the
    // tab-separated text must show 12345.9000.
    d.OpenInterest = 12345.9;
    d.PreOpenInterest = 12000.0;
    d.UpperLimitPrice = 3700.0;
    d.LowerLimitPrice = 3300.0;
    d.BidPrice1 = 3511.0;
    d.BidVolume1 = 11;
    d.AskPrice1 = 3513.0;
    d.AskVolume1 = 7;
    d.BidPrice5 = 3507.0;
    d.BidVolume5 = 15;
    d.AskPrice5 = 3517.0;
    d.AskVolume5 = 25;
    return d;
}

// A text with n tabs gives n + 1 fields. Neighbouring tabs give an empty field and an empty text
// gives one, so positions stay fixed even when a value is missing.
std::vector<std::string> SplitTabs(const std::string& text) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == '\t')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// Checks the payload of one depth update in the given form.
void ExpectDepthPayload(int32_t format, const Event& e, const CThostFtdcDepthMarketDataField& pushed) {
    EXPECT_EQ(e.flag, 1);
    EXPECT_EQ(e.text, "rb2505");
    // Can be null for an empty record, so forms 1 and 2 assert the size before reading through it.
    const void* r = e.record.data();
    const std::string payload(e.record.begin(), e.record.end());
    switch (format) {
        case 1:
            EXPECT_EQ(e.allocation, kMarketDataRecordSize) << "MarketDataRecord heap copy";
            ASSERT_EQ(e.record.size(), kMarketDataRecordSize);
            EXPECT_STREQ(static_cast<const char*>(r), "rb2505");
            EXPECT_STREQ(static_cast<const char*>(r) + 162, "SHFE");
            EXPECT_STREQ(static_cast<const char*>(r) + 171, "20250106");
            EXPECT_STREQ(static_cast<const char*>(r) + 189, "09:00:01");
            EXPECT_EQ(ReadAt<int32_t>(r, 198), 500);
            EXPECT_EQ(ReadAt<double>(r, 202), 3512.0);
            EXPECT_EQ(ReadAt<int32_t>(r, 258), 1200);
            EXPECT_EQ(ReadAt<double>(r, 262), 42144000.0);
            // Open interest is a double in the vendor's record but an integer here: 12345.9
            // arrives as 12345, cut and not rounded.
            EXPECT_EQ(ReadAt<int64_t>(r, 270), 12345);
            EXPECT_EQ(ReadAt<double>(r, 350), 3511.0);
            EXPECT_EQ(ReadAt<int32_t>(r, 370), 7);
            EXPECT_EQ(ReadAt<double>(r, 446), 3507.0);
            EXPECT_EQ(ReadAt<int32_t>(r, 466), 25);
            break;
        case 2:
            ASSERT_EQ(e.record.size(), sizeof pushed);
            EXPECT_EQ(std::memcmp(r, &pushed, sizeof pushed), 0) << "the vendor record itself";
            break;
        case 3: {
            std::vector<std::string> fields = SplitTabs(payload);
            // The fields are then read by index, so the count is asserted first; 28 fields mean 27
            // tabs.
            ASSERT_EQ(fields.size(), 28u) << payload;
            EXPECT_EQ(fields[1], "20250106");
            EXPECT_EQ(fields[3], "3512.0000");
            EXPECT_EQ(fields[16], "12345.9000");
            EXPECT_EQ(fields[24], "rb2505");
            break;
        }
        case 4:
            // rfind with position 0 can match only at the very start, so this tests how the text
            // begins without searching the rest of it.
            EXPECT_EQ(payload.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << payload;
            EXPECT_NE(payload.find("<BasicInfo InstrumentID=\"rb2505\""), std::string::npos) << payload;
            // The same price is written differently in each text form: 3512.0000 with tabs, 3512
            // in XML and 3512.0 in JSON.
            EXPECT_NE(payload.find("LastPrice=\"3512\""), std::string::npos) << payload;
            break;
        case 5:
            EXPECT_EQ(payload.rfind("{\n    \"ActionDay\": \"20250106\",", 0), 0u) << payload;
            EXPECT_NE(payload.find("\"InstrumentID\": \"rb2505\""), std::string::npos) << payload;
            EXPECT_NE(payload.find("\"LastPrice\": 3512.0"), std::string::npos) << payload;
            break;
        default:
            FAIL() << "format " << format;
    }
}

// The library calls no operation of the vendor's table that it has no use for (Join, RegisterNameServer,
// RegisterFensUserInfo, ReqQryMulticastInstrument).
void ExpectOnlyTheOperationsTheLibraryUses() {
    const SimFront& front = Front();
    for (int i = 0; i < front.requestCount(); ++i) {
        SimRequest request;
        ASSERT_EQ(front.getRequest(i, &request), 1);
        // Relies on the numbering of the request kinds: those the library may send are all below
        // SIM_REQ_JOIN, so a new permitted kind would have to be numbered below it too.
        EXPECT_LT(request.kind, SIM_REQ_JOIN) << "request " << i << " is of kind " << request.kind;
    }
}

void ReleaseHeapCopies(Client& client) {
    std::vector<void*> copies;
    {
        std::lock_guard<std::mutex> lock(g_heapCopiesMutex);
        // The swap empties the shared list under the lock, and the releases follow outside it. The
        // library is thus not called while holding the mutex that OnEvent needs, and a second call
        // finds nothing to release twice.
        copies.swap(g_heapCopies);
    }
    for (void* copy : copies) client.ReleaseRecord(copy);
}

// Connects and checks the one login answer: a success for the given broker and user.
void ConnectAndExpectLogin(Client& client, const char* broker, const char* user) {
    EXPECT_EQ(client.Connect("tcp://127.0.0.1:41213"), 0);
    // A failed ASSERT leaves only this helper, not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop there as well.
    ASSERT_TRUE(g_events.WaitFor(kRspUserLogin));
    std::vector<Event> logins = g_events.OfCode(kRspUserLogin);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].value1, 1);
    ASSERT_EQ(logins[0].record.size(), sizeof(CThostFtdcRspUserLoginField));
    // The record begins with two 9-byte texts, so the broker starts at byte 18; it takes 11 bytes,
    // which puts the user at byte 29.
    EXPECT_STREQ(logins[0].record.data() + 18, broker);
    EXPECT_STREQ(logins[0].record.data() + 29, user);
}

// Subscribes to one instrument and waits for its answer.
void SubscribeAndExpectAnswer(Client& client, const std::string& instrument) {
    EXPECT_EQ(client.Subscribe(6, {instrument}), 0);
    ASSERT_TRUE(g_events.WaitFor(kRspSubMarketData));
    EXPECT_EQ(g_events.OfCode(kRspSubMarketData)[0].text, instrument);
}

TEST(Flow, FullSessionInEveryPayloadForm) {
    const SimFront& front = Front();
    ASSERT_TRUE(front.reset && front.pushDepth && front.setTradingDay && front.setLoginAnswer &&
                front.requestCount && front.getRequest)
        << "the simulated front's controls bind by name";
    for (int32_t format = 1; format <= 5; ++format) {
        SCOPED_TRACE("payload form " + std::to_string(format));
        // The front, the event log and the payload format are set up before the object connects,
        // so whatever is recorded afterwards belongs to this pass.
        front.reset();
        front.setTradingDay("20250106");
        front.setLoginAnswer("9999", "client01");
        g_events.Clear();
        g_payloadFormat = format;
        TempFolder folder;
        Client client;

        int32_t handle =
            client.Initialize(folder.Sub("flow").c_str(), folder.Sub("data").c_str(), OnEvent, format);
        // Only -8 to -1 are error codes. Any other value is a valid handle, even a negative one
        // such as -100, so a plain check for a negative result would be wrong.
        EXPECT_TRUE(handle < -8 || handle > -1) << handle;
        ASSERT_NO_FATAL_FAILURE(ConnectAndExpectLogin(client, "9999", "client01"));
        const char* tradingDay = client.Text(11);
        ASSERT_NE(tradingDay, nullptr);
        EXPECT_STREQ(tradingDay, "20250106");
        EXPECT_STRNE(client.Text(12), "未知");

        ASSERT_NO_FATAL_FAILURE(SubscribeAndExpectAnswer(client, "rb2505"));

        CThostFtdcDepthMarketDataField depth = MakeDepth();
        ASSERT_EQ(front.pushDepth(&depth), 1);
        // The events are read with no wait, so the test depends on the push returning only after
        // the callback has run.
        std::vector<Event> updates = g_events.OfCode(kRtnDepthMarketData);
        ASSERT_EQ(updates.size(), 1u);
        ExpectDepthPayload(format, updates[0], depth);
        // Must come before Delete, because the release goes through a slot of the live object. In
        // forms 2 to 5 the list is empty and this does nothing.
        ReleaseHeapCopies(client);

        EXPECT_EQ(client.Logout(), 0);
        ASSERT_TRUE(g_events.WaitFor(kRspUserLogout));
        EXPECT_EQ(g_events.OfCode(kRspUserLogout)[0].value1, 1);
        client.Delete();
        EXPECT_EQ(client.object(), nullptr);
        // Runs after the deletion so that requests made while the object was being deleted are
        // checked too.
        ExpectOnlyTheOperationsTheLibraryUses();
    }
}

// DeleteMdClass of a logged-in object logs out itself (request ID 0) and ends the connection of all objects.
TEST(Flow, DeleteMdClassLogsOutAndEndsTheConnection) {
    const SimFront& front = Front();
    front.reset();
    g_events.Clear();
    g_payloadFormat = 2;
    TempFolder folder;
    Client first;
    Client second;
    int32_t handle = first.Initialize(folder.Sub("flow").c_str(), "", OnEvent, 2);
    EXPECT_TRUE(handle < -8 || handle > -1) << handle;
    EXPECT_EQ(first.Connect(nullptr), 0);
    ASSERT_TRUE(g_events.WaitFor(kRspUserLogin));
    auto started = std::chrono::steady_clock::now();
    first.Delete();
    // The deletion must block for a while rather than return straight after its logout request. A
    // steady clock is used so that a change of the system time cannot alter the measured span.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    int logouts = 0;
    for (int i = 0; i < front.requestCount(); ++i) {
        SimRequest request;
        ASSERT_EQ(front.getRequest(i, &request), 1);
        if (request.kind == SIM_REQ_LOGOUT) {
            ++logouts;
            EXPECT_EQ(request.requestId, 0);
        }
    }
    EXPECT_EQ(logouts, 1);
    // Clears what the first object's session reported, so the single message expected below can
    // only come from the second object.
    g_events.Clear();
    // The second object never called Initialize itself. Its Connect gives the same refusal as on
    // an object used before any session, which shows that no connection is left behind.
    EXPECT_EQ(second.Connect(nullptr), -1);
    ASSERT_EQ(g_events.Messages().size(), 1u);
    EXPECT_EQ(g_events.Messages()[0], "错误：没有创建CTP行情接口实例！");
    ExpectOnlyTheOperationsTheLibraryUses();
}

// A session of the recording tests: storage modes set, logged in and subscribed to rb2505.
void StartRecordingSession(Client& client, const TempFolder& folder, int32_t format, int32_t tickMode,
                           int32_t klineMode) {
    const SimFront& front = Front();
    front.reset();
    front.setTradingDay("20250106");
    g_events.Clear();
    g_payloadFormat = format;
    // The modes are set before Initialize, so they are in force before the first update can
    // arrive.
    EXPECT_EQ(client.SetStorageModes(tickMode, klineMode), 1);
    int32_t handle =
        client.Initialize(folder.Sub("flow").c_str(), folder.Sub("data").c_str(), OnEvent, format);
    EXPECT_TRUE(handle < -8 || handle > -1) << handle;
    EXPECT_EQ(client.Connect(nullptr), 0);
    ASSERT_TRUE(g_events.WaitFor(kRspUserLogin));
    EXPECT_EQ(client.Subscribe(6, {"rb2505"}), 0);
    ASSERT_TRUE(g_events.WaitFor(kRspSubMarketData));
}

// Three depth updates of rb2505 at the given times and last prices, cumulative volumes 1200, 1210, 1220.
void PushThreeDepths(const char* const (&times)[3], const double (&prices)[3]) {
    // The parameters are references to arrays of exactly 3, so a list of another length does not
    // compile and this loop cannot run past the end.
    for (int i = 0; i < 3; ++i) {
        CThostFtdcDepthMarketDataField depth = MakeDepth();
        std::strcpy(depth.UpdateTime, times[i]);
        depth.LastPrice = prices[i];
        depth.Volume = 1200 + 10 * i;
        ASSERT_EQ(Front().pushDepth(&depth), 1);
    }
}

// Reads the instrument's ticks of 20250106 back through slot 19 and compares them with the 102-byte copies
// that came through the callback.
void ExpectTicksReadBack(Client& client, const char* instrument, const std::vector<Event>& ticks) {
    void* read = nullptr;
    // The count argument is 0, which must act as no limit: every recorded tick is expected back.
    int32_t count = Probe(SlotFn<ReadTickDataFn>(client.object(), 19), 20)(client.object(), instrument,
                                                                           "20250106", 0, &read);
    ExpectStackKept(20, "ReadTickData");
    ASSERT_EQ(count, static_cast<int32_t>(ticks.size()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(_msize(read), ticks.size() * kTickDataSize);
    const char* array = static_cast<const char*>(read);
    for (size_t i = 0; i < ticks.size(); ++i) {
        SCOPED_TRACE("read tick " + std::to_string(i));
        ASSERT_EQ(ticks[i].record.size(), kTickDataSize);
        // Comparing all 102 bytes shows that the trip through the file loses nothing, including
        // fields that are not checked by offset anywhere in these tests.
        EXPECT_EQ(std::memcmp(array + i * kTickDataSize, ticks[i].record.data(), kTickDataSize), 0);
    }
    if (ticks.size() == 3) {
        // The times of the three ticks, apart by 1 and 3 seconds.
        EXPECT_EQ(ReadAt<int64_t>(array, kTickDataSize) - ReadAt<int64_t>(array, 0), 1);
        EXPECT_EQ(ReadAt<int64_t>(array, 2 * kTickDataSize) - ReadAt<int64_t>(array, 0), 3);
    }
    client.ReleaseArray(read);
}

// Ticks of a recorded session: 102-byte copies through the callback, a binary tick file read back as a
// 102-byte array, and its K-lines as a 64-byte array.
TEST(Flow, RecordedTicksComeBackByOffset) {
    // Declared before the client, so it is destroyed after it: the object is gone before its
    // folder is removed.
    TempFolder folder;
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartRecordingSession(client, folder, 2, 2, 0));

    const char* const times[] = {"09:00:01", "09:00:02", "09:00:04"};
    const double prices[] = {3512.0, 3515.0, 3509.0};
    ASSERT_NO_FATAL_FAILURE(PushThreeDepths(times, prices));
    std::vector<Event> ticks = g_events.OfCode(kTickData);
    ASSERT_EQ(ticks.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        EXPECT_EQ(ticks[i].text, "rb2505");
        EXPECT_EQ(ticks[i].allocation, kTickDataSize) << "TickData heap copy";
        ASSERT_EQ(ticks[i].record.size(), kTickDataSize);
        EXPECT_EQ(ReadAt<uint16_t>(ticks[i].record.data(), 8), 500);
        EXPECT_EQ(ReadAt<double>(ticks[i].record.data(), 10), prices[i]);
        // The tick carries the cumulative volume as pushed, 1200, 1210 and 1220, not the increase
        // since the previous tick.
        EXPECT_EQ(ReadAt<uint64_t>(ticks[i].record.data(), 62), static_cast<uint64_t>(1200 + 10 * i));
    }
    ReleaseHeapCopies(client);
    // The logout answer writes the cached ticks out.
    EXPECT_EQ(client.Logout(), 0);
    ASSERT_TRUE(g_events.WaitFor(kRspUserLogout));
    // The logout event shows only that the callback ran; the library may still be working on the
    // answer after it. Waiting for the front to be idle lets that finish before the tick file is
    // read.
    ASSERT_EQ(Front().waitIdle(5000), 1);

    ASSERT_NO_FATAL_FAILURE(ExpectTicksReadBack(client, "rb2505", ticks));

    void* klines = nullptr;
    int32_t count = Probe(SlotFn<GetTickToKlinesFn>(client.object(), 21), 24)(client.object(), "rb2505",
                                                                              "20250106", "min1", &klines, 0);
    ExpectStackKept(24, "GetTickToKlines");
    // All three ticks, from 09:00:01 to 09:00:04, lie within one minute, so a single bar is due:
    // it opens at 3512, reaches 3515 and has 3509 as both low and close.
    ASSERT_EQ(count, 1);
    ASSERT_NE(klines, nullptr);
    EXPECT_EQ(_msize(klines), kKlineDataSize);
    EXPECT_EQ(ReadAt<double>(klines, 8), 3512.0);
    EXPECT_EQ(ReadAt<double>(klines, 16), 3515.0);
    EXPECT_EQ(ReadAt<double>(klines, 24), 3509.0);
    EXPECT_EQ(ReadAt<double>(klines, 32), 3509.0);
    EXPECT_EQ(ReadAt<int32_t>(klines, 60), 2);
    client.ReleaseArray(klines);
    client.SetStorageModes(0, 0);
    client.Delete();
    ExpectOnlyTheOperationsTheLibraryUses();
}

// Finished live bars reach the client as 64-byte KlineData copies.
TEST(Flow, FinishedBarsArriveAsKlineCopies) {
    TempFolder folder;
    Client client;
    // Form 3 delivers updates as text, so the only heap blocks handed over in this session are the
    // finished bars.
    ASSERT_NO_FATAL_FAILURE(StartRecordingSession(client, folder, 3, 0, 1));

    // The first two times lie in the 5-second span from 09:00:00 and the third in the next one. A
    // live bar is delivered only when a later tick opens a new span, so the third tick is needed
    // to get the first bar out, and its own bar is still open.
    const char* const times[] = {"09:00:01", "09:00:03", "09:00:06"};
    const double prices[] = {3512.0, 3516.0, 3511.0};
    ASSERT_NO_FATAL_FAILURE(PushThreeDepths(times, prices));
    std::vector<Event> bars = g_events.OfCode(74414);
    ASSERT_EQ(bars.size(), 1u) << "the tick of 09:00:06 closes the bar of 09:00:00";
    const Event& bar = bars[0];
    EXPECT_EQ(bar.text, "rb2505");
    EXPECT_EQ(bar.allocation, kKlineDataSize) << "KlineData heap copy";
    ASSERT_EQ(bar.record.size(), kKlineDataSize);
    const char* k = bar.record.data();
    // Holds for the start as well as the end of a 5-second span, so this checks the alignment and
    // leaves open which of the two is stamped.
    EXPECT_EQ(ReadAt<uint64_t>(k, 0) % 5, 0u);
    EXPECT_EQ(ReadAt<double>(k, 8), 3512.0);
    EXPECT_EQ(ReadAt<double>(k, 16), 3516.0);
    // The low is 3512 and not the 3511 of the third tick, which shows that the closing tick is not
    // counted in the bar it closes. The volume below agrees: 1210 - 1200 = 10.
    EXPECT_EQ(ReadAt<double>(k, 24), 3512.0);
    EXPECT_EQ(ReadAt<double>(k, 32), 3516.0);
    EXPECT_EQ(ReadAt<uint64_t>(k, 40), 10u);
    ReleaseHeapCopies(client);
    EXPECT_EQ(client.Logout(), 0);
    ASSERT_TRUE(g_events.WaitFor(kRspUserLogout));
    client.SetStorageModes(0, 0);
    client.Delete();
    ExpectOnlyTheOperationsTheLibraryUses();
}

// ---- A vendor written in C (c_vendor/), run from a folder where its DLL stands in for the vendor's ----

// The values the C vendor sends in depth record k of an instrument.
struct CVendorDepth {
    const char* updateTime;
    int32_t millisec;
    double lastPrice;
    int32_t volume;
    double turnover;
    double openInterest;
};
// Has to match what the C vendor's DLL sends, record by record. The volume rises by 7 and the open
// interest by 1 each time, so a record that is skipped or repeated is noticed.
const CVendorDepth kCVendorDepths[] = {
    {"10:15:01", 0, 4100.5, 500, 2050250.0, 8888.0},
    {"10:15:02", 250, 4101.5, 507, 4100500.0, 8889.0},
    {"10:15:04", 500, 4102.5, 514, 6150750.0, 8890.0},
};

// A whole session of the library against a vendor DLL written in C with hand-made __thiscall tables: the
// binary contract holds without GCC's C++ ABI on the vendor's side. The C vendor ends the process if any
// call arrives wrongly or an operation the library has no use for is called.
TEST(CVendor, SessionThroughAVendorWrittenInC) {
    ASSERT_NE(Loaded().tessaly, nullptr) << "LoadLibraryA(Tessaly_ctp.dll): " << ::GetLastError();
    ASSERT_NE(Loaded().vendor, nullptr);
    // The presence of a simulated-front export tells which vendor DLL was loaded. Front() is not
    // used in this test, since its pointers would all be null beside the C vendor.
    if (::GetProcAddress(Loaded().vendor, "simfront_reset") != nullptr) {
        GTEST_SKIP() << "runs beside the C vendor's DLL only";
    }
    g_events.Clear();
    g_payloadFormat = 1;
    TempFolder folder;
    const std::string flow = folder.Sub("flow"), data = folder.Sub("data");
    {
        // The inner scope ends both objects before the folder declared outside it is removed.
        Client client;
        EXPECT_EQ(client.SetStorageModes(2, 0), 1);
        int32_t handle = client.Initialize(flow.c_str(), data.c_str(), OnEvent, 1);
        EXPECT_TRUE(handle < -8 || handle > -1) << handle;
        EXPECT_STREQ(client.Text(12), "CVendor_1.0");
        ASSERT_NO_FATAL_FAILURE(ConnectAndExpectLogin(client, "8080", "cvendor"));
        EXPECT_STREQ(g_events.OfCode(kRspUserLogin)[0].record.data(), "20250106");
        EXPECT_STREQ(client.Text(11), "20250106");

        ASSERT_NO_FATAL_FAILURE(SubscribeAndExpectAnswer(client, "cu2503"));
        // This vendor sends its records by itself after the subscription, so the test has to wait.
        // It waits for the third tick and then expects three updates as well, which holds only if
        // the update of a record is reported before its tick.
        ASSERT_TRUE(g_events.WaitFor(kTickData, 3));
        std::vector<Event> updates = g_events.OfCode(kRtnDepthMarketData);
        std::vector<Event> ticks = g_events.OfCode(kTickData);
        ASSERT_EQ(updates.size(), 3u);
        ASSERT_EQ(ticks.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE("depth record " + std::to_string(k));
            const CVendorDepth& d = kCVendorDepths[k];
            const Event& u = updates[k];
            EXPECT_EQ(u.text, "cu2503");
            ASSERT_EQ(u.record.size(), kMarketDataRecordSize);
            const char* r = u.record.data();
            EXPECT_STREQ(r, "cu2503");
            EXPECT_STREQ(r + 162, "SHFE");
            EXPECT_STREQ(r + 171, "20250106");
            EXPECT_STREQ(r + 189, d.updateTime);
            EXPECT_EQ(ReadAt<int32_t>(r, 198), d.millisec);
            EXPECT_EQ(ReadAt<double>(r, 202), d.lastPrice);
            EXPECT_EQ(ReadAt<int32_t>(r, 258), d.volume);
            EXPECT_EQ(ReadAt<double>(r, 262), d.turnover);
            // The conversion mirrors the record, which stores open interest as an integer.
            EXPECT_EQ(ReadAt<int64_t>(r, 270), static_cast<int64_t>(d.openInterest));
            EXPECT_EQ(ReadAt<double>(r, 350), d.lastPrice - 1);                // bid price 1
            EXPECT_EQ(ReadAt<int32_t>(r, 370), static_cast<int32_t>(20 + k));  // ask volume 1
            EXPECT_EQ(ReadAt<double>(r, 446), d.lastPrice - 5);                // bid price 5
            EXPECT_EQ(ReadAt<int32_t>(r, 466), static_cast<int32_t>(24 + k));  // ask volume 5

            const Event& t = ticks[k];
            EXPECT_EQ(t.text, "cu2503");
            ASSERT_EQ(t.record.size(), kTickDataSize);
            EXPECT_EQ(ReadAt<uint16_t>(t.record.data(), 8), d.millisec);
            EXPECT_EQ(ReadAt<double>(t.record.data(), 10), d.lastPrice);
            EXPECT_EQ(ReadAt<uint64_t>(t.record.data(), 62), static_cast<uint64_t>(d.volume));
        }
        ReleaseHeapCopies(client);

        EXPECT_EQ(client.Logout(), 0);
        ASSERT_TRUE(g_events.WaitFor(kRspUserLogout));
        EXPECT_EQ(g_events.OfCode(kRspUserLogout)[0].value1, 1);
        // Releases the C vendor's object, whose thread has then ended: every event has run.
        client.Delete();

        // Taken again after the deletion, so it holds every tick of the session; the log has not
        // been cleared since the start.
        std::vector<Event> recorded = g_events.OfCode(kTickData);
        // A new object that never called Initialize reads the files back, so the data folder has
        // to remain known after the object that set it is gone.
        Client reader;
        ASSERT_NO_FATAL_FAILURE(ExpectTicksReadBack(reader, "cu2503", recorded));
        // The modes are put back through this object because the one that set them has been
        // deleted.
        reader.SetStorageModes(0, 0);
    }
}

}  // namespace
