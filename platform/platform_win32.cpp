/*
 * Carries out the same operating-system calls through the ANSI Win32 functions, so path bytes are
 * read in the system code page, and passes GetLastError codes on unchanged. FsPath is the
 * exception: it widens the text itself before the standard library sees it. An installed handler
 * replaces the real message box.
 */
#include "platform.h"
#include "paths.h"

#if defined(_WIN32)

#include <windows.h>

namespace platform {

namespace {
MessageBoxHandler g_messageBoxHandler = nullptr;
}

bool IsLeadByte(char c) {
    return ::IsDBCSLeadByte(static_cast<BYTE>(c)) != 0;
}

bool CreateDirectoryLevel(const char* path, uint32_t* error) {
    if (::CreateDirectoryA(path, nullptr)) return true;
    if (error != nullptr) *error = ::GetLastError();
    return false;
}

bool DeleteFileAt(const char* path) {
    return ::DeleteFileA(path) != 0;
}

void SleepMilliseconds(unsigned milliseconds) {
    ::Sleep(milliseconds);
}

void DebugOutput(const char* text) {
    if (text != nullptr) ::OutputDebugStringA(text);
}

bool ForceFileToDisk(const char* path, bool* openFailed, uint32_t* error) {
    // Sharing reads only makes this open fail while another handle has the file open for writing,
    // so a writer must close its own first. OPEN_EXISTING never creates a missing file.
    HANDLE file = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (openFailed != nullptr) *openFailed = true;
        if (error != nullptr) *error = ::GetLastError();
        return false;
    }
    if (!::FlushFileBuffers(file)) {
        // Read before CloseHandle, which may replace the thread's last error.
        DWORD code = ::GetLastError();
        ::CloseHandle(file);
        if (openFailed != nullptr) *openFailed = false;
        if (error != nullptr) *error = code;
        return false;
    }
    ::CloseHandle(file);
    return true;
}

void PinModule(void* module) {
    // FROM_ADDRESS makes the call take the handle as an address inside the module, not as a name.
    HMODULE pinned = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         static_cast<LPCWSTR>(module), &pinned);
}

int ShowMessageBox(const char* text, const char* caption, unsigned style) {
    // Tests set a handler so no real box blocks an unattended run.
    if (g_messageBoxHandler != nullptr) return g_messageBoxHandler(text, caption, style);
    return ::MessageBoxA(nullptr, text, caption, style);
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    g_messageBoxHandler = handler;
}

std::filesystem::path FsPath(const std::string& text) {
    if (text.empty()) return std::filesystem::path();
    // The first call only measures. With an explicit byte count no terminator is included: a
    // two-byte GBK character followed by "a" is 3 bytes and gives length 2.
    int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return std::filesystem::path(wide);
}

}  // namespace platform

#endif  // _WIN32
