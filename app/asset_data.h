// The data compiled in at build time: the page files and the default window icon.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/core/asset_table.h"
#include "runtime/core/context.h"

namespace quorvel {

// The page files, each under "/" and its name: the document, its style sheet and its script
// ("/index.html", "/styles.css", "/main.js"), and three more that the script starts as workers:
// "/checksum-worker.js", "/checksum-reader.js" and the vendored SHA-256
// "/hash-wasm-sha256.js". They digest a package file slice by slice off the page's thread, since
// the platform's one-shot digest would read a multi-GiB file whole into memory.
runtime::core::AssetTable asset_table();

// 256 x 256 RGBA pixels.
runtime::core::RgbaImage default_window_icon();

}  // namespace quorvel
