#include "file_splice.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "paths.h"

namespace platform {

namespace {

// The size of a file and its bytes from offset `from` to the end, or its last `from` bytes when `fromEnd`
// is set; an offset past the end counts as the end. False when it cannot be read (a directory cannot).
bool ReadFrom(const std::string& path, uint64_t from, bool fromEnd, uint64_t* size, std::string* bytes) {
    try {
        std::error_code error;
        if (std::filesystem::is_directory(FsPath(path), error)) return false;
        std::ifstream file(path, std::ios::in | std::ios::binary | std::ios::ate);
        if (!file.is_open()) return false;
        const std::streamoff end = file.tellg();
        if (end < 0) return false;
        const uint64_t length = static_cast<uint64_t>(end);
        uint64_t start = fromEnd ? (length > from ? length - from : 0) : (from < length ? from : length);
        bytes->assign(static_cast<size_t>(length - start), '\0');
        file.seekg(static_cast<std::streamoff>(start), std::ios::beg);
        if (!bytes->empty()) file.read(&(*bytes)[0], static_cast<std::streamsize>(bytes->size()));
        if (file.gcount() != static_cast<std::streamsize>(bytes->size())) return false;
        *size = length;
        return true;
    } catch (...) {
        return false;
    }
}

// Writes `bytes` at `offset` of an existing file, unbuffered, so the bytes go out with one call.
bool WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    try {
        std::fstream file;
        file.rdbuf()->pubsetbuf(nullptr, 0);
        file.open(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!file.is_open()) return false;
        file.seekp(static_cast<std::streamoff>(offset), std::ios::beg);
        if (!bytes.empty()) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.flush();
        const bool written = static_cast<bool>(file);
        file.close();
        return written && !file.fail();
    } catch (...) {
        return false;
    }
}

}  // namespace

bool ReadFileTail(const std::string& path, size_t length, uint64_t* size, std::string* tail) {
    return ReadFrom(path, length, true, size, tail);
}

SpliceResult SpliceFileTail(const std::string& path, uint64_t offset, const std::string& text, bool create) {
    std::error_code error;
    const std::filesystem::path fsPath = FsPath(path);
    if (std::filesystem::is_directory(fsPath, error)) return SpliceResult::kOpenFailed;
    const bool existed = std::filesystem::exists(fsPath, error);
    if (!existed) {
        if (!create) return SpliceResult::kOpenFailed;
        std::ofstream created(path, std::ios::out | std::ios::binary | std::ios::app);
        if (!created.is_open()) return SpliceResult::kOpenFailed;
    }
    // The old tail is kept, to be put back when the new one does not go through.
    uint64_t size = 0;
    std::string oldTail;
    bool writable = ReadFrom(path, offset, false, &size, &oldTail);
    if (writable) {
        std::fstream probe(path, std::ios::in | std::ios::out | std::ios::binary);
        writable = probe.is_open();
    }
    if (!writable) {
        if (!existed) std::filesystem::remove(fsPath, error);
        return SpliceResult::kOpenFailed;
    }
    if (offset > size) offset = size;

    const uint64_t newSize = offset + text.size();
    bool written = WriteAt(path, offset, text);
    if (written && newSize < size) {
        std::filesystem::resize_file(fsPath, newSize, error);
        written = !error;
    }
    if (written) return SpliceResult::kWritten;

    // Back to the old bytes: the old length first (cutting what got through), then the old tail, which lies
    // within space the file held before.
    if (!existed) {
        std::filesystem::remove(fsPath, error);
    } else {
        std::filesystem::resize_file(fsPath, size, error);
        if (!oldTail.empty()) WriteAt(path, offset, oldTail);
    }
    return SpliceResult::kWriteFailed;
}

}  // namespace platform
