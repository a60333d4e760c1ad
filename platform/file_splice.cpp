#include "file_splice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace platform {

namespace {

// The file is worked on through one descriptor: a few system calls per append, whatever the file's size.
#if defined(_WIN32)
using StatBuffer = struct _stat64;

int OpenForUpdate(const std::string& path, bool create) {
    return _open(path.c_str(), _O_RDWR | _O_BINARY | (create ? _O_CREAT | _O_EXCL : 0), _S_IREAD | _S_IWRITE);
}
int StatOf(int fd, StatBuffer* buffer) {
    return _fstat64(fd, buffer);
}
int StatOf(const std::string& path, StatBuffer* buffer) {
    return _stat64(path.c_str(), buffer);
}
bool IsRegular(const StatBuffer& buffer) {
    return (buffer.st_mode & _S_IFMT) == _S_IFREG;
}
bool IsDirectory(const StatBuffer& buffer) {
    return (buffer.st_mode & _S_IFMT) == _S_IFDIR;
}
int64_t ModifiedOf(const StatBuffer& buffer) {
    return static_cast<int64_t>(buffer.st_mtime);
}
bool Transfer(int fd, uint64_t offset, char* read, const char* write, size_t length) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
    while (length > 0) {
        const unsigned piece = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
        const int done = read != nullptr ? _read(fd, read, piece) : _write(fd, write, piece);
        if (done <= 0) return false;
        length -= static_cast<size_t>(done);
        if (read != nullptr) read += done;
        if (write != nullptr) write += done;
    }
    return true;
}
bool Truncate(int fd, uint64_t size) {
    return _chsize_s(fd, static_cast<__int64>(size)) == 0;
}
void CloseFile(int fd) {
    _close(fd);
}
#else
using StatBuffer = struct stat;

int OpenForUpdate(const std::string& path, bool create) {
    return open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0666);
}
int StatOf(int fd, StatBuffer* buffer) {
    return fstat(fd, buffer);
}
int StatOf(const std::string& path, StatBuffer* buffer) {
    return stat(path.c_str(), buffer);
}
bool IsRegular(const StatBuffer& buffer) {
    return S_ISREG(buffer.st_mode);
}
bool IsDirectory(const StatBuffer& buffer) {
    return S_ISDIR(buffer.st_mode);
}
int64_t ModifiedOf(const StatBuffer& buffer) {
    return static_cast<int64_t>(buffer.st_mtim.tv_sec) * 1000000000 + buffer.st_mtim.tv_nsec;
}
bool Transfer(int fd, uint64_t offset, char* read, const char* write, size_t length) {
    while (length > 0) {
        const ssize_t done = read != nullptr ? pread(fd, read, length, static_cast<off_t>(offset))
                                             : pwrite(fd, write, length, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        length -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
        if (read != nullptr) read += done;
        if (write != nullptr) write += done;
    }
    return true;
}
bool Truncate(int fd, uint64_t size) {
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
}
void CloseFile(int fd) {
    close(fd);
}
#endif

FileStamp StampFrom(const StatBuffer& buffer) {
    FileStamp stamp;
    stamp.size = static_cast<uint64_t>(buffer.st_size);
    stamp.modified = ModifiedOf(buffer);
    stamp.device = static_cast<uint64_t>(buffer.st_dev);
    stamp.inode = static_cast<uint64_t>(buffer.st_ino);
    return stamp;
}

// Closes the descriptor when the scope ends.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Close(); }
    void Close() {
        if (fd_ >= 0) CloseFile(fd_);
        fd_ = -1;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

bool StampOfFile(const std::string& path, FileStamp* stamp) {
    StatBuffer buffer;
    if (StatOf(path, &buffer) != 0 || !IsRegular(buffer)) return false;
    *stamp = StampFrom(buffer);
    return true;
}

bool ReadFileTail(const std::string& path, size_t length, uint64_t* size, std::string* tail) {
    try {
        // Opened for reading only: a file that may not be written can still be read.
#if defined(_WIN32)
        Descriptor file(_open(path.c_str(), _O_RDONLY | _O_BINARY));
#else
        Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
#endif
        StatBuffer buffer;
        if (file.get() < 0 || StatOf(file.get(), &buffer) != 0 || IsDirectory(buffer)) return false;
        const uint64_t end = static_cast<uint64_t>(buffer.st_size);
        const uint64_t start = end > length ? end - length : 0;
        tail->assign(static_cast<size_t>(end - start), '\0');
        if (!tail->empty() && !Transfer(file.get(), start, &(*tail)[0], nullptr, tail->size())) return false;
        *size = end;
        return true;
    } catch (...) {
        return false;
    }
}

SpliceResult SpliceFileTail(const std::string& path, uint64_t offset, const std::string& text, bool create,
                            FileStamp* after) {
    bool created = false;
    int fd = OpenForUpdate(path, false);
    if (fd < 0 && errno == ENOENT && create) {
        fd = OpenForUpdate(path, true);
        created = fd >= 0;
        // Created by another opener in between: it is there now.
        if (fd < 0 && errno == EEXIST) fd = OpenForUpdate(path, false);
    }
    if (fd < 0) return SpliceResult::kOpenFailed;
    Descriptor file(fd);
    // A file created here goes again when nothing could be written to it (closed first, for Windows).
    auto discard = [&] {
        if (!created) return;
        file.Close();
        std::remove(path.c_str());
    };

    StatBuffer buffer;
    if (StatOf(fd, &buffer) != 0 || IsDirectory(buffer)) {
        discard();
        return SpliceResult::kOpenFailed;
    }
    const uint64_t size = static_cast<uint64_t>(buffer.st_size);
    if (offset > size) offset = size;
    // The old tail is kept, to be put back when the new one does not go through.
    std::string oldTail;
    try {
        oldTail.assign(static_cast<size_t>(size - offset), '\0');
    } catch (...) {
        discard();
        return SpliceResult::kOpenFailed;
    }
    if (!oldTail.empty() && !Transfer(fd, offset, &oldTail[0], nullptr, oldTail.size())) {
        discard();
        return SpliceResult::kOpenFailed;
    }

    const uint64_t newSize = offset + text.size();
    bool written = Transfer(fd, offset, nullptr, text.data(), text.size());
    if (written && newSize < size) written = Truncate(fd, newSize);
    if (written) {
        if (after != nullptr) {
            StatBuffer now;
            if (StatOf(fd, &now) == 0) {
                *after = StampFrom(now);
            } else {
                *after = FileStamp();
            }
        }
        return SpliceResult::kWritten;
    }

    // Back to the old bytes: the old length first (cutting what got through), then the old tail, which lies
    // within space the file held before.
    if (created) {
        discard();
    } else {
        Truncate(fd, size);
        if (!oldTail.empty()) Transfer(fd, offset, nullptr, oldTail.data(), oldTail.size());
    }
    return SpliceResult::kWriteFailed;
}

}  // namespace platform
