/*
 * Turns package entries into the text that apt reads: Packages indexes and the Release file that
 * lists them. Each overload works on entries or pointers but hands its sort keys to the one taking
 * StanzaKeys, so selection and order are decided in a single place. No state is kept between
 * calls; the output depends on the arguments alone. The text layout and the order are also relied
 * on by AptView, which builds its indexes from stanzas and must agree with both.
 */
#include "apt_indexes.h"

#include "server/names/names.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace qserver {
inline namespace publish {

namespace {

// The result only points into the entry's strings, so the entry must outlive it and stay unmoved.
StanzaKeys keys_of(const AptEntry& e) {
    return StanzaKeys{e.package, e.version, e.architecture, e.filename};
}

}  // namespace

std::vector<std::string> index_architectures(const std::vector<StanzaKeys>& keys) {
    std::set<std::string, std::less<>> found;
    for (const StanzaKeys& k : keys)
        if (k.architecture != "all" && !found.contains(k.architecture))
            found.emplace(k.architecture);
    // Without this, a release holding only "all" packages, or none, would get no index name at
    // all.
    if (found.empty())
        return {"all"};
    return {found.begin(), found.end()};
}

std::vector<std::string> index_architectures(const std::vector<const AptEntry*>& entries) {
    std::vector<StanzaKeys> keys;
    keys.reserve(entries.size());
    for (const AptEntry* e : entries)
        keys.push_back(keys_of(*e));
    return index_architectures(keys);
}

std::vector<std::string> index_architectures(const std::vector<AptEntry>& entries) {
    std::vector<const AptEntry*> all;
    for (const auto& e : entries)
        all.push_back(&e);
    return index_architectures(all);
}

// For architectures amd64, arm64, all and a request for amd64, positions 0 and 2 are chosen, then
// sorted.
std::vector<std::size_t> packages_order(const std::vector<StanzaKeys>& keys,
                                        const std::string& architecture) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].architecture == architecture || keys[i].architecture == "all")
            chosen.push_back(i);
    std::sort(chosen.begin(), chosen.end(), [&](std::size_t i, std::size_t j) {
        const StanzaKeys& a = keys[i];
        const StanzaKeys& b = keys[j];
        if (a.package != b.package)
            return a.package < b.package;
        // Versions that compare equal fall through to architecture and file name. index_before in
        // apt_view.cpp applies the same order; change both together.
        if (int v = compare_versions(a.version, b.version); v != 0)
            return v < 0;
        return std::tie(a.architecture, a.filename) < std::tie(b.architecture, b.filename);
    });
    return chosen;
}

std::vector<const AptEntry*> packages_order(const std::vector<const AptEntry*>& entries,
                                            const std::string& architecture) {
    std::vector<StanzaKeys> keys;
    keys.reserve(entries.size());
    for (const AptEntry* e : entries)
        keys.push_back(keys_of(*e));
    std::vector<const AptEntry*> chosen;
    // Positions in keys are positions in entries, since both were filled in step.
    for (std::size_t i : packages_order(keys, architecture))
        chosen.push_back(entries[i]);
    return chosen;
}

// AptView::stanza_of finds the file name 10 bytes after the fields ("Filename: ") and the digest
// just before the last newline, so this layout cannot change alone.
std::string stanza_text(const AptEntry& e) {
    std::string out;
    // The labels and newlines take 27 of the 40 bytes, leaving 13 for the size's digits.
    out.reserve(e.fields.size() + e.filename.size() + e.sha256.size() + 40);
    out += e.fields;
    out += "Filename: " + e.filename + "\n";
    out += "Size: " + std::to_string(e.size) + "\n";
    out += "SHA256: " + e.sha256 + "\n";
    return out;
}

std::string packages_index(const std::vector<AptEntry>& entries, const std::string& architecture) {
    std::vector<const AptEntry*> all;
    for (const auto& e : entries)
        all.push_back(&e);
    std::string out;
    for (const AptEntry* e : packages_order(all, architecture)) {
        if (!out.empty())
            out += "\n";
        out += stanza_text(*e);
    }
    return out;
}

std::string release_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S UTC", &tm);
    return text;
}

std::string release_file(const ReleaseInfo& info) {
    std::string architectures;
    for (const auto& a : info.architectures)
        architectures += (architectures.empty() ? "" : " ") + a;
    std::string out;
    out += "Origin: quorvel-server\n";
    out += "Label: " + info.distro + "\n";
    out += "Suite: " + info.release + "\n";
    out += "Codename: " + info.release + "\n";
    out += "Date: " + release_date(info.date) + "\n";
    out += "Architectures: " + architectures + "\n";
    out += "Components: main\n";
    out += "Acquire-By-Hash: yes\n";
    out += "SHA256:\n";
    // Sorting a copy makes the text independent of the order in which the caller added files.
    std::vector<IndexFile> files = info.files;
    std::sort(files.begin(), files.end(),
              [](const IndexFile& a, const IndexFile& b) { return a.path < b.path; });
    for (const auto& f : files)
        out += " " + f.sha256 + " " + std::to_string(f.size) + " " + f.path + "\n";
    return out;
}

}  // namespace publish
}  // namespace qserver
