// The object behind the exported TessalyClass interface. The connection it drives is process-wide; the
// object only owns the stores its read and conversion operations use.
#ifndef TESSALY_CLASS_IMPL_H
#define TESSALY_CLASS_IMPL_H

#include "kline_manager.h"
#include "tessaly_ctp.h"
#include "tick_data_storage.h"

// Implements the exported slots on top of process-wide connection state, so two objects share one
// connection, callback and set of directories. Only the tick store and the K-line engine belong to
// the object, and the read and conversion operations go to them. Initialize has to succeed before
// Connect or Reconnect can work.
class TessalyClassImpl final : public TessalyClass {
  public:
    TessalyClassImpl() = default;
    // Not virtual, and protected in the base, so it takes no slot in the binary interface. An
    // object must therefore be deleted through a TessalyClassImpl pointer.
    ~TessalyClassImpl() = default;

    // The slot numbers come from the declaration order in TessalyClass, not from the order here.
    void TESSALY_THISCALL Reserved0() override;
    void TESSALY_THISCALL Reserved1() override;
    int TESSALY_STDCALL Initialize(const char* flowDir, const char* dataDir, ClientCallback callback,
                                   int payloadFormat, const char* unused) override;
    int TESSALY_STDCALL Connect(const char* frontAddress) override;
    int TESSALY_STDCALL Reconnect(const char* frontAddress) override;
    int TESSALY_STDCALL Logout() override;
    int TESSALY_STDCALL SubscribeMarketData(char** instrumentIds, int count) override;
    int TESSALY_STDCALL UnSubscribeMarketData(char** instrumentIds, int count) override;
    int TESSALY_STDCALL SubscribeForQuoteRsp(char** instrumentIds, int count) override;
    int TESSALY_STDCALL UnSubscribeForQuoteRsp(char** instrumentIds, int count) override;
    void TESSALY_STDCALL SetFrontAddress(const char* frontAddress) override;
    const char* TESSALY_STDCALL GetTradingDay() override;
    const char* TESSALY_STDCALL GetApiVersion() override;
    const char* TESSALY_STDCALL GetLibraryVersion() override;
    void TESSALY_STDCALL ReleaseRecord(void* record) override;
    void TESSALY_STDCALL ReleaseArray(void* array) override;
    void TESSALY_STDCALL Reserved16() override;
    int TESSALY_STDCALL SetStorageModes(int tickMode, int klineMode) override;
    void TESSALY_STDCALL SetCacheFlushInterval(int seconds) override;
    int TESSALY_STDCALL ReadTickData(const char* instrumentId, const char* tradingDay, int maxCount,
                                     TickData** out) override;
    int TESSALY_STDCALL ReadKlineFile(const char* instrumentId, const char* date, const char* period,
                                      int maxCount, KlineData** out) override;
    int TESSALY_STDCALL GetTickToKlines(const char* instrumentId, const char* tradingDay, const char* period,
                                        KlineData** out, int32_t write) override;
    int TESSALY_STDCALL DataTicksToKlines(const char* period, const TickData* ticks, int count,
                                          KlineData** out) override;
    int TESSALY_STDCALL GetTDXKlines(const char* fileName, KlineData** out, int storageMode) override;
    int TESSALY_STDCALL ConvertKlinePeriod(const KlineData* source, int count, int targetPeriod,
                                           KlineData** out) override;

    // Static like the two below, since they use no object state. True also when the whole path
    // already exists; false for a null or empty one.
    static bool CreateDirectoryTree(const char* path);
    // Briefly creates a file in the directory, which must exist by then.
    static bool IsDirectoryWritable(const char* directory);
    // Must not be called while an ApiHold is alive, because the client callback it runs may
    // release the API object.
    static void ReportMessage(const char* text);

    // Constructed and destroyed with the object, independently of the connection and its handler.
    TickDataStorage tickStorage;
    KlineManager klineManager;
};

// Deletes the handler if there is one; its destruction writes out its tick cache and open bars.
void DeleteHandler();

#endif  // TESSALY_CLASS_IMPL_H
