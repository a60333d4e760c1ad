// The vendor market-data API as the library sees it: the vendor SDK's own header when the build is
// configured with TESSALY_VENDOR_SDK, this project's stand-in otherwise. The library includes only this.
#ifndef CTP_MD_API_H
#define CTP_MD_API_H

#if defined(TESSALY_VENDOR_SDK)
#include "ThostFtdcMdApi.h"
#else
#include "standin_md_api.h"
#endif

#endif  // CTP_MD_API_H
