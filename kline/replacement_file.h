// A file that replaces another as a whole: written beside it under a temporary name and renamed over it only
// when every byte went out, so a failure or crash mid-write leaves the old file whole.
#ifndef TESSALY_REPLACEMENT_FILE_H
#define TESSALY_REPLACEMENT_FILE_H

#include <fstream>
#include <string>

class ReplacementFile {
  public:
    explicit ReplacementFile(std::string target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Opens the temporary file, empty, in binary mode; false when it cannot be opened.
    bool Open();
    // After a failed Open: the words that name what holds the temporary file's place, when something that is
    // not a file does (" (...)"); empty otherwise.
    std::string Obstacle() const;
    std::ofstream& Stream() { return stream_; }
    // True when the stream has reported no error so far.
    bool Good() const { return !stream_.fail(); }
    // Closes the temporary file and renames it over the target; false (and the target untouched) when the
    // stream failed or the rename did.
    bool Commit();

  private:
    std::string target_;
    std::string temporary_;
    std::ofstream stream_;
    bool committed_ = false;
};

#endif  // TESSALY_REPLACEMENT_FILE_H
