/*
 * Drives the real dpkg-deb and apt-get as child processes, so that tests can see what Debian's
 * tools make of the server. Packages are built from a small tree written to disk and handed back
 * as bytes. The client writes its own state, key and source list once, when it is constructed, and
 * each later apt-get run is pointed at them through `-o` options. Failures of apt-get come back as
 * status and output, while a failed package build throws.
 */
#include "apt_support.h"

#include "server_process.h"

#include "base/owner.h"

#include <glib.h>

#include <sys/wait.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace qtest {

Command run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
    RunResult r = run_program(argv, cwd);
    // The error text follows the whole of the standard output, so the two are not in the order in
    // which they were written.
    return Command{r.status, r.out + r.err};
}

std::string build_deb(const fs::path& work, const std::string& package, const std::string& version,
                      const std::string& architecture) {
    // All three parts are in the name, so builds of other versions or architectures under the same
    // `work` do not share a tree.
    const fs::path tree = work / (package + "-" + version + "-" + architecture);
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share/doc" / package);
    write_file(tree / "DEBIAN/control", "Package: " + package + "\nVersion: " + version +
                                            "\nArchitecture: " + architecture +
                                            "\nMaintainer: Test <test@example.com>\n"
                                            "Description: a package for the tests\n"
                                            " built by dpkg-deb in the test.\n");
    write_file(tree / "usr/share/doc" / package / "README", package + " " + version + "\n");
    const fs::path deb = work / (package + "_" + version + "_" + architecture + ".deb");
    // `--root-owner-group` records the files as owned by root, without the test having to run as
    // root.
    Command built =
        run_command({"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb.string()});
    if (built.status != 0)
        throw std::runtime_error("dpkg-deb could not build " + deb.string() + ": " + built.output);
    return read_file(deb);
}

AptClient::AptClient(const fs::path& dir, const std::string& source_line, const std::string& key,
                     const std::string& architecture, const std::vector<std::string>& options)
    : dir_(dir), architecture_(architecture), options_(options) {
    // `dir` must be absolute: apt-get is started in `downloads`, from where a relative path would
    // not lead back to these folders.
    for (const char* d : {"state/lists/partial", "cache/archives/partial", "etc/sources.list.d",
                          "etc/trusted.gpg.d", "etc/preferences.d", "downloads"})
        fs::create_directories(dir_ / d);
    // An empty status file tells apt that no package is installed, whatever the machine itself
    // has.
    write_file(dir_ / "state/status", "");
    write_file(dir_ / "archive-key.asc", key);
    write_file(dir_ / "etc/sources.list",
               "deb [signed-by=" + (dir_ / "archive-key.asc").string() + "] " + source_line + "\n");
}

Command AptClient::apt_get(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "apt-get", "-q",
        "-o",      "Dir::State=" + (dir_ / "state").string(),
        "-o",      "Dir::State::status=" + (dir_ / "state/status").string(),
        "-o",      "Dir::Cache=" + (dir_ / "cache").string(),
        "-o",      "Dir::Etc::SourceList=" + (dir_ / "etc/sources.list").string(),
        "-o",      "Dir::Etc::SourceParts=" + (dir_ / "etc/sources.list.d").string(),
        "-o",      "Dir::Etc::TrustedParts=" + (dir_ / "etc/trusted.gpg.d").string(),
        "-o",      "Dir::Etc::Trusted=" + (dir_ / "etc/trusted.gpg").string(),
        "-o",      "Dir::Etc::Preferences=" + (dir_ / "etc/preferences").string(),
        "-o",      "Dir::Etc::PreferencesParts=" + (dir_ / "etc/preferences.d").string(),
        "-o",      "APT::Architecture=" + architecture_,
        "-o",      "APT::Architectures=" + architecture_,
        "-o",      "APT::Sandbox::User=root",
        "-o",      "Debug::NoLocking=1",
        "-o",      "Acquire::Languages=none",
    };
    // Placed after the fixed settings, so an option given by the test prevails over one of the
    // same name above.
    for (const std::string& option : options_) {
        argv.push_back("-o");
        argv.push_back(option);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // `apt-get download` saves into the current folder, so this choice of folder decides where
    // `download` finds the file.
    return run_command(argv, dir_ / "downloads");
}

std::string AptClient::download(const std::string& wanted, const std::string& file,
                                std::string& why) {
    // Takes away what an earlier call left, so that a file found afterwards comes from this run. A
    // file that is not there is no error for `fs::remove`.
    fs::remove(dir_ / "downloads" / file);
    Command c = apt_get({"download", wanted});
    why = c.output;
    // Both are needed: apt-get may succeed and still save under another name than `file`.
    if (c.status != 0 || !fs::exists(dir_ / "downloads" / file))
        return "";
    return read_file(dir_ / "downloads" / file);
}

}  // namespace qtest
