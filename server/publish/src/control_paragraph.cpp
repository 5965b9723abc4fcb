/*
 * Splits one control paragraph into fields under strict rules, then has libapt-pkg read the result
 * and compares the two readings. The text is cut into lines, each line opens a field or extends
 * the last one, and the values are derived from the stored text once every line is in. A paragraph
 * is returned only when apt agrees on the count, order, text and values. Nothing is kept between
 * calls.
 */
#include "control_paragraph.h"

#include <apt-pkg/tagfile.h>

#include <strings.h>

namespace qserver {
inline namespace publish {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string line_name(std::size_t number) {
    return "line " + std::to_string(number);
}

// The lengths are compared first, since strncasecmp over a's length alone would let "Size" match
// "Size-Extra".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool is_control_field_name(std::string_view name) {
    if (name.empty() || name.front() == '#' || name.front() == '-')
        return false;
    // Bytes of 0x80 and above fail either way: as a negative char they are below '!', as an
    // unsigned one above '~'.
    for (char c : name)
        if (c < '!' || c > '~' || c == ':')
            return false;
    return true;
}

// The pointer leads into `fields`, so it holds only while that vector is unchanged.
const ControlField* ControlParagraph::find(std::string_view name) const {
    for (const auto& f : fields)
        if (same_name(f.name, name))
            return &f;
    return nullptr;
}

base::Result<ControlParagraph> split_control_paragraph(std::string_view text) {
    // Lines as apt and dpkg see them: "\r\n" ends a line as "\n" does; any other carriage return
    // would be a byte of the line to one reader and a line break to another.
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // One carriage return is dropped, no more: "a\r\r\n" leaves "a\r", which the check below
        // refuses.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
    }
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty())
        ++first;
    std::size_t last = lines.size();
    while (last > first && lines[last - 1].empty())
        --last;

    ControlParagraph p;
    for (std::size_t i = first; i < last; ++i) {
        const std::string_view line = lines[i];
        const std::string where = line_name(i + 1);
        for (char c : line) {
            // Unsigned, so that UTF-8 bytes are not taken for values below 0x20.
            const auto u = static_cast<unsigned char>(c);
            if (c == '\r')
                return base::fail(where + " holds a carriage return that does not end it");
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return base::fail(where + " holds a control character");
        }
        // The blank lines at both ends are gone, so this one has text before and after it.
        if (line.empty())
            return base::fail("more than one paragraph (" + where + " is blank)");
        if (is_blank(line.front())) {
            if (p.fields.empty())
                return base::fail(where + " continues a field that is not there");
            if (trim_end(line).empty())
                return base::fail(where + " holds only blanks");
            ControlField& f = p.fields.back();
            f.text += line;
            f.text += "\n";
            continue;
        }
        if (line.front() == '#')
            return base::fail(where + " is a comment, which package indexes do not allow");
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return base::fail(where + " is neither a field nor the continuation of one");
        const std::string_view name = line.substr(0, colon);
        // A blank before the colon fails here: "Package : x" gives the name "Package " with its
        // space.
        if (!is_control_field_name(name))
            return base::fail(where + " does not begin with a field name");
        for (const auto& f : p.fields)
            if (same_name(f.name, name))
                return base::fail("the field " + std::string(name) + " is given twice");
        ControlField f;
        f.name = name;
        // The line break is written anew, so "\r\n" in the input is "\n" here.
        f.text = std::string(line) + "\n";
        p.fields.push_back(std::move(f));
    }
    if (p.fields.empty())
        return base::fail("no field");
    // The value as apt's reader gives it: from after the colon, blanks and line breaks dropped at
    // both ends, the lines between as written.
    for (auto& f : p.fields) {
        // For "Package: foo\n" this skips 8 bytes and leaves " foo\n", which is trimmed to "foo".
        std::string_view value = std::string_view(f.text).substr(f.name.size() + 1);
        while (!value.empty() && (is_blank(value.front()) || value.front() == '\n'))
            value.remove_prefix(1);
        f.value = std::string(trim_end(value));
    }
    std::string whole;
    for (const auto& f : p.fields)
        whole += f.text;
    if (auto same = apt_reads_the_same(p, whole); !same)
        return std::unexpected(same.error());
    return p;
}

base::Result<void> apt_reads_the_same(const ControlParagraph& p, std::string_view text) {
    std::string buffer(text);
    // The text's own last "\n" and this one make the blank line that ends a stanza for apt. The
    // buffer must outlive `section`, which points into it.
    buffer += "\n";
    pkgTagSection section;
    if (!section.Scan(buffer.data(), buffer.size()))
        return base::fail("apt cannot read it as one paragraph");
    // Checked before the loop, which uses apt's index on our fields.
    if (section.Count() != p.fields.size())
        return base::fail("apt reads " + std::to_string(section.Count()) + " fields in it, not " +
                          std::to_string(p.fields.size()));
    for (unsigned i = 0; i < section.Count(); ++i) {
        const ControlField& f = p.fields[i];
        const char* start = nullptr;
        const char* stop = nullptr;
        section.Get(start, stop, i);
        std::string_view got(start, static_cast<std::size_t>(stop - start));
        if (trim_end(got) != trim_end(f.text))
            return base::fail("apt reads the field " + f.name + " otherwise");
        // Looked up by name, not by position, so a name that leads apt to another field shows as a
        // different value.
        const APT::StringView value = section.Find(APT::StringView(f.name.data(), f.name.size()));
        if (trim_end(std::string_view(value.data(), value.size())) != f.value)
            return base::fail("apt reads the value of " + f.name + " otherwise");
    }
    return {};
}

}  // namespace publish
}  // namespace qserver
