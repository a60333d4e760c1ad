// Makes writes fail the way a full disk does, without root and without a file system of its own: a limit on
// the size of files this process writes (RLIMIT_FSIZE, with SIGXFSZ ignored), so a write that would grow a
// file past the limit stops there and reports an error. POSIX only; elsewhere Supported() is false and tests
// skip.
#ifndef TESSALY_TEST_FILE_SIZE_LIMIT_H
#define TESSALY_TEST_FILE_SIZE_LIMIT_H

#include <cstdint>

class FileSizeLimit {
  public:
    static bool Supported();
    static const char* kUnsupportedReason;

    // Files may grow to `bytes` bytes while the object lives.
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    bool active_ = false;
    uint64_t savedLimit_ = 0;
    void (*savedHandler_)(int) = nullptr;
};

#endif  // TESSALY_TEST_FILE_SIZE_LIMIT_H
