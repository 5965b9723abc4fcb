// Reading the multipart/form-data body of an upload request from the file it was received into.
// The package file's part is streamed straight into a staged file of the file store and digested
// on the way; no part is held in memory beyond a small fixed size.
#pragma once

#include "file_store.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qserver {

struct UploadForm {
    std::map<std::string, std::string> fields;  // the text parts, by name

    bool has_file = false;
    std::string file_part_name;  // the file name of the "file" part, as sent
    std::unique_ptr<StagedFile> staged;
    StoredDigest file_digest;

    bool has_checksum = false;
    std::string checksum_part_name;  // the file name of the "checksum_file" part, as sent
    std::string checksum_text;
};

struct FormError {
    int status = 0;  // 0: no error; 400 for a malformed form, 500 when the store failed
    std::string reason;
};

inline constexpr std::size_t kMaxTextPartBytes = 64 * 1024;
inline constexpr int kMaxParts = 64;

// True when the content type is multipart/form-data with a boundary.
bool is_multipart_form(const char* content_type);

FormError read_upload_form(const std::string& body_path, const std::string& content_type,
                           FileStore& store, UploadForm& form);

}  // namespace qserver
