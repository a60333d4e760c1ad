#include "custom_md_spi.h"

// Placeholders until the XML and JSON payloads land; the handler falls back to PayloadRecord for them.
std::string CustomMdSpi::DepthDataToXml(const CThostFtdcDepthMarketDataField* depth) {
    (void)depth;
    return std::string();
}

std::string CustomMdSpi::DepthDataToJson(const CThostFtdcDepthMarketDataField* depth) {
    return depth == nullptr ? std::string("{}") : std::string();
}
