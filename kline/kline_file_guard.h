// One writer at a time for each K-line file: every writer of the process (the live text appends of any
// KlineManager, the tick conversion's writes, the TDX import) holds the file's guard for the length of its
// write, and with it an advisory lock that other processes' writers take as well. A live binary append needs
// no more than that lock, which it takes on its own descriptor (AppendWholeRecord). The guard also keeps the
// process's memory of where the file's next text record goes, so that it stays right whichever manager
// wrote last.
#ifndef TESSALY_KLINE_FILE_GUARD_H
#define TESSALY_KLINE_FILE_GUARD_H

#include <cstdint>
#include <string>

#include "file_lock.h"
#include "file_splice.h"
#include "replacement_file.h"

// Where the next record of an XML or JSON K-line file goes, as its last writer in this process left it. Used
// only after the file is seen to hold these very bytes.
struct KlineFileEnd {
    bool known = false;
    platform::FileStamp stamp;  // the file's stamp after that write
    uint64_t offset = 0;        // the next record goes in here
    std::string closing;        // the bytes from offset to the end of the file
    std::string lastDay;        // XML: the date of the open TradingDay element, as written
    uint64_t dayLine = 0;       // XML: where the line that opened that element starts
    std::string dayLineText;    // XML: that line
    std::string before;         // the bytes just before offset, as written
};

class KlineFileGuard {
  public:
    // Waits until no other writer holds the file.
    explicit KlineFileGuard(const std::string& path);
    // Gives the file to the next writer; the texts reported meanwhile then reach the client.
    ~KlineFileGuard();
    KlineFileGuard(const KlineFileGuard&) = delete;
    KlineFileGuard& operator=(const KlineFileGuard&) = delete;

    // Takes the locked file's stamp again, after the holder changed the file.
    void Restamp();
    // Locks the file again after its directory was made anew: the first lock found none.
    void LockAgain(const std::string& path);
    // Renames a finished replacement over the held file (ReplacementFile::Commit) and keeps holding the file
    // of that name.
    bool Commit(ReplacementFile& replacement, const std::string& path);

    // The memory of the file's end; only its holder reads or changes it.
    KlineFileEnd& end() const;
    const platform::FileWriteLock& lock() const { return lock_; }

    // True while this thread holds a guard: texts for the client wait until the last one is given back, so
    // that a callback may write K-line files itself.
    static bool Deferring();
    static void Defer(const char* text);
    // Forgets the end of every file, as a new process would know none.
    static void ForgetFileEnds();
    static void ForgetFileEnd(const std::string& path);

    struct Entry;

  private:
    Entry* entry_;
    platform::FileWriteLock lock_;
};

#endif  // TESSALY_KLINE_FILE_GUARD_H
