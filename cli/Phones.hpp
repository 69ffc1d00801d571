// Internal to pellorin. The paired phones as the tool lists them, and the choice of one phone by
// what the user typed.
#pragma once

#include "transfercore/TokenStore.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pellorin {

// How many characters of a token the tool shows: enough to tell phones apart, too few to use.
inline constexpr std::size_t shownTokenLength = 8;

// "{name}  {YYYY-MM-DD HH:MM, local time}  {first 8 characters of the token}" and LF, the name
// with its controls made visible and padded with spaces to `nameWidth` characters.
std::string phoneLine(const transfercore::TokenStore::Phone& phone, std::size_t nameWidth = 0);

// phoneLine() for each phone, the names padded to the longest so the columns line up.
std::string phoneLines(const std::vector<transfercore::TokenStore::Phone>& phones);

// The phones `what` picks: those named exactly so, or when none is, those whose token starts
// with it. One phone is a match; none or several leave the choice to the user.
std::vector<transfercore::TokenStore::Phone> phonesMatching(
    const std::vector<transfercore::TokenStore::Phone>& phones, std::string_view what);

}  // namespace pellorin
