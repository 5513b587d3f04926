// The page's files, built into the program (web_assets.cpp is generated
// from web/ at build time).
#pragma once

#include <cstddef>

namespace panel {

struct WebAsset {
    const char *path; // "/index.html"
    const char *contentType;
    const char *data;
    std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

} // namespace panel
