// Texts of the vendor's records, whose fixed-size text fields may be filled to their last byte.
#ifndef TESSALY_VENDOR_TEXT_H
#define TESSALY_VENDOR_TEXT_H

#include <algorithm>
#include <cstddef>
#include <string>

// The bytes of a vendor text field up to its terminator, never past the field: a field without one gives
// all of its bytes.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, std::find(field, field + N, '\0'));
}

#endif  // TESSALY_VENDOR_TEXT_H
