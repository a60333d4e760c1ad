// Path conventions shared by the stores: the platform's separator and the test that keeps names coming from
// the vendor or the client (instrument IDs, trading days, TDX codes) inside the storage root.
#ifndef TESSALY_PATHS_H
#define TESSALY_PATHS_H

#include <cstddef>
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

// True for the first byte of a two-byte character of the system's ANSI code page (GBK on Chinese systems),
// whose second byte may be '\\' (0x5C) and is no separator then. Never outside Windows.
bool IsLeadByte(char c);

// The bytes of the character that starts at `text`: two for a lead byte followed by another byte, else one.
// Paths are walked by these characters, never by bytes.
inline size_t CharacterLength(const char* text) {
    return IsLeadByte(*text) && text[1] != '\0' ? 2 : 1;
}

// Where the last separator character of text[0, end) is; npos when it holds none.
inline size_t LastSeparator(const std::string& text, size_t end = std::string::npos) {
    if (end > text.size()) end = text.size();
    size_t last = std::string::npos;
    for (size_t at = 0; at < end; at += CharacterLength(text.c_str() + at)) {
        if (IsPathSeparator(text[at])) last = at;
    }
    return last;
}

// True when the last character of the path is a separator.
inline bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && LastSeparator(path) == path.size() - 1;
}

// Turns every separator of a directory text given by a client into the platform's own.
inline void NormalizeSeparators(char* text) {
    if (text == nullptr) return;
    for (char* p = text; *p != '\0'; p += CharacterLength(p)) {
        if (IsPathSeparator(*p)) *p = kPathSeparator;
    }
}

// False for a name that would leave its directory when used as one path component: empty, "." or "..",
// or holding a separator, a drive colon or a control character.
inline bool IsSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (size_t at = 0; at < name.size(); at += CharacterLength(name.c_str() + at)) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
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
