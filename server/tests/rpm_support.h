// Test support: Fedora's own tools as clients of the RPM view: packages built with rpmbuild, and
// dnf with a configuration, cache and installroot of its own (nothing of the machine's own
// configuration read or touched).
#pragma once

#include "apt_support.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qtest {

// Texts of a package's header, given to rpmbuild as macros (it reads its recipe only when that
// is plain text).
struct RpmTexts {
    std::string summary = "a package for the tests";
    std::string description = "built by rpmbuild in the test.";
    std::string file;       // the name of one more file in its documentation folder
    std::string changelog;  // the text of one changelog entry
};

// A small binary package made with rpmbuild for `arch` (noarch, x86_64, aarch64); its file name
// and bytes (throws when rpmbuild fails).
std::pair<std::string, std::string> build_rpm(const std::filesystem::path& work,
                                              const std::string& name, const std::string& version,
                                              const std::string& arch, const RpmTexts& texts = {});

// dnf with a configuration, cache, installroot and downloads of its own.
class DnfClient {
  public:
    // `repo_lines` are more lines of the repository's section ("sslcacert=FILE").
    DnfClient(const std::filesystem::path& dir, const std::string& baseurl,
              const std::string& gpgkey, const std::string& arch = "x86_64",
              const std::string& repo_lines = "");
    Command dnf(const std::vector<std::string>& args);
    Command makecache() { return dnf({"makecache"}); }
    std::filesystem::path root() const { return dir_ / "root"; }
    // Downloads WHAT (NAME or NAME-VERSION) into the client's folder; the SHA-256 of the file, or
    // "" on failure (with the reason in `why`).
    std::string download(const std::string& what, const std::string& file, std::string& why);

  private:
    std::filesystem::path dir_;
    std::string arch_;
};

}  // namespace qtest
