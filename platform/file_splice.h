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

// Replaces the bytes of the file from `offset` to its end by `text`, written with one call. An `offset` past
// the end is taken as the end. A missing file is created when `create` is set.
SpliceResult SpliceFileTail(const std::string& path, uint64_t offset, const std::string& text, bool create);

// Size of the file and up to `length` bytes of its end; false when it cannot be read (a directory cannot).
bool ReadFileTail(const std::string& path, size_t length, uint64_t* size, std::string* tail);

}  // namespace platform

#endif  // TESSALY_FILE_SPLICE_H
