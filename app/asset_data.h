// The data compiled in at build time: the page files and the default window icon.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/core/asset_table.h"
#include "runtime/core/context.h"

namespace quorvel {

// The three page files under "/styles.css", "/main.js" and "/index.html".
runtime::core::AssetTable asset_table();

// 256 x 256 RGBA pixels.
runtime::core::RgbaImage default_window_icon();

}  // namespace quorvel
