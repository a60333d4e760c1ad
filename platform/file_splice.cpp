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
int64_t EndOf(int fd) {
    return _lseeki64(fd, 0, SEEK_END);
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
bool ReadAt(int fd, uint64_t offset, char* bytes, size_t length) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
    while (length > 0) {
        const int done = _read(fd, bytes, length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length));
        if (done <= 0) return false;
        length -= static_cast<size_t>(done);
        bytes += done;
    }
    return true;
}
bool WriteAt(int fd, uint64_t offset, const char* bytes, size_t length) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
    while (length > 0) {
        const int done = _write(fd, bytes, length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length));
        if (done <= 0) return false;
        length -= static_cast<size_t>(done);
        bytes += done;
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
int64_t EndOf(int fd) {
    return static_cast<int64_t>(lseek(fd, 0, SEEK_END));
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
bool ReadAt(int fd, uint64_t offset, char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t done = pread(fd, bytes, length, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        length -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
        bytes += done;
    }
    return true;
}
bool WriteAt(int fd, uint64_t offset, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t done = pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        length -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
        bytes += done;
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
        if (!tail->empty() && !ReadAt(file.get(), start, &(*tail)[0], tail->size())) return false;
        *size = end;
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// The journal of a splice: the old tail and where it goes, framed so that a journal cut short shows.
constexpr char kJournalMark[4] = {'T', 'S', 'J', '1'};
constexpr size_t kJournalHead = 4 + 8 * 4;

void PutNumber(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t GetNumber(const std::string& in, size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
    return value;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
#if defined(_WIN32)
    Descriptor file(_open(path.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE));
#else
    Descriptor file(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_TRUNC, 0666));
#endif
    return file.get() >= 0 && WriteAt(file.get(), 0, bytes.data(), bytes.size());
}

// Where the new text goes: at `offset`, or with a record size, after the last whole record.
SpliceResult Splice(const std::string& path, uint64_t offset, uint64_t recordSize, const std::string& text,
                    bool create, FileStamp* after, const std::string* journal) {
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

    // The size from a seek, not a stat: a system call that costs less, and a directory never gets here,
    // since it cannot be opened for writing.
    const int64_t end = EndOf(fd);
    if (end < 0) {
        discard();
        return SpliceResult::kOpenFailed;
    }
    const uint64_t size = static_cast<uint64_t>(end);
    if (recordSize > 0) offset = size - size % recordSize;
    if (offset > size) offset = size;
    // The old tail is kept, to be put back when the new one does not go through.
    std::string oldTail;
    try {
        oldTail.assign(static_cast<size_t>(size - offset), '\0');
    } catch (...) {
        discard();
        return SpliceResult::kOpenFailed;
    }
    if (!oldTail.empty() && !ReadAt(fd, offset, &oldTail[0], oldTail.size())) {
        discard();
        return SpliceResult::kOpenFailed;
    }

    const uint64_t newSize = offset + text.size();
    // A journal only where the file grows: a write that got through whole has then made it its new size.
    const bool journaled = journal != nullptr && !created && newSize > size;
    if (journaled) {
        std::string record(kJournalMark, sizeof kJournalMark);
        PutNumber(record, offset);
        PutNumber(record, size);
        PutNumber(record, newSize);
        PutNumber(record, oldTail.size());
        record += oldTail;
        record.append(kJournalMark, sizeof kJournalMark);
        if (!WriteWholeFile(*journal, record)) {
            std::remove(journal->c_str());
            return SpliceResult::kOpenFailed;
        }
    }
    bool written = WriteAt(fd, offset, text.data(), text.size());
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
        if (journaled) std::remove(journal->c_str());
        return SpliceResult::kWritten;
    }

    // Back to the old bytes: the old length first (cutting what got through), then the old tail, which lies
    // within space the file held before.
    if (created) {
        discard();
    } else {
        Truncate(fd, size);
        if (!oldTail.empty()) WriteAt(fd, offset, oldTail.data(), oldTail.size());
    }
    if (journaled) std::remove(journal->c_str());
    return SpliceResult::kWriteFailed;
}

}  // namespace

SpliceResult SpliceFileTail(const std::string& path, uint64_t offset, const std::string& text, bool create,
                            FileStamp* after) {
    return Splice(path, offset, 0, text, create, after, nullptr);
}

SpliceResult AppendWholeRecord(const std::string& path, const std::string& record) {
    return Splice(path, 0, record.size(), record, true, nullptr, nullptr);
}

SpliceResult SpliceFileTailJournaled(const std::string& path, const std::string& journal, uint64_t offset,
                                     const std::string& text, FileStamp* after) {
    return Splice(path, offset, 0, text, false, after, &journal);
}

void RecoverSplice(const std::string& path, const std::string& journal) {
    uint64_t journalSize = 0;
    std::string record;
    if (!ReadFileTail(journal, 1u << 26, &journalSize, &record)) return;
    // A file of that name that is no journal (another writer's scratch file) is not touched.
    if (!record.empty() && (record.size() < 4 || record.compare(0, 4, kJournalMark, 4) != 0)) return;
    // A journal cut short was being written: the file was not touched yet.
    const bool whole = record.size() == journalSize && record.size() >= kJournalHead + sizeof kJournalMark &&
                       record.compare(0, 4, kJournalMark, 4) == 0 &&
                       record.compare(record.size() - 4, 4, kJournalMark, 4) == 0 &&
                       GetNumber(record, 28) == record.size() - kJournalHead - sizeof kJournalMark;
    if (whole) {
        const uint64_t offset = GetNumber(record, 4);
        const uint64_t oldSize = GetNumber(record, 12);
        const uint64_t newSize = GetNumber(record, 20);
        FileStamp stamp;
        // Shorter than written: the write was cut off. The file gets its old tail back.
        if (StampOfFile(path, &stamp) && stamp.size >= oldSize && stamp.size < newSize && offset <= oldSize) {
            Descriptor file(OpenForUpdate(path, false));
            if (file.get() >= 0 && Truncate(file.get(), oldSize)) {
                WriteAt(file.get(), offset, record.data() + kJournalHead,
                        record.size() - kJournalHead - sizeof kJournalMark);
            }
        }
    }
    std::remove(journal.c_str());
}

}  // namespace platform
