// The rules a Debian binary package's control fields must meet before a stanza of them is
// published: what apt's list parser (libapt-pkg's debListParser, which every client runs on
// every stanza of a release at `apt-get update`) reads, checked with the parts of libapt-pkg
// that offer apt's rules (its relation parser), and with dpkg's syntax of names, versions and
// architectures where apt takes anything (a name it would store and never match, a version
// dpkg refuses to install). One field that apt fails on fails the update of every client of the
// release, so a package whose fields break one rule is not published; the reason names the
// field. Pure.
#pragma once

#include "control_paragraph.h"

#include "base/result.h"

#include <string>
#include <string_view>

namespace qserver {
inline namespace publish {

// A package name: lower-case letters, digits, "+", "-" and ".", beginning with a letter or digit.
bool is_package_name(std::string_view name);
// A version: [EPOCH:]UPSTREAM[-REVISION], the epoch digits, the upstream version beginning with a
// digit and made of letters, digits and ".+~-:" ("-" only with a revision, ":" only with an
// epoch), the revision of letters, digits and ".+~".
bool is_version(std::string_view version);
// An architecture name: lower-case letters, digits and "-", beginning with a letter or digit.
bool is_architecture_name(std::string_view name);

// The relation fields apt parses and how each may be written.
struct RelationRules {
    bool alternatives = true;  // "a | b"
    bool any_operator = true;  // else only "(= VERSION)" (Provides)
};

// Checks the value of a relation field ("a (>= 1), b | c:any") with apt's own relation parser,
// each name and version with the rules above, and no group ending in "|" (which apt keeps as
// an alternative of nothing). Fails with the reason, without the field's name.
base::Result<void> check_relations(std::string_view value, const RelationRules& rules);

// Checks every field of a package's control paragraph that apt reads; the reason names the
// field ("the control file's Depends ...").
base::Result<void> check_control_fields(const ControlParagraph& paragraph);

}  // namespace publish
}  // namespace qserver
