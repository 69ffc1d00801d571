// Public. How the core judges text it shows, for front ends that must judge it the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace transfercore::text {

// Length in bytes of the invisible character at `text[i]` that can change how the text
// around it reads: the bidirectional marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators
// (U+2028, U+2029); 0 when something else starts there.
std::size_t layoutControlAt(std::string_view text, std::size_t i);

}  // namespace transfercore::text
