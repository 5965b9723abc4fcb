/*
 * Decides whether a control paragraph is acceptable. check_control_fields first demands three
 * fields, then hands each field of the paragraph to check_field, which picks a check by the
 * field's name. Relation fields go on to check_relations, which walks the value with apt's own
 * parser and tests names and versions with the same predicates that serve Package and Version. An
 * inner check gives only a reason and its caller adds the context, so the final message names the
 * field. The first failure ends the whole check.
 */
#include "deb_field_rules.h"

#include <apt-pkg/deblistparser.h>
#include <apt-pkg/pkgcache.h>

#include <algorithm>
#include <array>

namespace qserver {
inline namespace publish {

namespace {

// Compares plain ranges, so the answer does not depend on the locale, and bytes outside ASCII are
// refused whether char is signed or not.
bool is_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_alnum(char c) {
    return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z');
}

// Takes a plain function pointer, so a lambda passed here must capture nothing. An empty string
// gives true, which is why callers test for emptiness themselves.
bool all_of(std::string_view s, bool (*ok)(char)) {
    return std::all_of(s.begin(), s.end(), ok);
}

// Keeps a reason short and on one line: newlines of a folded field become blanks, and a value of
// 75 bytes shows its first 60 and then "...".
std::string quoted(std::string_view value) {
    constexpr std::size_t kShown = 60;
    std::string out = "\"";
    for (char c : value.substr(0, kShown))
        out += c == '\n' ? ' ' : c;
    if (value.size() > kShown)
        out += "...";
    return out + "\"";
}

// Fields whose value is yes or no (apt sets a flag of the package from each).
constexpr std::array kFlagFields = {"Essential", "Important", "Protected", "Build-Essential"};

struct RelationField {
    const char* name;
    // In the table below, {} keeps both defaults (alternatives and any operator), {false, true}
    // forbids only "|", and {false, false} also limits versions to "=".
    RelationRules rules;
};
// Every relation field apt's list parser reads (Optional: an old name of Suggests that it still
// reads), and those that name other packages' versions for archive tools.
constexpr std::array kRelationFields = {
    RelationField{"Pre-Depends", {}},
    RelationField{"Depends", {}},
    RelationField{"Recommends", {}},
    RelationField{"Suggests", {}},
    RelationField{"Enhances", {}},
    RelationField{"Optional", {}},
    RelationField{"Conflicts", {false, true}},
    RelationField{"Breaks", {false, true}},
    RelationField{"Replaces", {false, true}},
    RelationField{"Provides", {false, false}},
    RelationField{"Built-Using", {false, true}},
    RelationField{"Static-Built-Using", {false, true}},
};

constexpr std::array kPriorities = {"required", "important", "standard", "optional", "extra"};

// Only blank, tab and newline split words here, so a value such as "contrib/net" passes.
base::Result<void> check_one_line_word(std::string_view value) {
    if (value.empty())
        return base::fail("is empty");
    if (value.find_first_of(" \t\n") != std::string_view::npos)
        return base::fail("is not one word: " + quoted(value));
    return {};
}

// The checks of one field by name (nullopt: a field apt reads as free text).
base::Result<void> check_field(const ControlField& f, const ControlParagraph& p) {
    // Compares addresses, not names: f must be an element of p itself. A copy of a field would
    // match no name and reach the last return unchecked.
    auto is = [&](std::string_view name) { return p.find(name) == &f; };
    const std::string_view v = f.value;
    if (is("Package")) {
        if (!is_package_name(v))
            return base::fail("is not a package name (lower-case letters, digits, \"+-.\"): " +
                              quoted(v));
        return {};
    }
    if (is("Version")) {
        if (!is_version(v))
            return base::fail("is not a Debian version ([EPOCH:]UPSTREAM[-REVISION]): " +
                              quoted(v));
        return {};
    }
    if (is("Architecture")) {
        // "any" and "source" have the form of an architecture name, so they are refused by value;
        // "all" stays allowed.
        if (!is_architecture_name(v) || v == "any" || v == "source")
            return base::fail("is not one architecture: " + quoted(v));
        return {};
    }
    if (is("Multi-Arch")) {
        if (v != "no" && v != "same" && v != "foreign" && v != "allowed")
            return base::fail("is none of no, same, foreign, allowed: " + quoted(v));
        // This rule spans two fields. Architecture is looked up in the paragraph, so it does not
        // matter which of the two comes first.
        if (v == "same")
            if (const ControlField* arch = p.find("Architecture"); arch && arch->value == "all")
                return base::fail("is same, which a package for all architectures cannot be");
        return {};
    }
    for (const char* flag : kFlagFields)
        if (is(flag)) {
            if (v != "yes" && v != "no")
                return base::fail("is neither yes nor no: " + quoted(v));
            return {};
        }
    if (is("Priority")) {
        if (std::find(kPriorities.begin(), kPriorities.end(), v) == kPriorities.end())
            return base::fail("is none of required, important, standard, optional, extra: " +
                              quoted(v));
        return {};
    }
    // Fifteen digits give at most 999,999,999,999,999, and times 1024 that is about 1.02e18, well
    // below the signed 64-bit limit of about 9.22e18.
    if (is("Installed-Size")) {
        // apt multiplies it by 1024 into 64 bits.
        if (v.empty() || v.size() > 15 || !all_of(v, [](char c) { return c >= '0' && c <= '9'; }))
            return base::fail("is not a number of KiB: " + quoted(v));
        return {};
    }
    if (is("Phased-Update-Percentage")) {
        // The tests run from left to right, so std::stoi sees only one to three digits and cannot
        // throw. "100" passes and "101" fails.
        if (v.empty() || v.size() > 3 || !all_of(v, [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(v)) > 100)
            return base::fail("is not a percentage: " + quoted(v));
        return {};
    }
    if (is("Section"))
        return check_one_line_word(v);
    if (is("Source")) {
        // "NAME" or "NAME (VERSION)": apt groups the package by it.
        std::string_view name = v, version;
        // Splits at the first blank: "foo (1.2-1)" gives the name "foo" and "(1.2-1)", which
        // becomes "1.2-1" once the parentheses are cut. A second blank before the parenthesis is
        // refused, since the rest must begin with "(".
        if (std::size_t blank = v.find(' '); blank != std::string_view::npos) {
            name = v.substr(0, blank);
            version = v.substr(blank + 1);
            // At least three characters means something stands between the parentheses; it also
            // keeps size() - 2 below from wrapping around.
            if (version.size() < 3 || version.front() != '(' || version.back() != ')')
                return base::fail("is not NAME or NAME (VERSION): " + quoted(v));
            version = version.substr(1, version.size() - 2);
            if (!is_version(version))
                return base::fail("names a version that is not a Debian version: " + quoted(v));
        }
        // Serves both forms: name is the whole value when there was no blank.
        if (!is_package_name(name))
            return base::fail("does not name a source package: " + quoted(v));
        return {};
    }
    for (const auto& relation : kRelationFields)
        if (is(relation.name)) {
            auto checked = check_relations(v, relation.rules);
            // The reason from check_relations may quote only one name or version, so the whole
            // value is added here to show where it stands.
            if (!checked)
                return base::fail(checked.error().message + ": " + quoted(v));
            return {};
        }
    // A field with none of the names above is accepted without a look at its value.
    return {};
}

}  // namespace

bool is_package_name(std::string_view name) {
    return !name.empty() && is_lower_or_digit(name.front()) && all_of(name, [](char c) {
        return is_lower_or_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

bool is_architecture_name(std::string_view name) {
    return !name.empty() && is_lower_or_digit(name.front()) &&
           all_of(name, [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

// Cuts at the first colon and the last hyphen. "1:2.0-rc1-3" gives the epoch "1", the revision "3"
// and the upstream version "2.0-rc1", whose own hyphen is then allowed.
bool is_version(std::string_view v) {
    std::string_view upstream = v;
    const std::size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view epoch = v.substr(0, colon);
        // Nine digits at most, so an epoch is no more than 999,999,999 and fits a signed 32-bit
        // integer. An empty epoch, as in ":1.0", is refused.
        if (epoch.empty() || epoch.size() > 9 ||
            !all_of(epoch, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        upstream = v.substr(colon + 1);
    }
    const std::size_t hyphen = upstream.rfind('-');
    if (hyphen != std::string_view::npos) {
        const std::string_view revision = upstream.substr(hyphen + 1);
        // A colon is not allowed here even with an epoch, so "1:2-3:4" fails on its revision
        // "3:4". A version ending in "-" fails because its revision is empty.
        if (revision.empty() || !all_of(revision, [](char c) {
                return is_alnum(c) || c == '.' || c == '+' || c == '~';
            }))
            return false;
        upstream = upstream.substr(0, hyphen);
    }
    const bool epoch = colon != std::string_view::npos;
    const bool revision = hyphen != std::string_view::npos;
    // The test for empty must come first, since front() of an empty view is undefined. "-1" ends
    // here: its hyphen leaves no upstream version.
    if (upstream.empty() || !(upstream.front() >= '0' && upstream.front() <= '9'))
        return false;
    for (char c : upstream)
        if (!(is_alnum(c) || c == '.' || c == '+' || c == '~' || (c == '-' && revision) ||
              (c == ':' && epoch)))
            return false;
    return true;
}

// Each turn of the loop reads one entry. For "a (>= 1), b | c:any" the first turn gives "a" with
// version "1", the second gives "b" with the Or bit set, and the third gives "c:any" and reaches
// the end.
base::Result<void> check_relations(std::string_view value, const RelationRules& rules) {
    const char* at = value.data();
    const char* const stop = value.data() + value.size();
    if (at == stop)
        return {};  // apt passes over an empty field
    bool alternative_open = false;
    while (true) {
        // Declared inside the loop, so no version or operator of one entry can leak into the next.
        std::string name, version;
        unsigned int op = 0;
        // As apt's list parser calls it for a Packages index: no architecture lists, no build
        // profiles, the ":any" and architecture qualifiers kept.
        const char* next =
            debListParser::ParseDepends(at, stop, name, version, op, false, false, false, "");
        if (next == nullptr)
            return base::fail("is not a list of relations that apt reads");
        std::string_view bare = name;
        // "c:any" is cut into "c" and "any" at the last colon. "c:" is refused, because an empty
        // qualifier is no architecture name.
        if (std::size_t qualifier = bare.rfind(':'); qualifier != std::string_view::npos) {
            if (!is_architecture_name(bare.substr(qualifier + 1)))
                return base::fail("names a package with an architecture qualifier that is none: " +
                                  quoted(name));
            bare = bare.substr(0, qualifier);
        }
        if (!is_package_name(bare))
            return base::fail("names a package that is no package name: " + quoted(name));
        // op holds the comparison and, when "|" follows, the Or bit as well. With that bit left
        // in, a plain "b |" would seem to have a comparison, and its empty version would be
        // refused.
        const unsigned compare = op & ~pkgCache::Dep::Or;
        if (compare != pkgCache::Dep::NoOp && !is_version(version))
            return base::fail("names a version that is not a Debian version: " + quoted(version));
        if (!rules.any_operator && compare != pkgCache::Dep::NoOp &&
            compare != pkgCache::Dep::Equals)
            return base::fail("names a version with another relation than \"=\"");
        // Outlives the turn: after the last entry it tells whether another alternative was still
        // announced.
        alternative_open = (op & pkgCache::Dep::Or) != 0;
        if (alternative_open && !rules.alternatives)
            return base::fail("holds alternatives (\"|\"), which this field cannot");
        if (next == stop)
            break;
        at = next;
    }
    // For "a |" the parser reaches the end with the Or bit set and the loop stops, so this is the
    // one place where the missing alternative shows.
    if (alternative_open)
        return base::fail("ends in \"|\", an alternative of nothing");
    return {};
}

base::Result<void> check_control_fields(const ControlParagraph& p) {
    // Needed before the loop below, which sees only fields that are present. An empty value passes
    // here and is refused by check_field.
    for (const char* required : {"Package", "Version", "Architecture"})
        if (!p.find(required))
            return base::fail(std::string("the control file has no ") + required + " field");
    // Must iterate by reference, since check_field recognises a field by its address within p.
    for (const auto& f : p.fields)
        if (auto checked = check_field(f, p); !checked)
            return base::fail("the control file's " + f.name + " " + checked.error().message);
    return {};
}

}  // namespace publish
}  // namespace qserver
