#include "server/names/names.h"

#include "base/owner.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace qserver {
inline namespace names {

std::string to_nfc(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    base::Owner<gchar, g_free> normal(
        g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC));
    return normal ? std::string(normal.get()) : std::string(text);
}

base::Result<void> check_component(std::string_view name) {
    if (name.empty())
        return base::fail("is empty");
    if (name.size() > 255)
        return base::fail("is longer than 255 bytes");
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return base::fail("is not valid UTF-8");
    if (name == "." || name == "..")
        return base::fail("must not be \".\" or \"..\"");
    for (unsigned char c : name) {
        if (c == '/' || c == '\\')
            return base::fail("must not contain \"/\" or \"\\\"");
        if (c < 0x20 || c == 0x7f)
            return base::fail("must not contain control characters");
    }
    if (name.front() == '.')
        return base::fail("must not begin with \".\"");
    return {};
}

bool is_blank(std::string_view text) {
    for (char c : text)
        if (!g_ascii_isspace(c))
            return false;
    return true;
}

base::Result<std::string> parse_checksum_line(std::string_view contents, std::string_view name) {
    std::string_view line = contents;
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (line.find('\n') != std::string_view::npos) {
        return base::fail("checksum file must hold exactly one line");
    }
    if (line.size() < 66) {
        return base::fail("checksum file must hold one line \"<sha256>  <filename>\"");
    }
    std::string digest;
    for (std::size_t i = 0; i < 64; ++i) {
        char c = line[i];
        if (!g_ascii_isxdigit(c)) {
            return base::fail("checksum file must begin with 64 hexadecimal digits");
        }
        digest.push_back(g_ascii_tolower(c));
    }
    std::string_view sep = line.substr(64, 2);
    if (sep != "  " && sep != " *") {
        return base::fail(
            "checksum file must separate the digest and the file name with two spaces");
    }
    if (line.substr(66) != name) {
        return base::fail("checksum file names \"" + std::string(line.substr(66)) + "\", not \"" +
                          std::string(name) + "\"");
    }
    return digest;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The one-byte code of each character of a non-digit run, in their order: "~" first (before even
// the end of the run), then the end of a run, letters (ASCII order), and every other byte (in
// byte order, after all letters). 247 codes in all.
constexpr unsigned char kRunEnd = 1;
constexpr std::array<unsigned char, 256> kRunCodes = [] {
    std::array<unsigned char, 256> codes{};
    unsigned char next = 2;
    auto letter = [](int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    for (int c = 0; c < 256; ++c)
        if (letter(c))
            codes[static_cast<std::size_t>(c)] = next++;
    for (int c = 0; c < 256; ++c)
        if (!letter(c) && c != '~' && !(c >= '0' && c <= '9'))
            codes[static_cast<std::size_t>(c)] = next++;
    codes['~'] = 0;
    return codes;
}();

}  // namespace

char* write_version_key(char* out, std::string_view v) {
    // A number: its length without leading zeros (one byte, or 0xff and four bytes when it is
    // 255 or more), then its digits.
    auto put_number = [&](std::string_view digits) {
        std::size_t n = digits.size();
        if (n < 0xff) {
            *out++ = static_cast<char>(n);
        } else {
            *out++ = static_cast<char>(0xff);
            for (int shift = 24; shift >= 0; shift -= 8)
                *out++ = static_cast<char>((n >> shift) & 0xff);
        }
        out = std::copy(digits.begin(), digits.end(), out);
    };
    std::size_t i = 0;
    while (i < v.size()) {
        for (; i < v.size() && !is_digit(v[i]); ++i)
            *out++ = static_cast<char>(kRunCodes[static_cast<unsigned char>(v[i])]);
        *out++ = static_cast<char>(kRunEnd);
        while (i < v.size() && v[i] == '0')
            ++i;
        std::size_t start = i;
        while (i < v.size() && is_digit(v[i]))
            ++i;
        put_number(v.substr(start, i - start));
    }
    // Past its end a version reads as empty runs: an ended run, then the number 0 (no digits),
    // then an ended run, which already tells it from any longer version.
    *out++ = static_cast<char>(kRunEnd);
    put_number({});
    *out++ = static_cast<char>(kRunEnd);
    return out;
}

void append_version_key(std::string& key, std::string_view version) {
    const std::size_t at = key.size();
    key.resize_and_overwrite(at + version_key_bound(version.size()), [&](char* p, std::size_t) {
        return static_cast<std::size_t>(write_version_key(p + at, version) - p);
    });
}

int compare_versions(std::string_view a, std::string_view b) {
    std::string ka, kb;
    append_version_key(ka, a);
    append_version_key(kb, b);
    int c = ka.compare(kb);
    if (c == 0)
        c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace names
}  // namespace qserver
