// Internal to TransferCore. The browser page's files, built into the library from web/ by
// web/Embed.cmake so the single binary serves them.
#pragma once

#include <span>
#include <string_view>

namespace transfercore::web {

struct Asset {
    std::string_view path;  // as requested: "/" for the page, "/web/{name}-{version}.{ext}"
    std::string_view type;  // Content-Type
    std::string_view body;
    bool versioned;  // its name changes with its contents, so it may be cached for good
};

std::span<const Asset> pageAssets();

}  // namespace transfercore::web
