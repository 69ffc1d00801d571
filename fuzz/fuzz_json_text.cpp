// The listing's JSON strings against the library writer the other answers use: the same bytes
// for every input, valid UTF-8 or not.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/JsonText.hpp"
#include "transfercore/HTTPResponse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string written;
    transfercore::jsontext::appendString(written, text);
    if (written != transfercore::HTTPResponse::serialize(text)) std::abort();
    return 0;
}
