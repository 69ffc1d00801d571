// Internal to TransferCore. Pieces of JSON text written straight into a string, for the two
// answers that can hold tens of thousands of entries (the folder listing and the tree): building
// a document tree for them first costs more than reading the folder. Strings come out byte for
// byte as HTTPResponse::serialize writes them, invalid UTF-8 replaced the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace transfercore::jsontext {

// Appends `text` as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view text);

// Appends a signed integer in decimal.
void appendInteger(std::string& out, std::int64_t value);

// Appends "true" or "false".
inline void appendBool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

}  // namespace transfercore::jsontext
