#include "file_splice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_lock.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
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
bool IsDirectory(const StatBuffer& buffer) {
    return (buffer.st_mode & _S_IFMT) == _S_IFDIR;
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

#if !defined(_WIN32)
FileStamp StampFrom(const StatBuffer& buffer) {
    FileStamp stamp;
    stamp.size = static_cast<uint64_t>(buffer.st_size);
    stamp.modified = ModifiedOf(buffer);
    stamp.changed = static_cast<int64_t>(buffer.st_ctim.tv_sec) * 1000000000 + buffer.st_ctim.tv_nsec;
    stamp.device = static_cast<uint64_t>(buffer.st_dev);
    stamp.inode = static_cast<uint64_t>(buffer.st_ino);
    return stamp;
}
#endif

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

#if defined(_WIN32)
// The C library's stat has whole seconds and no file index on Windows: the stamp comes from the handle.
bool StampOfDescriptor(int fd, FileStamp* stamp) {
    return StampOfHandle(reinterpret_cast<void*>(_get_osfhandle(fd)), stamp);
}
#else
bool StampOfDescriptor(int fd, FileStamp* stamp) {
    StatBuffer buffer;
    if (fstat(fd, &buffer) != 0 || !S_ISREG(buffer.st_mode)) return false;
    *stamp = StampFrom(buffer);
    return true;
}
#endif

#if defined(_WIN32)
bool StampOfHandle(void* handle, FileStamp* stamp) {
    BY_HANDLE_FILE_INFORMATION information;
    if (handle == INVALID_HANDLE_VALUE ||
        !::GetFileInformationByHandle(static_cast<HANDLE>(handle), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    stamp->size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    stamp->modified =
        static_cast<int64_t>((static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                             information.ftLastWriteTime.dwLowDateTime);
    stamp->changed = 0;
    stamp->device = information.dwVolumeSerialNumber;
    stamp->inode = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

bool StampOfFile(const std::string& path, FileStamp* stamp) {
    HANDLE file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool stamped = StampOfHandle(file, stamp);
    ::CloseHandle(file);
    return stamped;
}
#else
bool StampOfFile(const std::string& path, FileStamp* stamp) {
    StatBuffer buffer;
    if (StatOf(path, &buffer) != 0 || !IsRegular(buffer)) return false;
    *stamp = StampFrom(buffer);
    return true;
}
#endif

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

uint64_t Fnv1aHash(const char* bytes, size_t length) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    return hash;
}

bool ReadFileAt(int fd, uint64_t offset, char* bytes, size_t length) {
    return ReadAt(fd, offset, bytes, length);
}

namespace {

// The journal of a splice: where it goes, what the file was and the bytes before and after it, framed so that
// a journal cut short shows and checked so that one of another state of the file is never applied.
constexpr char kJournalMark[4] = {'T', 'S', 'J', '2'};
constexpr size_t kJournalNumbers = 10;
constexpr size_t kJournalHead = 4 + 8 * kJournalNumbers;
// How much of what lies before the splice the journal's checksum covers.
constexpr size_t kJournalContext = 256;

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
// With `lock`, the file is held with its writer's lock (file_lock.h) from its open to its close.
SpliceResult Splice(const std::string& path, uint64_t offset, uint64_t recordSize, const std::string& text,
                    bool create, FileStamp* after, const std::string* journal, bool lock = false) {
#if defined(_WIN32)
    // The lock of the name, before the file is opened: there it cannot be tied to the descriptor.
    FileWriteLock nameLock;
    if (lock) nameLock.AcquireName(path);
#endif
    bool created = false;
    int fd = -1;
    for (int round = 0; round < 64; ++round) {
        fd = OpenForUpdate(path, false);
        if (fd < 0 && errno == ENOENT && create) {
            fd = OpenForUpdate(path, true);
            created = fd >= 0;
            // Another writer that opens the new file before its first bytes are in waits for them.
            if (created) LockCreatedFile(fd);
            // Created by another opener in between: it is there now.
            if (fd < 0 && errno == EEXIST) fd = OpenForUpdate(path, false);
        }
        if (fd < 0 || created || !lock || LockOpenFile(fd, path)) break;
        // Replaced or removed while this waited for it: the file of that name now is the one to write.
        CloseFile(fd);
        fd = -1;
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
    const uint64_t newSize = offset + text.size();
    // A journal only where the file grows: a write that got through whole has then made it its new size.
    const bool journaled = journal != nullptr && !created && newSize > size;
    // The old tail is kept, to be put back when the new one does not go through; a journal also keeps a
    // checksum of the bytes before it.
    const size_t context = journaled ? static_cast<size_t>(std::min<uint64_t>(offset, kJournalContext)) : 0;
    std::string oldBytes;
    try {
        oldBytes.assign(context + static_cast<size_t>(size - offset), '\0');
    } catch (...) {
        discard();
        return SpliceResult::kOpenFailed;
    }
    if (!oldBytes.empty() && !ReadAt(fd, offset - context, &oldBytes[0], oldBytes.size())) {
        discard();
        return SpliceResult::kOpenFailed;
    }
    const std::string oldTail = oldBytes.substr(context);

    if (journaled) {
        FileStamp stamp;
        if (!StampOfDescriptor(fd, &stamp)) return SpliceResult::kOpenFailed;
        std::string record(kJournalMark, sizeof kJournalMark);
        PutNumber(record, offset);
        PutNumber(record, size);
        PutNumber(record, newSize);
        PutNumber(record, stamp.device);
        PutNumber(record, stamp.inode);
        PutNumber(record, context);
        PutNumber(record, Fnv1aHash(oldBytes.data(), context));
        PutNumber(record, oldTail.size());
        PutNumber(record, text.size());
        PutNumber(record, Fnv1aHash(record.data(), record.size()) ^
                              Fnv1aHash(oldTail.data(), oldTail.size()) ^
                              Fnv1aHash(text.data(), text.size()));
        record += oldTail;
        record += text;
        record.append(kJournalMark, sizeof kJournalMark);
        if (!WriteWholeFile(*journal, record)) {
            std::remove(journal->c_str());
            return SpliceResult::kOpenFailed;
        }
    }
    bool written = WriteAt(fd, offset, text.data(), text.size());
    if (written && newSize < size) written = Truncate(fd, newSize);
    if (written) {
        if (after != nullptr && !StampOfDescriptor(fd, after)) *after = FileStamp();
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
    return Splice(path, 0, record.size(), record, true, nullptr, nullptr, true);
}

SpliceResult SpliceFileTailJournaled(const std::string& path, const std::string& journal, uint64_t offset,
                                     const std::string& text, FileStamp* after) {
    return Splice(path, offset, 0, text, false, after, &journal);
}

RecoveryResult RecoverSplice(const std::string& path, const std::string& journal) {
    uint64_t journalSize = 0;
    std::string record;
    if (!ReadFileTail(journal, 1u << 26, &journalSize, &record)) return RecoveryResult::kNone;
    const size_t frame = kJournalHead + sizeof kJournalMark;
    if (record.size() != journalSize || record.size() < frame || record.compare(0, 4, kJournalMark, 4) != 0 ||
        record.compare(record.size() - 4, 4, kJournalMark, 4) != 0) {
        return RecoveryResult::kForeign;
    }
    uint64_t number[kJournalNumbers];
    for (size_t i = 0; i < kJournalNumbers; ++i) number[i] = GetNumber(record, 4 + 8 * i);
    const uint64_t offset = number[0], oldSize = number[1], newSize = number[2], device = number[3],
                   inode = number[4], context = number[5], contextSum = number[6], oldLength = number[7],
                   newLength = number[8], sum = number[9];
    if (oldLength > record.size() || newLength > record.size() ||
        oldLength + newLength != record.size() - frame || offset + oldLength != oldSize ||
        offset + newLength != newSize || newSize <= oldSize || context > offset ||
        context > kJournalContext) {
        return RecoveryResult::kForeign;
    }
    const std::string oldTail = record.substr(kJournalHead, static_cast<size_t>(oldLength));
    const std::string text = record.substr(kJournalHead + oldLength, static_cast<size_t>(newLength));
    if ((Fnv1aHash(record.data(), kJournalHead - 8) ^ Fnv1aHash(oldTail.data(), oldTail.size()) ^
         Fnv1aHash(text.data(), text.size())) != sum) {
        return RecoveryResult::kForeign;
    }

    // The journal belongs to the file when it is the same file, of a size the write can have left, its bytes
    // before the splice are those the journal saw, and from the splice on it holds a first part of the new
    // text followed by the rest of the old tail.
    Descriptor file(OpenForUpdate(path, false));
    FileStamp stamp;
    if (file.get() < 0 || !StampOfDescriptor(file.get(), &stamp) || stamp.device != device ||
        stamp.inode != inode || stamp.size < oldSize || stamp.size > newSize) {
        return RecoveryResult::kForeign;
    }
    std::string present(static_cast<size_t>(context + stamp.size - offset), '\0');
    if (!ReadAt(file.get(), offset - context, &present[0], present.size()) ||
        Fnv1aHash(present.data(), static_cast<size_t>(context)) != contextSum) {
        return RecoveryResult::kForeign;
    }
    present.erase(0, static_cast<size_t>(context));
    size_t written = 0;  // the longest first part of the new text that the file holds
    while (written < present.size() && written < text.size() && present[written] == text[written]) ++written;
    bool belongs = false;
    bool untouched = false;
    for (size_t k = 0; k <= written && !belongs; ++k) {
        if (std::max<size_t>(k, oldTail.size()) != present.size()) continue;
        if (k < oldTail.size() && present.compare(k, std::string::npos, oldTail, k, std::string::npos) != 0)
            continue;
        belongs = true;
        untouched = k == 0 || k == text.size();
    }
    if (!belongs) return RecoveryResult::kForeign;
    // Cut off mid-write: the file gets its old end back. Not begun, or done: nothing to undo.
    if (!untouched) {
        if (!Truncate(file.get(), oldSize) ||
            (!oldTail.empty() && !WriteAt(file.get(), offset, oldTail.data(), oldTail.size()))) {
            return RecoveryResult::kForeign;
        }
    }
    file.Close();
    std::remove(journal.c_str());
    return RecoveryResult::kRecovered;
}

}  // namespace platform
