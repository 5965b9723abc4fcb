/*
 * Generates a small recipe, runs rpmbuild on it and hands back the finished file's name and bytes;
 * separately, it drives dnf against one repository described by a configuration it writes itself.
 * The DnfClient constructor lays out the client's folder and writes dnf.conf, which dnf() then
 * names on its command line, so the folder must outlive the client. download() goes through dnf()
 * and judges the outcome by the file on disk as well as by the exit status.
 */
#include "rpm_support.h"

#include "server_process.h"

#include <stdexcept>

namespace fs = std::filesystem;

namespace qtest {

std::pair<std::string, std::string> build_rpm(const fs::path& work, const std::string& name,
                                              const std::string& version, const std::string& arch,
                                              const RpmTexts& texts) {
    // Name "a", version "1.0" and arch "noarch" give "top-a-1.0-noarch", so builds of other
    // versions or architectures in the same work folder keep their recipes and results apart.
    const fs::path top = work / ("top-" + name + "-" + version + "-" + arch);
    fs::create_directories(top);
    const fs::path recipe = top / (name + ".rpmbuild");
    const std::string doc = "/usr/share/doc/" + name;
    write_file(
        recipe,
        "Name: " + name + "\nVersion: " + version +
            "\nRelease: 1\nSummary: %{q_summary}\nLicense: MIT\n" +
            (arch == "noarch" ? "BuildArch: noarch\n" : "") +
            "%description\n%{q_description}\n"
            "%install\nmkdir -p %{buildroot}" +
            doc + "\necho '" + name + " " + version + " " + arch + "' > %{buildroot}" + doc +
            "/README\n" +
            (texts.file.empty() ? "" : "touch \"%{buildroot}" + doc + "/%{q_file}\"\n") +
            "%files\n" + doc + "/*\n" +
            (texts.changelog.empty() ? ""
                                     : "%changelog\n* Sun Jan 03 2027 Test <test@example.com> - " +
                                           version + "-1\n- %{q_changelog}\n"));
    // _topdir puts rpmbuild's whole tree under `top`, where the result is read from at the end.
    // The next two defines turn off the debug package and the build-id links, which would add
    // output beyond the one package wanted.
    std::vector<std::string> argv = {"rpmbuild",
                                     "-bb",
                                     "--quiet",
                                     "--define",
                                     "_topdir " + top.string(),
                                     "--define",
                                     "debug_package %{nil}",
                                     "--define",
                                     "_build_id_links none",
                                     "--define",
                                     "q_summary " + texts.summary,
                                     "--define",
                                     "q_description " + texts.description};
    if (!texts.file.empty())
        argv.insert(argv.end(), {"--define", "q_file " + texts.file});
    if (!texts.changelog.empty())
        argv.insert(argv.end(), {"--define", "q_changelog " + texts.changelog});
    // A noarch package says so in its recipe through BuildArch; any other architecture is given
    // here, and may differ from the machine's because the package holds only documentation and
    // nothing is compiled.
    if (arch != "noarch")
        argv.insert(argv.end(), {"--target", arch});
    argv.push_back(recipe.string());
    Command built = run_command(argv);
    if (built.status != 0)
        throw std::runtime_error("rpmbuild could not build " + recipe.string() + ": " +
                                 built.output);
    // Follows rpm's NAME-VERSION-RELEASE.ARCH naming, as in "a-1.0-1.noarch.rpm"; the "1" is the
    // Release line of the recipe.
    const std::string file = name + "-" + version + "-1." + arch + ".rpm";
    return {file, read_file(top / "RPMS" / arch / file)};
}

// dnf with a configuration, cache, installroot and downloads of its own.

DnfClient::DnfClient(const fs::path& dir, const std::string& baseurl, const std::string& gpgkey,
                     const std::string& arch, const std::string& repo_lines)
    : dir_(dir), arch_(arch) {
    for (const char* d : {"repos.d", "cache", "root", "downloads"})
        fs::create_directories(dir_ / d);
    // metadata_expire=0 makes cached metadata count as stale at once, so a later run sees what the
    // repository holds by then, and skip_if_unavailable=0 turns an unreachable repository into an
    // error. The signature checked is that of the metadata, not of the packages. `repo_lines` come
    // last so that they fall in the repository's section.
    write_file(dir_ / "dnf.conf", "[main]\nreposdir=" + (dir_ / "repos.d").string() +
                                      "\ncachedir=" + (dir_ / "cache").string() +
                                      "\ngpgcheck=0\n"
                                      "\n[quorvel]\nname=quorvel\nbaseurl=" +
                                      baseurl + "\nrepo_gpgcheck=1\ngpgcheck=0\ngpgkey=" + gpgkey +
                                      "\nmetadata_expire=0\nskip_if_unavailable=0\n" + repo_lines);
}

Command DnfClient::dnf(const std::vector<std::string>& args) {
    // The release is given because an empty installroot has none to read it from, and --forcearch
    // lets the client's architecture differ from the machine's. The caller's arguments follow
    // these options, beginning with the subcommand.
    std::vector<std::string> argv = {"dnf", "-y", "-c", (dir_ / "dnf.conf").string(),
                                     "--installroot", (dir_ / "root").string(), "--releasever=12",
                                     "--forcearch=" + arch_,
                                     // Debian's dnf-plugins-core adds a repository of
                                     // its own with its "local" plugin.
                                     "--disableplugin=local"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

std::string DnfClient::download(const std::string& what, const std::string& file,
                                std::string& why) {
    // Removes an earlier copy, so that a file found after the run was fetched by this run.
    fs::remove(dir_ / "downloads" / file);
    Command c = dnf({"download", "--destdir", (dir_ / "downloads").string(), what});
    why = c.output;
    // A zero exit status is not enough: the file must also have arrived under the expected name.
    // `why` holds dnf's output on success too.
    if (c.status != 0 || !fs::exists(dir_ / "downloads" / file))
        return "";
    return sha256_hex(read_file(dir_ / "downloads" / file));
}

}  // namespace qtest
