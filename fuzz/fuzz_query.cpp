// Query-parameter decoding: a present value is always valid UTF-8 and never longer than the
// raw query; the first byte picks which name is looked up.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Text.hpp"
#include "transfercore/HTTPRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const names[] = {"path", "code", "device", "id", "", " ", "a b", "é"};
    transfercore::HTTPRequest request;
    request.query.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto p = request.parameter(names[data[0] % std::size(names)]);
    if (p.isPresent()) {
        if (!transfercore::text::isValidUtf8(p.value)) std::abort();
        if (p.value.size() > request.query.size()) std::abort();
    }
    return 0;
}
