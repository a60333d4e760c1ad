#include "sim_front.h"

// Placeholder until the simulated front lands.
CThostFtdcMdApi* CThostFtdcMdApi::CreateFtdcMdApi(const char* pszFlowPath, const bool bIsUsingUdp,
                                                  const bool bIsMulticast) {
    (void)pszFlowPath, (void)bIsUsingUdp, (void)bIsMulticast;
    return nullptr;
}

const char* CThostFtdcMdApi::GetApiVersion() { return "stand-in"; }
