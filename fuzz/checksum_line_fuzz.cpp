// The checksum file's line: a package name, a NUL, then the file's contents.
#include "server/names/names.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string_view name = split == std::string_view::npos ? "pkg.deb" : input.substr(0, split);
    std::string_view contents = split == std::string_view::npos ? input : input.substr(split + 1);
    auto digest = qserver::parse_checksum_line(contents, name);
    // An accepted line names its digest as 64 lower-case hex digits; a refused one says why.
    if (digest) {
        if (digest->size() != 64)
            std::abort();
        for (char c : *digest)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                std::abort();
    } else if (digest.error().message.empty()) {
        std::abort();
    }
    return 0;
}
