#include "file_lock.h"
#include "paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

// A file replaced again and again while a writer waits for it: after this many rounds the write goes on
// under the directory's lock alone.
constexpr int kLockRounds = 64;

std::string DirectoryOf(const std::string& path) {
#if defined(_WIN32)
    // By characters: the second byte of a GBK character may be the byte of '\\'.
    const size_t separator = LastSeparator(path);
#else
    const size_t separator = path.find_last_of('/');
#endif
    if (separator == std::string::npos) return ".";
    if (separator == 0) return path.substr(0, 1);
    return path.substr(0, separator);
}

}  // namespace

#if defined(_WIN32)

namespace {

// Far past the end of any file: a lock there refuses no reader and no writer of the file's bytes.
constexpr DWORD kLockOffsetHigh = 0x40000000;

HANDLE AsHandle(long long value) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}
long long FromHandle(HANDLE handle) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(handle));
}

bool LockHandle(HANDLE handle) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

// A directory cannot be locked by range: its writers meet at a mutex named after it, in the session.
HANDLE DirectoryMutex(const std::string& directory) {
    uint64_t hash = 1469598103934665603ull;
    for (char c : directory) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 'a' + 'A');
        if (byte == '/') byte = '\\';
        hash = (hash ^ byte) * 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Local\\TessalyKlineDirectory-%016llx",
                  static_cast<unsigned long long>(hash));
    return ::CreateMutexA(nullptr, FALSE, name);
}

}  // namespace

bool FileWriteLock::Acquire(const std::string& path) {
    Release();
    for (int round = 0; round < kLockRounds; ++round) {
        HANDLE file =
            ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            FileStamp own;
            if (StampOfHandle(file, &own) && LockHandle(file) && StampOfHandle(file, &own)) {
                FileStamp named;
                // Still the file of that name: not replaced while this waited.
                if (StampOfFile(path, &named) && named.device == own.device && named.inode == own.inode) {
                    if (own.size > 0 || directory_ >= 0) {
                        file_ = FromHandle(file);
                        stamp_ = own;
                        return true;
                    }
                    ::CloseHandle(file);
                } else {
                    ::CloseHandle(file);
                    continue;
                }
            } else {
                ::CloseHandle(file);
            }
        } else if (::GetLastError() != ERROR_FILE_NOT_FOUND && ::GetLastError() != ERROR_ACCESS_DENIED) {
            return directory_ >= 0;
        }
        if (directory_ < 0) {
            HANDLE mutex = DirectoryMutex(DirectoryOf(path));
            if (mutex == nullptr) return false;
            const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
            if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
                ::CloseHandle(mutex);
                return false;
            }
            directory_ = FromHandle(mutex);
        }
        FileStamp named;
        if (!StampOfFile(path, &named)) return true;
    }
    return directory_ >= 0;
}

void FileWriteLock::Release() {
    if (file_ >= 0) ::CloseHandle(AsHandle(file_));
    file_ = -1;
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

void LockCreatedFile(int fd) {
    LockHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

bool LockOpenFile(int fd, const std::string& path) {
    FileStamp own;
    FileStamp named;
    return LockHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) && StampOfDescriptor(fd, &own) &&
           StampOfFile(path, &named) && own.device == named.device && own.inode == named.inode;
}

#else

namespace {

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
    size_t done = 0;
    while (done < length) {
        const ssize_t read =
            pread(static_cast<int>(file_), &(*bytes)[done], length - done, static_cast<off_t>(offset + done));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return false;
        done += static_cast<size_t>(read);
    }
    return true;
}

void FileWriteLock::Restamp() {
    if (file_ >= 0 && !StampOfDescriptor(static_cast<int>(file_), &stamp_)) stamp_ = FileStamp();
}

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
