// Advisory locks that keep writers of one file apart across processes. Readers take none and are never
// refused: on Windows the locked bytes lie far past the end of any file.
#ifndef TESSALY_FILE_LOCK_H
#define TESSALY_FILE_LOCK_H

#include <string>

#include "file_splice.h"

namespace platform {

// Held by a writer of a file for the length of one write. On POSIX, while the file exists and is not empty
// the lock is the file's own flock; a writer that finds it missing or empty holds the lock of the file's
// directory instead, so two writers never create one file at once, and a file created in place is locked by
// its creator (see SpliceFileTail) before anything is written to it. A file renamed over the locked one is
// locked again. On Windows the lock is a mutex named after the file's full path, in the session: a range
// lock lives on an open handle, and a file that is open cannot be replaced by a rename there; the file is
// still opened for the holder's reads and stamp.
class FileWriteLock {
  public:
    FileWriteLock() = default;
    ~FileWriteLock() { Release(); }
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

    // Waits until the lock is held. False when neither the file nor its directory could be locked; the
    // write then goes on unguarded, as it would without locks.
    bool Acquire(const std::string& path);
#if defined(_WIN32)
    // The lock alone, without opening the file, for a writer that opens it itself.
    bool AcquireName(const std::string& path);
#endif
    void Release();

    // True when the lock is the file's own; then `stamp` is the stamp of the locked file.
    bool OnFile() const {
        return file_ >= 0;
    }
    const FileStamp& stamp() const {
        return stamp_;
    }
    // Takes the stamp of the locked file again, after its holder wrote to it.
    void Restamp();
    // Reads `length` bytes at `offset` of the locked file; false when they are not all there.
    bool ReadAt(uint64_t offset, size_t length, std::string* bytes) const;
    // Around a rename over the locked file: Windows cannot replace a file that is open, so there the handle
    // is closed for the rename and the file of that name opened again after it, while the lock, which is
    // the name's and not the handle's, stays held. Nothing to do on POSIX: writers waiting for the old file
    // find it replaced once they have it and go on to the new one.
    void SetFileAside();
    void TakeFileBack(const std::string& path);

  private:
    long long file_ = -1;       // descriptor or handle of the locked file
    long long directory_ = -1;  // descriptor of the locked directory, or on Windows the handle of the mutex
                                // named after the file
    FileStamp stamp_;
};

// Takes the lock of a file just created through the descriptor `fd` before anything is written to it; it
// goes when the descriptor is closed.
void LockCreatedFile(int fd);
// Takes the lock of the file open as the descriptor `fd` for a write that decides what to write once it holds
// it; it goes when the descriptor is closed. False when by then the path names another file (the file was
// replaced or removed while this waited). On Windows the writer holds the lock of the name already
// (AcquireName), which no one replaces the file without.
bool LockOpenFile(int fd, const std::string& path);

}  // namespace platform

#endif  // TESSALY_FILE_LOCK_H
