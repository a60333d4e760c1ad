// On 32-bit Windows the vendor's DLL, built by Microsoft's compiler, exports the two static functions of its
// API under Microsoft's decorated names. The library calls them under the names this compiler gives them;
// these thunks, linked into the library, forward those names to the decorated imports, whichever header
// (the stand-in's or the vendor SDK's) declared the functions, with or without dllimport. Both functions are
// __cdecl with the same arguments, so a jump through the import is the whole call.
#if defined(_WIN32) && !defined(_WIN64)

// clang-format off
#define TESSALY_FORWARD_TO_IMPORT(gnuName, msvcName)         \
    asm(".text\n"                                            \
        ".globl " gnuName "\n"                               \
        ".def " gnuName "; .scl 2; .type 32; .endef\n"       \
        gnuName ":\n"                                        \
        "    jmp *\"__imp_" msvcName "\"\n"                  \
        ".section .rdata,\"dr\"\n"                           \
        ".p2align 2\n"                                       \
        ".globl __imp_" gnuName "\n"                         \
        "__imp_" gnuName ":\n"                               \
        "    .long " gnuName "\n"                            \
        ".text\n")
// clang-format on

TESSALY_FORWARD_TO_IMPORT("__ZN15CThostFtdcMdApi15CreateFtdcMdApiEPKcbb",
                          "?CreateFtdcMdApi@CThostFtdcMdApi@@SAPAV1@PBD_N1@Z");
TESSALY_FORWARD_TO_IMPORT("__ZN15CThostFtdcMdApi13GetApiVersionEv",
                          "?GetApiVersion@CThostFtdcMdApi@@SAPBDXZ");

#endif
