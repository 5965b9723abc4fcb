// The checks of an upload's form, in their documented order, and the stored path they lead to.
// Pure: reads only the form.
#pragma once

#include "server/index/package_index.h"
#include "server/repository/outcomes.h"
#include "server/store/file_store.h"

#include <expected>
#include <map>
#include <string>

namespace qserver {
inline namespace repository {

// What an upload sent, as its form reader read it (the package file's bytes are staged apart).
struct SentForm {
    std::map<std::string, std::string> fields;  // the text parts, by name

    bool has_file = false;
    std::string file_part_name;  // the file name of the "file" part, as sent
    StoredDigest file_digest;

    bool has_checksum = false;
    std::string checksum_part_name;  // the file name of the "checksum_file" part, as sent
    std::string checksum_text;
};

// The record to publish, or the outcome that refuses it (InvalidForm or ChecksumMismatch).
std::expected<PackageRecord, UploadOutcome> validate_upload(const SentForm& form);

// The stored path of a package: os/distro/release/package/version/filename for "linux",
// os/package/version/filename otherwise.
std::string stored_path_of(const PackageRecord& r);
// The stored path that a form's text fields name, as far as they have come (before its file
// part): nullopt when one is missing or not a safe name (the full checks then say why).
std::optional<std::string> stored_path_of_fields(const std::map<std::string, std::string>& fields);

}  // namespace repository
}  // namespace qserver
