// The paired.txt loader: any UTF-8 text loads without crashing, and saving what was loaded
// then loading it again gives the same phones.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Text.hpp"
#include "transfercore/TokenStore.hpp"

using transfercore::TokenStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!transfercore::text::isValidUtf8(text)) return 0;
    const auto phones = TokenStore::parse(text);
    const std::string saved = TokenStore::format(phones);
    const auto again = TokenStore::parse(saved);
    if (again.size() != phones.size()) std::abort();
    for (std::size_t i = 0; i < phones.size(); ++i) {
        if (again[i].token != phones[i].token || again[i].device != phones[i].device) std::abort();
    }
    if (TokenStore::format(again) != saved) std::abort();
    return 0;
}
