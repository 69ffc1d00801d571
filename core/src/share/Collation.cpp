/*
 * Makes sort keys for names, so that the collator works once for each name and later comparisons
 * are of plain bytes. The process's shared order takes its locale from the environment and opens
 * one collator, which key() then only reads. Where none could be opened, keys are the names in
 * ASCII lower case.
 */
#include "share/Collation.hpp"

#include "platform/Text.hpp"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdlib>

namespace transfercore {

namespace {

std::u16string utf16(std::string_view name) {
    // One unit for each byte is enough: no UTF-8 sequence, nor the U+FFFD put for a bad one, takes
    // more UTF-16 units than it has bytes.
    std::u16string out(name.size(), u'\0');
    int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &length, name.data(), static_cast<int32_t>(name.size()), 0xFFFD, nullptr,
                         &error);
    if (U_FAILURE(error)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

NameOrder::NameOrder(const std::string& locale) {
    UErrorCode error = U_ZERO_ERROR;
    UCollator* collator = ucol_open(locale.c_str(), &error);
    if (U_FAILURE(error)) {
        if (collator != nullptr) ucol_close(collator);
        return;
    }
    ucol_setStrength(collator, UCOL_SECONDARY);
    collator_ = collator;
}

NameOrder::~NameOrder() {
    if (collator_ != nullptr) ucol_close(collator_);
}

const NameOrder& NameOrder::user() {
    // Never destroyed: workers may still be sorting names while the process exits.
    static const NameOrder* const order = new NameOrder(localeFromEnvironment(
        std::getenv("LC_ALL"), std::getenv("LC_COLLATE"), std::getenv("LANG")));
    return *order;
}

std::string NameOrder::localeFromEnvironment(const char* lcAll, const char* lcCollate,
                                             const char* lang) {
    std::string_view chosen;
    for (const char* candidate : {lcAll, lcCollate, lang}) {
        // A variable set to nothing counts as unset, so an empty LC_ALL lets LANG decide.
        if (candidate != nullptr && *candidate != '\0') {
            chosen = candidate;
            break;
        }
    }
    // Cut before the comparison below, so that "C.UTF-8" is seen as "C".
    chosen = chosen.substr(0, chosen.find_first_of(".@"));
    if (chosen == "C" || chosen == "POSIX") return {};
    return std::string(chosen);
}

std::string NameOrder::key(std::string_view name) const {
    if (collator_ == nullptr) return text::asciiLower(name);
    const std::u16string text = utf16(name);
    const auto* chars = reinterpret_cast<const UChar*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    // A first guess: 36 bytes for a name of 10 units. ICU returns the size it needs even when the
    // key does not fit, so a second call is enough.
    std::string key(text.size() * 2 + 16, '\0');
    int32_t needed =
        ucol_getSortKey(collator_, chars, length, reinterpret_cast<uint8_t*>(key.data()),
                        static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed = ucol_getSortKey(collator_, chars, length, reinterpret_cast<uint8_t*>(key.data()),
                                 needed);
    }
    // The key's own terminating zero byte is not part of the comparison.
    key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
    return key;
}

}  // namespace transfercore
