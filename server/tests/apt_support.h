// Test support: Debian's own tools as clients of the APT view. Commands run to their end,
// packages built with dpkg-deb, and apt-get with every directory of its own (no root, no system
// state touched).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qtest {

struct Command {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs `argv` (found on PATH) in `cwd` (the current folder when empty) to its end.
Command run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// A small binary package made with dpkg-deb under `work`; its bytes (throws when dpkg-deb fails).
std::string build_deb(const std::filesystem::path& work, const std::string& package,
                      const std::string& version, const std::string& architecture);

// apt-get with every directory of its own, below `dir`, and one source: `deb [signed-by=KEY]
// SOURCE_LINE` with `key` (the armoured public key) written there.
class AptClient {
  public:
    // `options` are given to every apt-get run, each as `-o OPTION`
    // (e.g. "Acquire::https::CAInfo=FILE").
    AptClient(const std::filesystem::path& dir, const std::string& source_line,
              const std::string& key, const std::string& architecture = "amd64",
              const std::vector<std::string>& options = {});
    Command apt_get(const std::vector<std::string>& args);
    Command update() { return apt_get({"update"}); }
    // Downloads PACKAGE[=VERSION] into the client's folder; the file's bytes, or "" on failure
    // (with the reason in `why`).
    std::string download(const std::string& wanted, const std::string& file, std::string& why);

  private:
    std::filesystem::path dir_;
    std::string architecture_;
    std::vector<std::string> options_;
};

}  // namespace qtest
