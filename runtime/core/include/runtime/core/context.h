// The read-only record a program hands to the runtime: settings, page files, icon, package
// information and the command permissions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/core/asset_table.h"
#include "runtime/core/capabilities.h"
#include "runtime/core/config.h"
#include "runtime/core/semver.h"

namespace runtime::core {

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the build name
};

// Raw RGBA pixels, rows top to bottom, used as stored.
struct RgbaImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

struct Context {
    Config config;
    AssetTable assets;
    RgbaImage default_window_icon;
    PackageInfo package_info;
    CapabilitySet capabilities;
};

}  // namespace runtime::core
