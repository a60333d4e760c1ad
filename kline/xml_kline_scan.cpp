#include "xml_kline_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "file_splice.h"

namespace xmlkline {

namespace {

const char kTradingDayMarker[] = "<TradingDay day=\"";
const char kDocumentStart[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<KlineData ";

// Where the closing line holding the tag starts when it is the last non-blank line of text[0, end);
// npos otherwise.
size_t ClosingLineStart(const std::string& text, size_t end, const std::string& tag) {
    size_t last = end;
    while (last > 0 && (text[last - 1] == '\r' || text[last - 1] == '\n' || text[last - 1] == ' ' ||
                        text[last - 1] == '\t')) {
        --last;
    }
    if (last < tag.size() || text.compare(last - tag.size(), tag.size(), tag) != 0) return std::string::npos;
    size_t start = last - tag.size();
    while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
    if (start > 0 && text[start - 1] != '\n') return std::string::npos;
    return start;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The end of the last whole line of text[0, end) that ends a record or opens or closes an element; 0 when
// there is none.
size_t EndOfLastWholeElementLine(const std::string& text, size_t end) {
    size_t whole = 0;
    for (size_t lineStart = 0; lineStart < end;) {
        const size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos || lineEnd >= end) break;
        const std::string line = Trimmed(text.substr(lineStart, lineEnd - lineStart));
        if (line == "</K>" || line == "</TradingDay>" || line.rfind(kTradingDayMarker, 0) == 0 ||
            line.rfind("<KlineData ", 0) == 0) {
            whole = lineEnd + 1;
        }
        lineStart = lineEnd + 1;
    }
    return whole;
}

// A line this library writes: a fixed head, then (when `open`) a value of characters other than `stop`,
// CR and LF, then a fixed end.
struct OwnLine {
    const char* head;
    bool open;
    char stop;
    const char* end;
};

const OwnLine kOwnLines[] = {
    {"    <K>\r\n", false, 0, ""},
    {"    </K>\r\n", false, 0, ""},
    {"  </TradingDay>\r\n", false, 0, ""},
    {"</KlineData>\r\n", false, 0, ""},
    {"  <TradingDay day=\"", true, '"', "\">\r\n"},
    {"      <t>", true, '<', "</t>\r\n"},
    {"      <o>", true, '<', "</o>\r\n"},
    {"      <h>", true, '<', "</h>\r\n"},
    {"      <l>", true, '<', "</l>\r\n"},
    {"      <c>", true, '<', "</c>\r\n"},
    {"      <v>", true, '<', "</v>\r\n"},
    {"      <to>", true, '<', "</to>\r\n"},
    {"      <pc>", true, '<', "</pc>\r\n"},
    {"      <tc>", true, '<', "</tc>\r\n"},
};

// True when text[start, end) is the line, whole, or (when not `whole`) a first part of it.
bool MatchesOwnLine(const std::string& text, size_t start, size_t end, const OwnLine& line, bool whole) {
    const size_t length = end - start;
    const size_t head = std::strlen(line.head);
    if (!line.open) {
        return whole ? length == head && text.compare(start, length, line.head) == 0
                     : length <= head && text.compare(start, length, line.head, length) == 0;
    }
    if (length <= head) return !whole && text.compare(start, length, line.head, length) == 0;
    if (text.compare(start, head, line.head) != 0) return false;
    size_t at = start + head;
    while (at < end && text[at] != line.stop && text[at] != '\r' && text[at] != '\n') ++at;
    const size_t rest = end - at;
    const size_t tail = std::strlen(line.end);
    if (whole) return rest == tail && text.compare(at, rest, line.end) == 0;
    return rest <= tail && text.compare(at, rest, line.end, rest) == 0;
}

// True when text[start, end) is a run of lines this library writes, the last of them possibly cut short.
bool IsOwnLinesCut(const std::string& text, size_t start, size_t end) {
    while (start < end) {
        const size_t lineEnd = text.find('\n', start);
        const bool whole = lineEnd != std::string::npos && lineEnd < end;
        const size_t stop = whole ? lineEnd + 1 : end;
        bool matched = false;
        for (const OwnLine& line : kOwnLines) {
            if (MatchesOwnLine(text, start, stop, line, whole)) {
                matched = true;
                break;
            }
        }
        if (!matched) return false;
        start = stop;
    }
    return true;
}

// True when what follows text[0, whole) is what an append of this library leaves when it is cut short: a
// first part of its own lines, then what its write had not yet reached of the closing lines it was written
// over (and blank space after them). Anything else was put there by another writer and stays.
bool IsTornAppend(const std::string& text, size_t whole) {
    size_t blank = text.size();
    while (blank > whole && (text[blank - 1] == ' ' || text[blank - 1] == '\t' || text[blank - 1] == '\r' ||
                             text[blank - 1] == '\n')) {
        --blank;
    }
    if (IsOwnLinesCut(text, whole, blank)) return true;
    // The closing lines, without the line end that the blank space took.
    for (const std::string closing : {"  </TradingDay>\r\n</KlineData>", "</KlineData>"}) {
        for (size_t rest = 1; rest <= closing.size() && rest <= blank - whole; ++rest) {
            const size_t split = blank - rest;
            if (text.compare(split, rest, closing, closing.size() - rest, rest) == 0 &&
                IsOwnLinesCut(text, whole, split)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

XmlFileState ScanXmlFile(const std::string& content) {
    XmlFileState state;
    state.read = true;
    state.keep = content.size();
    size_t rootClose = ClosingLineStart(content, content.size(), "</KlineData>");
    if (rootClose != std::string::npos) {
        state.keep = rootClose;
        size_t dayClose = ClosingLineStart(content, rootClose, "</TradingDay>");
        if (dayClose != std::string::npos) state.keep = dayClose;
    }
    // An append cut short by a crash leaves part of its lines before the end, and may leave part of the old
    // closing lines after them: when what follows the last whole line that ends a record or opens or closes
    // an element is just that, it goes. Lines of another writer there stay.
    const size_t whole = EndOfLastWholeElementLine(content, state.keep);
    if (whole > 0) {
        if (content.find_first_not_of(" \t\r\n", whole) < state.keep && IsTornAppend(content, whole)) {
            state.keep = whole;
        }
    } else if (const std::string start = kDocumentStart;
               content.compare(0, std::min(content.size(), start.size()), start, 0,
                               std::min(content.size(), start.size())) == 0) {
        // The first write of the file was cut off before its root line was whole.
        state.noDocument = true;
        state.keep = 0;
    }
    size_t lineStart = 0;
    while (lineStart < state.keep) {
        size_t lineEnd = content.find('\n', lineStart);
        if (lineEnd == std::string::npos || lineEnd > state.keep) lineEnd = state.keep;
        const std::string line = content.substr(lineStart, lineEnd - lineStart);
        size_t marker = line.find(kTradingDayMarker);
        if (marker != std::string::npos) {
            size_t valueStart = marker + sizeof(kTradingDayMarker) - 1;
            size_t quote = line.find('"', valueStart);
            if (quote != std::string::npos) {
                state.lastDay = line.substr(valueStart, quote - valueStart);
                state.dayLine = lineStart;
                state.dayLineText = content.substr(lineStart, std::min(lineEnd + 1, state.keep) - lineStart);
            }
            state.dayOpen = true;
            if (quote != std::string::npos && lineEnd < state.keep && content[lineEnd] == '\n' &&
                line.find_first_not_of(" \t\r") == marker) {
                state.anchored = true;
            }
        } else if (line.find("</TradingDay>") != std::string::npos) {
            state.dayOpen = false;
        }
        lineStart = lineEnd + 1;
    }
    return state;
}

bool ReadXmlFileState(const std::string& path, size_t window, XmlFileState* state, bool* empty) {
    *empty = false;
    for (;;) {
        uint64_t size = 0;
        std::string tail;
        // One byte more than the window: the text read is cut after its first line end, so it starts a line.
        if (!platform::ReadFileTail(path, window + 1, &size, &tail)) return false;
        if (size == 0) {
            *empty = true;
            return true;
        }
        if (tail.size() == size) {
            *state = ScanXmlFile(tail);
            return true;
        }
        // Every scan of the file's text looks back from its end no further than the last line that opens a
        // TradingDay element with its date; lines read from after a line end decide it once they hold one.
        const size_t cut = tail.find('\n');
        if (cut != std::string::npos) {
            XmlFileState part = ScanXmlFile(tail.substr(cut + 1));
            if (part.anchored) {
                part.keep += static_cast<size_t>(size - tail.size()) + cut + 1;
                part.dayLine += static_cast<size_t>(size - tail.size()) + cut + 1;
                *state = part;
                return true;
            }
        }
        window = window > size / 8 ? static_cast<size_t>(size) : window * 8;
    }
}

namespace {

// The newest 'D' of text[0, end): the lines of records hold none, so this finds the last line that names a
// TradingDay (or the root) at once.
size_t LastD(const std::string& text, size_t end) {
    if (end == 0) return std::string::npos;
#if defined(__GLIBC__)
    const void* hit = memrchr(text.data(), 'D', end);
    return hit == nullptr ? std::string::npos
                          : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
#else
    return text.rfind('D', end - 1);
#endif
}

}  // namespace

bool ReadOwnXmlEnd(const platform::FileWriteLock& lock, XmlFileState* state) {
    static const std::string kEnd = "    </K>\r\n  </TradingDay>\r\n</KlineData>\r\n";
    static const std::string kDayHead = "  <TradingDay day=\"";
    const size_t kClosing = kEnd.size() - 10;  // the two closing lines
    const size_t kDAt = 10;                    // where the 'D' of "TradingDay" stands in its line
    if (!lock.OnFile()) return false;
    const uint64_t size = lock.stamp().size;
    if (size < kEnd.size()) return false;
    uint64_t start = size;  // of the bytes read so far, which end at the end of the file
    std::string text;
    size_t chunk = 16 * 1024;
    size_t limit = 0;  // 'D's are looked for below this point of `text`
    for (;;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, start));
        std::string piece;
        if (length == 0 || !lock.ReadAt(start - length, length, &piece)) return false;
        const bool first = text.empty();
        text.insert(0, piece);
        start -= length;
        chunk *= 4;
        if (first) {
            if (text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0) return false;
            limit = text.size() - kClosing;
        } else {
            limit += length;
        }
        const size_t d = LastD(text, limit);
        if (d == std::string::npos) {
            if (start == 0) return false;
            limit = 0;
            continue;
        }
        // Too near the start of what was read to see its line: read further back and look again.
        if (d < kDAt + 1 && start > 0) {
            limit = d + 1;
            continue;
        }
        const size_t line = d - std::min(d, kDAt);
        if (d < kDAt + 1 || text[line - 1] != '\n' || text.compare(line, kDayHead.size(), kDayHead) != 0)
            return false;
        const size_t value = line + kDayHead.size();
        const size_t quote = text.find_first_of("\"<>\r\n", value);
        if (quote == std::string::npos || text.compare(quote, 4, "\">\r\n") != 0) return false;
        XmlFileState own;
        own.read = true;
        own.keep = static_cast<size_t>(size - kClosing);
        own.lastDay = text.substr(value, quote - value);
        own.dayOpen = true;
        own.anchored = true;
        own.dayLine = static_cast<size_t>(start + line);
        own.dayLineText = text.substr(line, quote + 4 - line);
        *state = own;
        return true;
    }
}

}  // namespace xmlkline
