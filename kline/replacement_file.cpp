/*
 * Ties the temporary file's life to the object: Open truncates it, Commit turns it into the
 * target, and the destructor deletes it unless Commit succeeded.
 */
#include "replacement_file.h"
#include "paths.h"

#include <filesystem>
#include <system_error>
#include <utility>

ReplacementFile::ReplacementFile(std::string target)
    : target_(std::move(target)), temporary_(target_ + ".tmp") {}

ReplacementFile::~ReplacementFile() {
    if (committed_) return;
    try {
        if (stream_.is_open()) stream_.close();
        std::error_code ignored;
        std::filesystem::remove(platform::FsPath(temporary_), ignored);
    } catch (...) {
    }
}

bool ReplacementFile::Open() {
    stream_.open(temporary_, std::ios::out | std::ios::binary | std::ios::trunc);
    return stream_.is_open();
}

bool ReplacementFile::Commit() {
    // Pushes the buffered bytes out first, so that a full disk shows up here and not after the
    // rename.
    stream_.flush();
    bool written = !stream_.fail();
    stream_.close();
    if (!written || stream_.fail()) return false;
    std::error_code error;
    std::filesystem::rename(platform::FsPath(temporary_), platform::FsPath(target_), error);
    if (error) return false;
    committed_ = true;
    return true;
}
