/*
 * The order is Open, writing through Stream, then Commit. Until a Commit succeeds, the destructor
 * closes the stream and removes the temporary file.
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
        // An open file cannot be removed on Windows, so the stream goes first.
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

std::string ReplacementFile::Obstacle() const {
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(platform::FsPath(temporary_), error);
    // symlink_status does not follow links, so even a link to a regular file is named as an
    // obstacle.
    if (error || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status))
        return std::string();
    if (std::filesystem::is_directory(status)) return " (临时文件的位置被目录占用: " + temporary_ + ")";
    return " (临时文件的位置被占用: " + temporary_ + ")";
}

bool ReplacementFile::Commit() {
    stream_.flush();
    // Checked before and after close, since buffered bytes may fail only on their way to the disk.
    bool written = !stream_.fail();
    stream_.close();
    if (!written || stream_.fail()) return false;
    std::error_code error;
    std::filesystem::rename(platform::FsPath(temporary_), platform::FsPath(target_), error);
    if (error) return false;
    committed_ = true;
    return true;
}
