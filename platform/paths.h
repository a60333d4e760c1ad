// Path conventions shared by the stores: the platform's separator and the test that keeps names coming from
// the vendor or the client (instrument IDs, trading days, TDX codes) inside the storage root.
#ifndef TESSALY_PATHS_H
#define TESSALY_PATHS_H

#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

inline bool IsPathSeparator(char c) {
    return c == '/' || c == '\\';
}

// Turns every separator of a directory text given by a client into the platform's own.
inline void NormalizeSeparators(char* text) {
    if (text == nullptr) return;
    for (char* p = text; *p != '\0'; ++p) {
        if (IsPathSeparator(*p)) *p = kPathSeparator;
    }
}

// False for a name that would leave its directory when used as one path component: empty, "." or "..",
// or holding a separator, a drive colon or a control character.
inline bool IsSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A file-system path from an 8-bit text in the system's ANSI code page, the form in which the stores keep
// paths: on Windows the standard library would read the bytes in another code page.
std::filesystem::path FsPath(const std::string& text);

// True when the text names a regular file (or a link to one). A reader treats anything else, a directory
// above all, as a file it cannot open, on every platform.
inline bool IsRegularFile(const std::string& text) {
    std::error_code error;
    return std::filesystem::is_regular_file(FsPath(text), error);
}

}  // namespace platform

#endif  // TESSALY_PATHS_H
