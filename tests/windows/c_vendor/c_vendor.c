/* A market-data vendor written without C++, standing where the vendor's DLL stands: its API object is a
 * struct whose first member points to a hand-made table of the vendor's 15 __thiscall operations, and it
 * calls the library's handler through the handler's own table with __thiscall function-pointer types.
 * Records are built and read by byte offset. Every operation checks that its object arrived in ECX and
 * that its stack arguments are what they should be; any wrong call ends the process with exit code 3, so
 * the test that drives it fails. Init answers with the connection, a login and a logout with their answers,
 * and each subscription with one answer per instrument followed by DEPTH_COUNT depth records per
 * instrument with the values of depth_value below. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THISCALL __attribute__((thiscall))

/* Record sizes and offsets of the vendor's records. */
#define RSP_INFO_SIZE 88
#define RSP_USER_LOGIN_SIZE 212
#define USER_LOGOUT_SIZE 27
#define SPECIFIC_INSTRUMENT_SIZE 112
#define DEPTH_SIZE 584
#define INSTRUMENT_ID_SIZE 81

/* The handler's table. */
enum {
    SPI_FRONT_CONNECTED = 0,
    SPI_RSP_USER_LOGIN = 3,
    SPI_RSP_USER_LOGOUT = 4,
    SPI_RSP_SUB_MARKET_DATA = 7,
    SPI_RTN_DEPTH_MARKET_DATA = 11
};
typedef void(THISCALL* SpiEventFn)(void* spi);
/* bool travels in a 4-byte stack slot of which only the low byte counts: the upper bytes are left as
 * Microsoft's compiler may leave them. */
typedef void(THISCALL* SpiAnswerFn)(void* spi, void* record, void* info, int requestId, unsigned isLast);
typedef void(THISCALL* SpiDepthFn)(void* spi, void* depth);
#define BOOL_SLOT(value) (0xCCCCCC00u | ((value) ? 1u : 0u))

#define DEPTH_COUNT 3
#define QUEUE_SIZE 256
#define MAGIC 0x43564150

enum { EV_CONNECTED, EV_LOGIN, EV_LOGOUT, EV_SUB_ANSWER, EV_DEPTH };

struct Event {
    int kind;
    int requestId;
    int isLast;
    int index; /* depth: which of the DEPTH_COUNT records */
    char instrument[INSTRUMENT_ID_SIZE];
    char broker[11];
    char user[16];
};

struct Api {
    void* const* table; /* first, as in a C++ object */
    unsigned magic;
    void* spi;
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    struct Event queue[QUEUE_SIZE];
    int head, count;
    int released;
    HANDLE thread;
    DWORD threadId;
};

static void fail(const char* what, int slot) {
    fprintf(stderr, "c_vendor: %s (slot %d)\n", what, slot);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
}

/* The objects handed out and not yet released: the only values ECX may hold in a call of a slot. */
static CRITICAL_SECTION g_liveLock;
static struct Api* g_live[16];

static void check_this(struct Api* self, int slot) {
    int found = 0, i;
    EnterCriticalSection(&g_liveLock);
    for (i = 0; i < 16; ++i) found |= g_live[i] != NULL && g_live[i] == self;
    LeaveCriticalSection(&g_liveLock);
    if (!found || self->magic != MAGIC) fail("the object did not arrive in ECX", slot);
}

static void check_text(const char* text, int slot) {
    if (text == NULL || memchr(text, '\0', INSTRUMENT_ID_SIZE) == NULL)
        fail("a text argument is wrong", slot);
}

/* Into a zero-filled record: at most size - 1 bytes, so the text stays terminated. */
static void put_text(char* record, size_t offset, size_t size, const char* text) {
    size_t n = strlen(text);
    memcpy(record + offset, text, n < size ? n : size - 1);
}
static void put_int(char* record, size_t offset, int value) {
    memcpy(record + offset, &value, sizeof value);
}
static void put_double(char* record, size_t offset, double value) {
    memcpy(record + offset, &value, sizeof value);
}

/* The known values of depth record k of an instrument. */
static double depth_value(int field, int k) {
    switch (field) {
        case 0:
            return 4100.5 + k; /* LastPrice */
        case 1:
            return 500 + 7 * k; /* Volume */
        case 2:
            return 2050250.0 * (k + 1); /* Turnover */
        case 3:
            return 8888.0 + k; /* OpenInterest */
        default:
            return 0;
    }
}
static const char* const kUpdateTimes[DEPTH_COUNT] = {"10:15:01", "10:15:02", "10:15:04"};

static void make_depth(char* d, const char* instrument, int k) {
    int level;
    double last = depth_value(0, k);
    memset(d, 0, DEPTH_SIZE);
    put_text(d, 0, 9, "20250106"); /* TradingDay */
    put_text(d, 40, 9, "SHFE");    /* ExchangeID */
    put_double(d, 80, last);       /* LastPrice */
    put_double(d, 88, 4090.0);     /* PreSettlementPrice */
    put_double(d, 96, 4091.0);     /* PreClosePrice */
    put_double(d, 104, 8800.0);    /* PreOpenInterest */
    put_double(d, 112, 4095.0);    /* OpenPrice */
    put_double(d, 120, 4110.0);    /* HighestPrice */
    put_double(d, 128, 4080.0);    /* LowestPrice */
    put_int(d, 136, (int)depth_value(1, k));
    put_double(d, 144, depth_value(2, k));
    put_double(d, 152, depth_value(3, k));
    put_double(d, 176, 4300.0); /* UpperLimitPrice */
    put_double(d, 184, 3900.0); /* LowerLimitPrice */
    put_text(d, 208, 9, kUpdateTimes[k]);
    put_int(d, 220, 250 * k); /* UpdateMillisec */
    for (level = 0; level < 5; ++level) {
        size_t at = 224 + 32 * (size_t)level;
        put_double(d, at, last - 1 - level); /* BidPrice */
        put_int(d, at + 8, 10 + level + k);  /* BidVolume */
        put_double(d, at + 16, last + 1 + level);
        put_int(d, at + 24, 20 + level + k);
    }
    put_double(d, 384, 4099.25);     /* AveragePrice */
    put_text(d, 392, 9, "20250106"); /* ActionDay */
    put_text(d, 401, INSTRUMENT_ID_SIZE, instrument);
    put_text(d, 482, INSTRUMENT_ID_SIZE, instrument);
}

static void queue_event(struct Api* self, const struct Event* event) {
    EnterCriticalSection(&self->lock);
    if (self->count == QUEUE_SIZE) fail("the event queue is full", -1);
    self->queue[(self->head + self->count) % QUEUE_SIZE] = *event;
    ++self->count;
    WakeAllConditionVariable(&self->changed);
    LeaveCriticalSection(&self->lock);
}

static void* spi_slot(void* spi, int slot) {
    return (*(void* const**)spi)[slot];
}

static void deliver(struct Api* self, const struct Event* e) {
    char info[RSP_INFO_SIZE];
    char record[DEPTH_SIZE];
    void* spi = self->spi;
    if (spi == NULL) return;
    memset(info, 0, sizeof info);
    memset(record, 0, sizeof record);
    switch (e->kind) {
        case EV_CONNECTED:
            ((SpiEventFn)spi_slot(spi, SPI_FRONT_CONNECTED))(spi);
            break;
        case EV_LOGIN:
            put_text(record, 0, 9, "20250106");  /* TradingDay */
            put_text(record, 9, 9, "10:15:00");  /* LoginTime */
            put_text(record, 18, 11, "8080");    /* BrokerID */
            put_text(record, 29, 16, "cvendor"); /* UserID */
            put_int(record, 88, 3);              /* FrontID */
            put_int(record, 92, 77);             /* SessionID */
            ((SpiAnswerFn)spi_slot(spi, SPI_RSP_USER_LOGIN))(spi, record, info, e->requestId, BOOL_SLOT(1));
            break;
        case EV_LOGOUT:
            put_text(record, 0, 11, e->broker);
            put_text(record, 11, 16, e->user);
            ((SpiAnswerFn)spi_slot(spi, SPI_RSP_USER_LOGOUT))(spi, record, info, e->requestId, BOOL_SLOT(1));
            break;
        case EV_SUB_ANSWER:
            put_text(record, 31, INSTRUMENT_ID_SIZE, e->instrument);
            ((SpiAnswerFn)spi_slot(spi, SPI_RSP_SUB_MARKET_DATA))(spi, record, info, e->requestId,
                                                                  BOOL_SLOT(e->isLast));
            break;
        case EV_DEPTH:
            make_depth(record, e->instrument, e->index);
            ((SpiDepthFn)spi_slot(spi, SPI_RTN_DEPTH_MARKET_DATA))(spi, record);
            break;
        default:
            break;
    }
}

static DWORD WINAPI vendor_thread(LPVOID parameter) {
    struct Api* self = (struct Api*)parameter;
    struct Event event;
    int released;
    EnterCriticalSection(&self->lock);
    for (;;) {
        while (!self->released && self->count == 0)
            SleepConditionVariableCS(&self->changed, &self->lock, INFINITE);
        if (self->released) break;
        event = self->queue[self->head];
        self->head = (self->head + 1) % QUEUE_SIZE;
        --self->count;
        LeaveCriticalSection(&self->lock);
        deliver(self, &event);
        EnterCriticalSection(&self->lock);
    }
    released = self->released;
    LeaveCriticalSection(&self->lock);
    /* Released from inside one of its own events: the thread frees the object on its way out. */
    if (released == 2) {
        DeleteCriticalSection(&self->lock);
        free(self);
    }
    return 0;
}

static void forget(struct Api* self) {
    int i;
    EnterCriticalSection(&g_liveLock);
    for (i = 0; i < 16; ++i)
        if (g_live[i] == self) g_live[i] = NULL;
    LeaveCriticalSection(&g_liveLock);
}

/* ---- The 15 operations, in the vendor's order ---- */

static void THISCALL api_release(struct Api* self) {
    int own;
    check_this(self, 0);
    forget(self);
    own = self->thread != NULL && GetCurrentThreadId() == self->threadId;
    EnterCriticalSection(&self->lock);
    self->released = own ? 2 : 1;
    WakeAllConditionVariable(&self->changed);
    LeaveCriticalSection(&self->lock);
    if (own) {
        CloseHandle(self->thread);
        return;
    }
    if (self->thread != NULL) {
        WaitForSingleObject(self->thread, INFINITE);
        CloseHandle(self->thread);
    }
    DeleteCriticalSection(&self->lock);
    free(self);
}

static void THISCALL api_init(struct Api* self) {
    struct Event event;
    check_this(self, 1);
    if (self->thread != NULL) return;
    memset(&event, 0, sizeof event);
    event.kind = EV_CONNECTED;
    queue_event(self, &event);
    self->thread = CreateThread(NULL, 0, vendor_thread, self, 0, &self->threadId);
    if (self->thread == NULL) fail("no vendor thread", 1);
}

static int THISCALL api_join(struct Api* self) {
    (void)self;
    fail("Join called", 2);
    return 0;
}

static const char* THISCALL api_get_trading_day(struct Api* self) {
    check_this(self, 3);
    return "20250106";
}

static void THISCALL api_register_front(struct Api* self, char* address) {
    check_this(self, 4);
    if (address == NULL || strncmp(address, "tcp://", 6) != 0) fail("RegisterFront got no front address", 4);
}

static void THISCALL api_register_name_server(struct Api* self, char* address) {
    (void)self, (void)address;
    fail("RegisterNameServer called", 5);
}

static void THISCALL api_register_fens_user_info(struct Api* self, void* info) {
    (void)self, (void)info;
    fail("RegisterFensUserInfo called", 6);
}

static void THISCALL api_register_spi(struct Api* self, void* spi) {
    check_this(self, 7);
    if (spi == NULL || *(void**)spi == NULL) fail("RegisterSpi got no handler", 7);
    self->spi = spi;
}

static int subscription(struct Api* self, char* ids[], int count, int slot, int answer) {
    int i, k;
    struct Event event;
    check_this(self, slot);
    if (ids == NULL || count < 1 || count > 16) fail("a subscription got a wrong instrument list", slot);
    for (i = 0; i < count; ++i) check_text(ids[i], slot);
    if (!answer) return 0;
    for (i = 0; i < count; ++i) {
        memset(&event, 0, sizeof event);
        event.kind = EV_SUB_ANSWER;
        event.isLast = i == count - 1;
        strcpy(event.instrument, ids[i]);
        queue_event(self, &event);
    }
    for (i = 0; i < count; ++i) {
        for (k = 0; k < DEPTH_COUNT; ++k) {
            memset(&event, 0, sizeof event);
            event.kind = EV_DEPTH;
            event.index = k;
            strcpy(event.instrument, ids[i]);
            queue_event(self, &event);
        }
    }
    return 0;
}

static int THISCALL api_subscribe_market_data(struct Api* self, char* ids[], int count) {
    return subscription(self, ids, count, 8, 1);
}
static int THISCALL api_unsubscribe_market_data(struct Api* self, char* ids[], int count) {
    return subscription(self, ids, count, 9, 0);
}
static int THISCALL api_subscribe_for_quote_rsp(struct Api* self, char* ids[], int count) {
    return subscription(self, ids, count, 10, 0);
}
static int THISCALL api_unsubscribe_for_quote_rsp(struct Api* self, char* ids[], int count) {
    return subscription(self, ids, count, 11, 0);
}

static int THISCALL api_req_user_login(struct Api* self, void* request, int requestId) {
    struct Event event;
    check_this(self, 12);
    if (request == NULL || requestId < 0 || requestId > 1000000) fail("ReqUserLogin got wrong arguments", 12);
    memset(&event, 0, sizeof event);
    event.kind = EV_LOGIN;
    event.requestId = requestId;
    queue_event(self, &event);
    return 0;
}

static int THISCALL api_req_user_logout(struct Api* self, void* request, int requestId) {
    struct Event event;
    const char* r = (const char*)request;
    check_this(self, 13);
    if (request == NULL || requestId < 0 || requestId > 1000000 || memchr(r, '\0', 11) == NULL ||
        memchr(r + 11, '\0', 16) == NULL)
        fail("ReqUserLogout got wrong arguments", 13);
    memset(&event, 0, sizeof event);
    event.kind = EV_LOGOUT;
    event.requestId = requestId;
    strcpy(event.broker, r);
    strcpy(event.user, r + 11);
    queue_event(self, &event);
    return 0;
}

static int THISCALL api_req_qry_multicast_instrument(struct Api* self, void* request, int requestId) {
    (void)self, (void)request, (void)requestId;
    fail("ReqQryMulticastInstrument called", 14);
    return 0;
}

static void* const g_table[15] = {
    (void*)api_release,
    (void*)api_init,
    (void*)api_join,
    (void*)api_get_trading_day,
    (void*)api_register_front,
    (void*)api_register_name_server,
    (void*)api_register_fens_user_info,
    (void*)api_register_spi,
    (void*)api_subscribe_market_data,
    (void*)api_unsubscribe_market_data,
    (void*)api_subscribe_for_quote_rsp,
    (void*)api_unsubscribe_for_quote_rsp,
    (void*)api_req_user_login,
    (void*)api_req_user_logout,
    (void*)api_req_qry_multicast_instrument,
};

/* ---- The two exports, both __cdecl ---- */

/* bool arguments arrive in 4-byte slots: only their low bytes count. */
__attribute__((cdecl)) void* c_vendor_create(const char* flowPath, unsigned udp, unsigned multicast) {
    struct Api* self;
    int i, placed = 0;
    if (flowPath == NULL || memchr(flowPath, '\0', 260) == NULL || (udp & 0xFF) != 0 ||
        (multicast & 0xFF) != 0)
        fail("CreateFtdcMdApi got wrong arguments", -1);
    self = (struct Api*)calloc(1, sizeof *self);
    if (self == NULL) return NULL;
    self->table = g_table;
    self->magic = MAGIC;
    InitializeCriticalSection(&self->lock);
    InitializeConditionVariable(&self->changed);
    EnterCriticalSection(&g_liveLock);
    for (i = 0; i < 16 && !placed; ++i) {
        if (g_live[i] == NULL) {
            g_live[i] = self;
            placed = 1;
        }
    }
    LeaveCriticalSection(&g_liveLock);
    if (!placed) fail("too many API objects", -1);
    return self;
}

__attribute__((cdecl)) const char* c_vendor_version(void) {
    return "CVendor_1.0";
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance, (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&g_liveLock);
    return TRUE;
}
