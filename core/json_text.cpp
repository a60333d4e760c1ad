#include "json_text.h"

namespace {

// nlohmann's type error for a string that is not valid UTF-8.
constexpr int kInvalidUtf8Error = 316;

}  // namespace

std::string PrintJson(const nlohmann::json& document, int indent, bool* replaced) {
    if (replaced != nullptr) *replaced = false;
    try {
        return document.dump(indent);
    } catch (const nlohmann::json::type_error& error) {
        if (error.id != kInvalidUtf8Error) throw;
    }
    // Valid texts print the same either way; the strict pass only tells whether anything was replaced.
    if (replaced != nullptr) *replaced = true;
    return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
