#include "file_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(_WIN32)

namespace {

HANDLE AsHandle(long long value) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}
long long FromHandle(HANDLE handle) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(handle));
}

// One name for every spelling of a path: its full form, letters folded, one kind of separator. A GBK
// trail byte folded with them only makes two names share a mutex, which costs a wait, never a write.
HANDLE FileMutex(const std::string& path) {
    char full[MAX_PATH * 2];
    const DWORD length = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    std::string name = (length > 0 && length < sizeof full) ? std::string(full, length) : path;
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '/') c = '\\';
    }
    const uint64_t hash = Fnv1aHash(name.data(), name.size());
    char mutexName[64];
    std::snprintf(mutexName, sizeof mutexName, "Local\\TessalyKlineFile-%016llx",
                  static_cast<unsigned long long>(hash));
    return ::CreateMutexA(nullptr, FALSE, mutexName);
}

}  // namespace

bool FileWriteLock::Acquire(const std::string& path) {
    if (!AcquireName(path)) return false;
    TakeFileBack(path);
    return true;
}

bool FileWriteLock::AcquireName(const std::string& path) {
    Release();
    HANDLE mutex = FileMutex(path);
    if (mutex == nullptr) return false;
    const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        ::CloseHandle(mutex);
        return false;
    }
    directory_ = FromHandle(mutex);
    return true;
}

void FileWriteLock::TakeFileBack(const std::string& path) {
    SetFileAside();
    if (directory_ < 0) return;
    // Readers and other openers are never refused: every kind of sharing is granted.
    HANDLE file =
        ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    if (!StampOfHandle(file, &stamp_)) {
        ::CloseHandle(file);
        stamp_ = FileStamp();
        return;
    }
    file_ = FromHandle(file);
}

void FileWriteLock::SetFileAside() {
    if (file_ >= 0) ::CloseHandle(AsHandle(file_));
    file_ = -1;
}

void FileWriteLock::Release() {
    SetFileAside();
    if (directory_ >= 0) {
        ::ReleaseMutex(AsHandle(directory_));
        ::CloseHandle(AsHandle(directory_));
    }
    directory_ = -1;
}

bool FileWriteLock::ReadAt(uint64_t offset, size_t length, std::string* bytes) const {
    if (file_ < 0) return false;
    bytes->assign(length, '\0');
    size_t done = 0;
    while (done < length) {
        OVERLAPPED at = {};
        const uint64_t from = offset + done;
        at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(length - done > (1u << 30) ? (1u << 30) : length - done);
        if (!::ReadFile(AsHandle(file_), &(*bytes)[done], want, &read, &at) || read == 0) return false;
        done += read;
    }
    return true;
}

void FileWriteLock::Restamp() {
    if (file_ >= 0 && !StampOfHandle(AsHandle(file_), &stamp_)) stamp_ = FileStamp();
}

// The creator holds the file's mutex already.
void LockCreatedFile(int) {}

bool LockOpenFile(int, const std::string&) {
    return true;
}

#else

namespace {

// A file replaced again and again while a writer waits for it: after this many rounds the write goes on
// under the directory's lock alone.
constexpr int kLockRounds = 64;

std::string DirectoryOf(const std::string& path) {
    const size_t separator = path.find_last_of('/');
    if (separator == std::string::npos) return ".";
    if (separator == 0) return path.substr(0, 1);
    return path.substr(0, separator);
}

bool LockDescriptor(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

bool FileWriteLock::Acquire(const std::string& path) {
    Release();
    for (int round = 0; round < kLockRounds; ++round) {
        // Not blocking on open: a pipe of that name would wait for a writer.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            FileStamp own;
            if (StampOfDescriptor(fd, &own) && LockDescriptor(fd) && StampOfDescriptor(fd, &own)) {
                struct stat named;
                // Still the file of that name: not replaced or removed while this waited.
                if (stat(path.c_str(), &named) == 0 && static_cast<uint64_t>(named.st_dev) == own.device &&
                    static_cast<uint64_t>(named.st_ino) == own.inode) {
                    // An empty file may be one whose creator has not written yet: its directory decides.
                    if (own.size > 0 || directory_ >= 0) {
                        file_ = fd;
                        stamp_ = own;
                        return true;
                    }
                    close(fd);
                } else {
                    close(fd);
                    continue;
                }
            } else {
                // Not a regular file: nothing of it to lock, its writers fail on their own.
                close(fd);
            }
        } else if (errno != ENOENT) {
            return directory_ >= 0;
        }
        if (directory_ < 0) {
            const int directory = open(DirectoryOf(path).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
            if (directory < 0) return false;
            if (!LockDescriptor(directory)) {
                close(directory);
                return false;
            }
            directory_ = directory;
        }
        // Under the directory's lock no writer creates the file; when it is there, its own lock is taken too.
        struct stat named;
        if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return true;
    }
    return directory_ >= 0;
}

void FileWriteLock::Release() {
    if (file_ >= 0) close(static_cast<int>(file_));
    file_ = -1;
    if (directory_ >= 0) close(static_cast<int>(directory_));
    directory_ = -1;
}

bool FileWriteLock::ReadAt(uint64_t offset, size_t length, std::string* bytes) const {
    if (file_ < 0) return false;
    bytes->assign(length, '\0');
    return length == 0 || ReadFileAt(static_cast<int>(file_), offset, &(*bytes)[0], length);
}

void FileWriteLock::Restamp() {
    if (file_ >= 0 && !StampOfDescriptor(static_cast<int>(file_), &stamp_)) stamp_ = FileStamp();
}

void FileWriteLock::SetFileAside() {}

void FileWriteLock::TakeFileBack(const std::string&) {}

void LockCreatedFile(int fd) {
    LockDescriptor(fd);
}

bool LockOpenFile(int fd, const std::string&) {
    // A file renamed over or removed while this waited has no name left: its link count is 0.
    struct stat own;
    return LockDescriptor(fd) && fstat(fd, &own) == 0 && own.st_nlink > 0;
}

#endif

}  // namespace platform
