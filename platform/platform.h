// The thin operating-system layer: only the calls the library needs. On Windows these are kernel32 and
// user32; elsewhere their POSIX counterparts with the same error codes and answers.
#ifndef TESSALY_PLATFORM_H
#define TESSALY_PLATFORM_H

#include <cstdint>

namespace platform {

constexpr uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

// Message box styles and answers, with the Windows values.
constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbYesNo = 0x4;
constexpr unsigned kMbIconInformation = 0x40;
constexpr int kIdOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// Creates one directory level. On failure returns false and sets *error: kErrorAlreadyExists when the
// name exists already, another non-zero code otherwise.
bool CreateDirectoryLevel(const char* path, uint32_t* error);

// Deletes a file; false when it could not be deleted.
bool DeleteFileAt(const char* path);

// Suspends the calling thread.
void SleepMilliseconds(unsigned milliseconds);

// Writes a text to the debugger output (standard error outside Windows).
void DebugOutput(const char* text);

// Forces the written data of an existing file to disk through a second handle that shares reading only.
// On failure returns false, sets *openFailed (the handle could not be opened, or the flush failed) and
// *error to the system's error code.
bool ForceFileToDisk(const char* path, bool* openFailed, uint32_t* error);

#if defined(_WIN32)
// Keeps the module (a DLL's instance handle) loaded until the process ends, whatever frees it.
void PinModule(void* module);
#endif

// A modal message box without owner window; returns kIdOk, kIdYes or kIdNo.
int ShowMessageBox(const char* text, const char* caption, unsigned style);

// Outside Windows the box answers through this handler when one is set. Without one, an OK box prints its
// text to standard error; a yes/no box asks on the controlling terminal, or answers No when there is none.
using MessageBoxHandler = int (*)(const char* text, const char* caption, unsigned style);
void SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace platform

#endif  // TESSALY_PLATFORM_H
