// Content-Length parsing: whatever parses must print back as the same number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Text.hpp"
#include "transfercore/HTTPRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    transfercore::HTTPRequest request;
    const std::string raw(reinterpret_cast<const char*>(data), size);
    request.headers["content-length"] = raw;
    const auto length = request.contentLength();
    if (!length) return 0;
    // Strip the sign and leading zeros of the trimmed input and compare with the printed value.
    std::string digits(transfercore::text::trimSpaces(raw));
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    std::string printed = std::to_string(*length);
    if (*length < 0) printed.erase(0, 1);
    if (printed != digits || (negative && *length > 0) || (!negative && *length < 0)) std::abort();
    return 0;
}
