// The demo repository: a few packages of two names, stored when the index is empty.
#include "server/repository/repository.h"

#include "base/sha256.h"

namespace qserver {
inline namespace repository {

namespace {

struct DemoPackage {
    const char *os, *distro, *release, *package, *version, *filename;
};

// As plain text 1.10.0 sorts before 1.2.0, though it is the newer version. Windows rows leave
// distro and release empty, as their paths have neither.
constexpr DemoPackage kDemo[] = {
    {"linux", "debian", "12", "kelbo-core", "1.2.0", "kelbo-core_1.2.0_amd64.deb"},
    {"linux", "debian", "12", "kelbo-core", "1.10.0", "kelbo-core_1.10.0_amd64.deb"},
    {"linux", "debian", "12", "kelbo-tools", "0.3.1", "kelbo-tools_0.3.1_amd64.deb"},
    {"linux", "ubuntu", "24.04", "kelbo-core", "1.10.0", "kelbo-core_1.10.0_amd64.deb"},
    {"linux", "fedora", "40", "kelbo-core", "1.10.0", "kelbo-core-1.10.0-1.fc40.x86_64.rpm"},
    {"windows", "", "", "kelbo-core", "1.2.0", "kelbo-core-1.2.0-x64.msi"},
    {"windows", "", "", "kelbo-core", "1.10.0", "kelbo-core-1.10.0-x64.msi"},
    {"windows", "", "", "kelbo-tools", "0.3.1", "kelbo-tools-0.3.1-win64.zip"},
};

}  // namespace

std::expected<std::uint64_t, Repository::SeedFailure> Repository::seed_demo(
    const DemoMaker& make_bytes) {
    auto count = index_.count();
    if (!count)
        return std::unexpected(SeedFailure(count.error()));
    // Any record at all stops the seeding, so a run that fails partway leaves its earlier packages
    // stored and the next call returns 0 without adding the rest.
    if (*count != 0)
        return 0;
    std::uint64_t stored = 0;
    for (const auto& d : kDemo) {
        // Digest, stored path and size stay blank until the bytes are settled; `make_bytes` sees
        // the record in this state.
        PackageRecord r{d.os,
                        d.distro,
                        d.release,
                        d.package,
                        d.version,
                        d.filename,
                        std::string(d.filename) + ".checksum",
                        "",
                        "",
                        0};
        // Distro and release are part of the text, so the Debian and Ubuntu files of kelbo-core
        // 1.10.0 differ in content and digest.
        std::string bytes = std::string("Quorvel demo package ") + d.package + " " + d.version +
                            " for " + d.os +
                            (r.distro.empty() ? "" : " " + r.distro + " " + r.release) + "\n";
        // No result keeps the text above, an error ends the seeding, and bytes replace the text.
        if (auto made = make_bytes ? make_bytes(r) : std::nullopt) {
            if (!*made)
                return std::unexpected(SeedFailure(
                    base::Error{"cannot seed the demo repository: " + made->error().message}));
            bytes = std::move(**made);
        }
        auto staged = store_.stage();
        // The first error is carried along: when staging fails, `written` holds that error and
        // `finish` is not called, as there is no staged file.
        auto written = staged ? (*staged)->write(bytes.data(), bytes.size())
                              : base::Result<void>(std::unexpected(staged.error()));
        auto finished = written ? (*staged)->finish() : written;
        if (!finished)
            return std::unexpected(SeedFailure(
                base::Error{"cannot seed the demo repository: " + finished.error().message}));
        base::Sha256 sum;
        sum.update(bytes.data(), bytes.size());
        r.sha256 = sum.hex();
        r.size = bytes.size();
        r.stored_path = stored_path_of(r);
        UploadOutcome outcome = publish(r, **staged);
        // A package already there with the same bytes is accepted but not counted; other bytes at
        // its path give a conflict, which ends the seeding.
        if (std::holds_alternative<Stored>(outcome))
            ++stored;
        else if (!std::holds_alternative<AlreadyStored>(outcome))
            return std::unexpected(SeedFailure(std::move(outcome)));
    }
    return stored;
}

}  // namespace repository
}  // namespace qserver
