# The library built against the vendor's own market-data SDK instead of the stand-in: TESSALY_VENDOR_SDK
# names the SDK's folder, which holds the vendor's header ThostFtdcMdApi.h (with the record and type headers
# it includes) and the vendor's library: the import library thostmduserapi_se.lib beside
# thostmduserapi_se.dll for 32-bit Windows, thostmduserapi_se.so for Linux. Defines tessaly_vendor_api, what
# the library compiles and links against.
get_filename_component(TESSALY_VENDOR_SDK_DIR "${TESSALY_VENDOR_SDK}" ABSOLUTE)
if(NOT EXISTS ${TESSALY_VENDOR_SDK_DIR}/ThostFtdcMdApi.h)
  message(FATAL_ERROR "TESSALY_VENDOR_SDK: no ThostFtdcMdApi.h in ${TESSALY_VENDOR_SDK_DIR}")
endif()
if(WIN32)
  set(TESSALY_VENDOR_LIBRARY ${TESSALY_VENDOR_SDK_DIR}/thostmduserapi_se.lib)
else()
  set(TESSALY_VENDOR_LIBRARY ${TESSALY_VENDOR_SDK_DIR}/thostmduserapi_se.so)
endif()
if(NOT EXISTS ${TESSALY_VENDOR_LIBRARY})
  message(FATAL_ERROR "TESSALY_VENDOR_SDK: no ${TESSALY_VENDOR_LIBRARY}")
endif()
message(STATUS "Building against the vendor SDK in ${TESSALY_VENDOR_SDK_DIR}")

add_library(tessaly_vendor_api INTERFACE)
# vendor/ only for ctp_md_api.h, which then includes the SDK's header.
target_include_directories(tessaly_vendor_api INTERFACE ${PROJECT_SOURCE_DIR}/vendor)
target_include_directories(tessaly_vendor_api SYSTEM INTERFACE ${TESSALY_VENDOR_SDK_DIR})
target_compile_definitions(tessaly_vendor_api INTERFACE TESSALY_VENDOR_SDK)
if(WIN32)
  target_link_libraries(tessaly_vendor_api INTERFACE ${TESSALY_VENDOR_LIBRARY})
  # The vendor's DLL beside the library, as a client program needs it.
  if(EXISTS ${TESSALY_VENDOR_SDK_DIR}/thostmduserapi_se.dll)
    file(COPY ${TESSALY_VENDOR_SDK_DIR}/thostmduserapi_se.dll DESTINATION ${CMAKE_BINARY_DIR}/bin)
  endif()
else()
  # By file name, so the library needs thostmduserapi_se.so whatever the SDK's file records of itself.
  target_link_directories(tessaly_vendor_api INTERFACE ${TESSALY_VENDOR_SDK_DIR})
  target_link_libraries(tessaly_vendor_api INTERFACE -l:thostmduserapi_se.so)
endif()
