/*
 * Checks names and checksum files that come from outside, and orders version strings. The
 * functions share no state and touch no files; a refusal comes back as a message. The messages of
 * check_component() are sentence ends such as "is empty", so the caller puts the subject before
 * them. compare_versions() walks both strings in step, taking a run of non-digits and then a run
 * of digits in turn, until a run differs.
 */
#include "names.h"

#include <glib.h>

#include <cstdio>

namespace qserver {

base::Result<void> check_component(std::string_view name) {
    if (name.empty())
        return base::fail("is empty");
    if (name.size() > 255)
        return base::fail("is longer than 255 bytes");
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return base::fail("is not valid UTF-8");
    // The last check would refuse both names too; here they get a message of their own.
    if (name == "." || name == "..")
        return base::fail("must not be \".\" or \"..\"");
    // Going byte by byte is sound after the UTF-8 check: the bytes of a multibyte character are
    // all 0x80 or above and cannot pass for a slash or a control character.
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
    // 64 digits and 2 separator characters make 66, so the substr() calls below stay in range. A
    // line of just 66 has an empty name.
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

// Weight of one character of a non-digit run; 0 stands for "the run has ended".
int weight(std::string_view s, std::size_t i) {
    if (i >= s.size() || is_digit(s[i]))
        return 0;
    // The order is "~", end of run, letters, other characters. Thus 1.0~rc1 sorts before 1.0 (-1
    // against 0), and 1.0a after it (97 against 0).
    char c = s[i];
    if (c == '~')
        return -1;
    if (g_ascii_isalpha(c))
        return static_cast<unsigned char>(c);
    return static_cast<unsigned char>(c) + 256;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Non-digit run.
        while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
            int wa = weight(a, i), wb = weight(b, j);
            if (wa != wb)
                return wa < wb ? -1 : 1;
            if (i < a.size() && !is_digit(a[i]))
                ++i;
            if (j < b.size() && !is_digit(b[j]))
                ++j;
        }
        // Digit run, compared as a number of any length.
        while (i < a.size() && a[i] == '0')
            ++i;
        while (j < b.size() && b[j] == '0')
            ++j;
        std::size_t si = i, sj = j;
        while (i < a.size() && is_digit(a[i]))
            ++i;
        while (j < b.size() && is_digit(b[j]))
            ++j;
        std::string_view na = a.substr(si, i - si), nb = b.substr(sj, j - sj);
        // With leading zeros gone, the longer run is the larger number: in 1.9 and 1.10, "9" is
        // shorter than "10".
        if (na.size() != nb.size())
            return na.size() < nb.size() ? -1 : 1;
        if (int c = na.compare(nb); c != 0)
            return c < 0 ? -1 : 1;
    }
    // Versions equal by runs, as 1.0 and 1.00, are told apart by their bytes, so 0 means identical
    // strings.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace qserver
