// Internal to TransferCore. The order in which the reading endpoints show names: the collation
// of the user's locale at secondary strength, so letter case does not count while letters,
// accents and digits do (digits compare as characters: "file10" before "file2").
#pragma once

#include <string>
#include <string_view>

struct UCollator;

namespace transfercore {

class NameOrder {
  public:
    // The order for an ICU locale name ("de_DE", "sv"; "" is the root order).
    explicit NameOrder(const std::string& locale);
    ~NameOrder();
    NameOrder(const NameOrder&) = delete;
    NameOrder& operator=(const NameOrder&) = delete;

    // The user's order, built once per process from the environment (localeFromEnvironment).
    // Safe to use from any number of threads at once.
    static const NameOrder& user();

    // The collation locale as POSIX names it: the first non-empty of LC_ALL, LC_COLLATE and
    // LANG, without its encoding and modifier ("de_DE.UTF-8@euro" is "de_DE"); "C", "POSIX"
    // and nothing at all are the root order, "".
    static std::string localeFromEnvironment(const char* lcAll, const char* lcCollate,
                                             const char* lang);

    // A byte string whose plain comparison (std::string's operator<) orders names as this
    // collation does. Names that are not valid UTF-8 are ordered as their repaired text.
    std::string key(std::string_view name) const;

  private:
    UCollator* collator_ = nullptr;  // null when ICU has no collator: case-folded bytes then
};

}  // namespace transfercore
