// Names from the phone: a safe upload name is one plain, non-empty file name that can never
// step out of the upload folder or hide in it, nor read otherwise than it is; the free name
// chosen for it in a folder that already holds some of its numbered forms is really free,
// still safe and short enough for the folder, however long the phone's name was.
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/Text.hpp"
#include "upload/UploadNames.hpp"

namespace fs = std::filesystem;
using namespace transfercore;

namespace {

void checkSafe(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.front() == '.') std::abort();
    if (!text::isValidUtf8(name)) std::abort();
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == ':' || c == '\\' || byte < 0x20 || byte == 0x7F) std::abort();
    }
    if (text::trimSpaces(name).size() != name.size()) std::abort();
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (text::layoutControlAt(name, i) != 0) std::abort();  // nothing that reorders text
    }
}

// A name the folder can hold: one that fits its limit and is cut only between characters.
void checkFits(std::string_view name, std::size_t limit) {
    checkSafe(name);
    if (name.size() > limit) std::abort();
}

struct Folder {
    fs::path path;
    Folder() {
        char pattern[] = "/tmp/pellorin-fuzz-names-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string safe = uploadnames::safeUploadName(input);
    checkSafe(safe);
    if (uploadnames::safeUploadName(safe) != safe) std::abort();  // already safe stays as it is
    static const std::size_t limit = uploadnames::nameLimit(folder.path);
    checkFits(uploadnames::randomlyPrefixed(safe, limit), limit);

    // Take the name and its first two numbered forms, then ask for a free one.
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(folder.path, ignored)) {
        fs::remove_all(entry.path(), ignored);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string taken = uploadnames::uniqueName(folder.path, safe, 3);
        checkFits(taken, limit);
        std::ofstream(folder.path / taken) << i;
        if (!fs::exists(fs::symlink_status(folder.path / taken))) std::abort();  // it could be made
    }
    const std::string chosen = uploadnames::uniqueName(folder.path, safe, 3);
    if (fs::exists(fs::symlink_status(folder.path / chosen))) std::abort();
    checkFits(chosen, limit);
    return 0;
}
