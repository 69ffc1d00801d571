// The phone's paths: an accepted path has no empty, hidden, "." or ".." component and no NUL,
// so joining it to the shared folder can only ever name something below it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "share/Paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto logical = transfercore::paths::parseLogical(input);
    if (!logical) return 0;
    std::string joined;
    for (const std::string& component : logical->components) {
        if (component.empty() || component.front() == '.') std::abort();
        if (component.find('/') != std::string::npos) std::abort();
        if (component.find('\0') != std::string::npos) std::abort();
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    if (joined != logical->text) std::abort();
    const std::string location = transfercore::paths::join("/srv/share", logical->text);
    if (!transfercore::paths::isWithin("/srv/share", location)) std::abort();
    return 0;
}
