// The printed text of the library's JSON documents. Vendor and client texts (instrument IDs above all) are
// often GBK, which a JSON text cannot carry: their bytes that are not UTF-8 are printed as U+FFFD
// replacement characters instead of failing the whole document.
#ifndef TESSALY_JSON_TEXT_H
#define TESSALY_JSON_TEXT_H

#include <string>

#include <nlohmann/json.hpp>

// The document printed with `indent` spaces (compact below 0). Sets *replaced when a text had to be
// repaired; other failures of the printer are thrown.
std::string PrintJson(const nlohmann::json& document, int indent, bool* replaced = nullptr);

#endif  // TESSALY_JSON_TEXT_H
