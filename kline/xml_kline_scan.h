// How an XML K-line file ends: where the next record goes, the date of the open TradingDay element, and
// what a crash left torn. Read from the end of the file, so that a first append does not cost the whole file.
#ifndef TESSALY_XML_KLINE_SCAN_H
#define TESSALY_XML_KLINE_SCAN_H

#include <cstddef>
#include <string>

#include "file_lock.h"

namespace xmlkline {

// What an append needs to know of an existing XML K-line file.
struct XmlFileState {
    std::string lastDay;      // date of the last TradingDay line, as written (escaped)
    size_t keep = 0;          // bytes kept before the new lines go on: the closing lines are cut off
    bool dayOpen = false;     // a TradingDay element is open at that point
    bool read = false;        // the file could be read
    bool noDocument = false;  // only the cut-off start of a new document: it is written anew
    // A whole line that opens a TradingDay element with its date ends before `keep`: no line before it
    // can change any of the above.
    bool anchored = false;
    // The last line before `keep` that holds a TradingDay opening with its date, and where it starts.
    size_t dayLine = 0;
    std::string dayLineText;
};

// The state of a file whose whole text is `content`.
XmlFileState ScanXmlFile(const std::string& content);

// The state of the file at `path`, as ScanXmlFile gives it for the whole text, read from the last
// `window` bytes on and more while those do not decide it. False when the file cannot be read; `empty`
// tells a file of no bytes.
bool ReadXmlFileState(const std::string& path, size_t window, XmlFileState* state, bool* empty);

// The state of a file that ends exactly as this library's appends leave it: a TradingDay line of its own
// form, then nothing that opens or closes an element but records, then the closing lines after a record.
// Reads from the end of the locked file back to that line only. False when the end is not in that form:
// ReadXmlFileState decides then.
bool ReadOwnXmlEnd(const platform::FileWriteLock& lock, XmlFileState* state);

}  // namespace xmlkline

#endif  // TESSALY_XML_KLINE_SCAN_H
