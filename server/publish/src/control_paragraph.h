// One paragraph of Debian's control format (a package's control file, a stanza of a Packages
// index), split into its fields by rules strict enough that no line can be read two ways, and
// then read again by libapt-pkg's own reader of the format: a paragraph is taken only when apt
// finds the very fields, in the same order with the same values, that the server's checks look
// at. So a field given twice (apt keeps the last, a check the first), a carriage return inside a
// line (which a copy that drops it turns into a line of its own), a line of blanks, a comment, a
// second paragraph or a line that is neither a field nor a continuation are refused. Pure.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

struct ControlField {
    std::string name;   // as written ("Pre-Depends")
    std::string value;  // as apt's reader gives it: from after the colon to the field's end,
                        // blanks and line breaks dropped at both ends, the lines between as
                        // written (joined by "\n")
    std::string text;   // the field's lines as written, each ending in "\n"
};

struct ControlParagraph {
    std::vector<ControlField> fields;
    // The field named so (compared as apt does, ignoring case), or nullptr.
    const ControlField* find(std::string_view name) const;
};

// Splits `text` (lines ending in "\n" or "\r\n"; blank lines before and after are dropped).
// Fails with a one-line reason that names the line or the field.
base::Result<ControlParagraph> split_control_paragraph(std::string_view text);

// Whether libapt-pkg's reader finds exactly `paragraph`'s fields in `text` followed by a blank
// line (the stanza as a Packages index holds it); the reason when it does not.
base::Result<void> apt_reads_the_same(const ControlParagraph& paragraph, std::string_view text);

// A field name of the format: printable ASCII without blanks or ":", not beginning with "#"
// or "-".
bool is_control_field_name(std::string_view name);

}  // namespace publish
}  // namespace qserver
