/*
 * Lowers this process's file size limit while an object lives, then restores the limit and the
 * signal handler; on Windows it does nothing.
 */
#include "file_size_limit.h"

#if !defined(_WIN32)

#include <csignal>
#include <sys/resource.h>

const char* FileSizeLimit::kUnsupportedReason = "";

bool FileSizeLimit::Supported() {
    return true;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    savedLimit_ = limit.rlim_cur;
    // By default SIGXFSZ ends the process; ignored, the write returns an error instead.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit stays, so the destructor can raise the soft one again.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    if (active_ && getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(savedLimit_);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (savedHandler_ != SIG_ERR) std::signal(SIGXFSZ, savedHandler_);
}

#else

const char* FileSizeLimit::kUnsupportedReason = "no limit on file sizes on Windows; run natively";

bool FileSizeLimit::Supported() {
    return false;
}

FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}

#endif
