/*
 * Carries out the operating-system calls with POSIX functions and reports failures as errno
 * values, except that an existing name gets the Windows code callers compare with. Message boxes
 * go to the installed handler first, then to the terminal or standard error. The handler pointer
 * is the only state kept here, and it is atomic, so one thread may set it while another shows a
 * box.
 */
#include "platform.h"
#include "paths.h"

#if !defined(_WIN32)

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
std::atomic<MessageBoxHandler> g_messageBoxHandler{nullptr};

int AskOnTerminal(const char* text, const char* caption) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return kIdNo;  // nobody to ask: never overwrite unasked
    std::fprintf(tty, "%s\n%s [y/N] ", caption ? caption : "", text ? text : "");
    // Besides showing the prompt, the flush is required between writing and reading on one update
    // stream.
    std::fflush(tty);
    char answer[16] = {0};
    int result = kIdNo;
    // Only the first character counts, so "yes" and "Y" agree; an empty line or end of input
    // leaves the answer No.
    if (std::fgets(answer, sizeof answer, tty) != nullptr && (answer[0] == 'y' || answer[0] == 'Y')) {
        result = kIdYes;
    }
    std::fclose(tty);
    return result;
}
}  // namespace

// Paths here are plain bytes: a '\\' is a separator wherever it stands.
bool IsLeadByte(char) {
    return false;
}

bool CreateDirectoryLevel(const char* path, uint32_t* error) {
    if (::mkdir(path, 0777) == 0) return true;
    int code = errno;
    if (error != nullptr) *error = code == EEXIST ? kErrorAlreadyExists : static_cast<uint32_t>(code);
    return false;
}

bool DeleteFileAt(const char* path) {
    return ::unlink(path) == 0;
}

void SleepMilliseconds(unsigned milliseconds) {
    timespec request{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupting signal leaves the unslept time in request, so the loop sleeps only the
    // remainder.
    while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void DebugOutput(const char* text) {
    if (text == nullptr) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

bool ForceFileToDisk(const char* path, bool* openFailed, uint32_t* error) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) {
        if (openFailed != nullptr) *openFailed = true;
        if (error != nullptr) *error = static_cast<uint32_t>(errno);
        return false;
    }
    if (::fsync(fd) != 0) {
        // Saved before close, which may overwrite errno.
        int code = errno;
        ::close(fd);
        if (openFailed != nullptr) *openFailed = false;
        if (error != nullptr) *error = static_cast<uint32_t>(code);
        return false;
    }
    ::close(fd);
    return true;
}

int ShowMessageBox(const char* text, const char* caption, unsigned style) {
    MessageBoxHandler handler = g_messageBoxHandler.load();
    if (handler != nullptr) return handler(text, caption, style);
    // The low four bits select the buttons: 0x44, yes/no with the information icon, masks to 4.
    if ((style & 0xF) == kMbYesNo) return AskOnTerminal(text, caption);
    std::fprintf(stderr, "%s %s\n", caption ? caption : "", text ? text : "");
    return kIdOk;
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    g_messageBoxHandler.store(handler);
}

std::filesystem::path FsPath(const std::string& text) {
    return std::filesystem::path(text);
}

}  // namespace platform

#endif  // !_WIN32
