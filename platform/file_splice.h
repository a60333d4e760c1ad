// Appends that leave a file whole: the new bytes replace the file's tail from a given offset, and a write
// that does not go through completely puts the old tail back, so a full disk or a size limit never leaves a
// cut entry behind.
#ifndef TESSALY_FILE_SPLICE_H
#define TESSALY_FILE_SPLICE_H

#include <cstdint>
#include <string>

namespace platform {

enum class SpliceResult {
    kWritten,     // the file holds its first `offset` bytes followed by the new text
    kOpenFailed,  // the file could not be opened (or created); nothing changed
    kWriteFailed  // the text did not reach the file; the file is as it was (a file created here is gone)
};

// What tells one state of a file from another: a file that another writer touched, or that was replaced,
// has another stamp (within the resolution of the system's file times). The modification time can be set
// back by anyone; the change time (POSIX) cannot, but it too ticks coarsely, so a stamp alone never proves
// that a file holds given bytes.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0;  // modification time, in the finest unit the system keeps
    int64_t changed = 0;   // POSIX: status change time; 0 on Windows
    uint64_t device = 0;   // Windows: the volume's serial number
    uint64_t inode = 0;    // Windows: the file's index on its volume
    bool operator==(const FileStamp& other) const {
        return size == other.size && modified == other.modified && changed == other.changed &&
               device == other.device && inode == other.inode;
    }
};

// The stamp of a regular file; false when there is none (missing, a directory, an error).
bool StampOfFile(const std::string& path, FileStamp* stamp);

// Reads `length` bytes at `offset` of the open file `fd`; false when they are not all there.
bool ReadFileAt(int fd, uint64_t offset, char* bytes, size_t length);
// The 64-bit FNV-1a hash of the bytes: journal checksums, names made from paths.
uint64_t Fnv1aHash(const char* bytes, size_t length);

// Replaces the bytes of the file from `offset` to its end by `text`, written with one call. An `offset` past
// the end is taken as the end. A missing file is created when `create` is set, and takes its writer's lock
// (file_lock.h) before the text goes in. When written and `after` is given, it receives the file's stamp
// after the write.
SpliceResult SpliceFileTail(const std::string& path, uint64_t offset, const std::string& text, bool create,
                            FileStamp* after = nullptr);

// Writes a record after the last whole record of a file of records of its size: a record cut short at the
// end (by a crash) is replaced. A missing file is created. The file is held with its writer's lock
// (file_lock.h) for the length of the write, so appends of other writers never land on the same place.
SpliceResult AppendWholeRecord(const std::string& path, const std::string& record);

// SpliceFileTail of an existing file, safe against the process being killed at any moment: what the write
// replaces is first saved in the journal file, which is removed once the file holds the new text;
// RecoverSplice puts the old tail back when a write was cut off.
SpliceResult SpliceFileTailJournaled(const std::string& path, const std::string& journal, uint64_t offset,
                                     const std::string& text, FileStamp* after);

enum class RecoveryResult {
    kNone,       // no journal
    kRecovered,  // the journal was the file's own: a cut-off write was undone, or there was nothing to undo
    kForeign  // a journal that does not provably belong to the file as it is now: left alone, file untouched
};
// Undoes what a killed SpliceFileTailJournaled left. The journal is applied only to the very file it was
// written for (its identity), in a state that write can have left: the bytes before the splice as they were,
// then a first part of the new text and the rest of the old tail. Removed once applied.
RecoveryResult RecoverSplice(const std::string& path, const std::string& journal);

// Size of the file and up to `length` bytes of its end; false when it cannot be read (a directory cannot).
bool ReadFileTail(const std::string& path, size_t length, uint64_t* size, std::string* tail);

// The stamp of the regular file open as the C library's descriptor `fd`; false when it has none.
bool StampOfDescriptor(int fd, FileStamp* stamp);
#if defined(_WIN32)
// The same for a handle of the system's own type (a HANDLE).
bool StampOfHandle(void* handle, FileStamp* stamp);
#endif

}  // namespace platform

#endif  // TESSALY_FILE_SPLICE_H
