// The data compiled in at build time: the page files and the default window icon.
#pragma once

#include <cstdint>
#include <span>

#include "asset_table.h"
#include "context.h"

namespace quorvel {

// The three page files under "/styles.css", "/main.js" and "/index.html".
runtime::AssetTable asset_table();

// 256 x 256 RGBA pixels.
runtime::RgbaImage default_window_icon();

}  // namespace quorvel
