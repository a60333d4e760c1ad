// What one depth update costs on the vendor thread: the payload in each form, the tick store and the live
// K-lines, each handled synchronously before the next update can arrive.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "custom_md_spi.h"
#include "process_state.h"

namespace {

void TESSALY_STDCALL DiscardingClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    (void)flag, (void)value1;
    // A client gives the copies back, as the protocol asks.
    if (code == MSG_TICK_DATA || code == MSG_KLINE_S5 || code == MSG_KLINE_M1 || code == MSG_KLINE_M5) {
        ::operator delete(reinterpret_cast<void*>(value2));
    }
    benchmark::DoNotOptimize(value2);
}

// Releases the MarketDataRecord copies of PayloadRecord.
void TESSALY_STDCALL RecordClient(int32_t code, int32_t flag, TessalyValue value1, TessalyValue value2) {
    if (code == MSG_RTN_DEPTH_MARKET_DATA) {
        ::operator delete(reinterpret_cast<void*>(value2));
        return;
    }
    DiscardingClient(code, flag, value1, value2);
}

CThostFtdcDepthMarketDataField Depth(int step) {
    CThostFtdcDepthMarketDataField depth;
    std::memset(&depth, 0, sizeof depth);
    std::strcpy(depth.InstrumentID, "rb2505");
    std::strcpy(depth.ExchangeID, "SHFE");
    std::strcpy(depth.TradingDay, "20250103");
    // Two updates a second from 09:00:00, so bars finish as they do in a session.
    const unsigned seconds = static_cast<unsigned>(step / 2) % 21600u;
    std::snprintf(depth.UpdateTime, sizeof depth.UpdateTime, "%02u:%02u:%02u", 9u + seconds / 3600u % 10u,
                  seconds / 60u % 60u, seconds % 60u);
    depth.UpdateMillisec = step % 2 * 500;
    depth.LastPrice = 3500 + step % 17;
    depth.Volume = 1000 + step;
    depth.Turnover = 35000000.0 + step * 35000.0;
    depth.OpenInterest = 200000 + step % 31;
    depth.BidPrice1 = depth.LastPrice - 1;
    depth.AskPrice1 = depth.LastPrice + 1;
    depth.BidVolume1 = 12;
    depth.AskVolume1 = 9;
    return depth;
}

void DepthUpdate(benchmark::State& state, int payloadFormat, int tickMode, int klineMode) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "tessaly_bench";
    std::filesystem::create_directories(root);
    std::snprintf(g_tickDir, sizeof g_tickDir, "%s", root.string().c_str());
    ClientCallback client = payloadFormat == PayloadRecord ? RecordClient : DiscardingClient;
    g_clientCallback.store(client);
    g_tickStorageMode.store(tickMode);
    g_klineStorageMode.store(klineMode);
    g_cacheFlushInterval.store(-1);  // the cache grows; files are written once, at the end
    {
        CustomMdSpi handler;
        handler.SetCallback(client, payloadFormat);
        int step = 0;
        for (auto _ : state) {
            CThostFtdcDepthMarketDataField depth = Depth(step++);
            handler.OnRtnDepthMarketData(&depth);
        }
        state.SetItemsProcessed(state.iterations());
        g_tickStorageMode.store(StorageOff);  // nothing left to write at destruction
        handler.tickStorage.tickCache.clear();
        handler.klineManager.barStates.clear();
    }
    std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK_CAPTURE(DepthUpdate, record_payload, PayloadRecord, StorageOff, StorageOff);
BENCHMARK_CAPTURE(DepthUpdate, vendor_record_payload, PayloadVendorRecord, StorageOff, StorageOff);
BENCHMARK_CAPTURE(DepthUpdate, text_payload, PayloadText, StorageOff, StorageOff);
BENCHMARK_CAPTURE(DepthUpdate, xml_payload, PayloadXML, StorageOff, StorageOff);
BENCHMARK_CAPTURE(DepthUpdate, json_payload, PayloadJSON, StorageOff, StorageOff);
BENCHMARK_CAPTURE(DepthUpdate, ticks_cached, PayloadVendorRecord, StorageBinary, StorageOff);
BENCHMARK_CAPTURE(DepthUpdate, live_klines, PayloadVendorRecord, StorageOff, StorageCallbackOnly);

BENCHMARK_MAIN();
