// Reading the multipart/form-data body of an upload request as it arrives. The package file's
// part goes straight into a staged file of the file store and is digested on the way, so the
// upload is written once; the text parts the upload names are small and kept in memory (64 KiB
// each, 192 KiB together at most, taken from the server's memory budget); other parts are read
// and dropped.
#pragma once

#include "server/http/memory_budget.h"
#include "server/store/file_store.h"
#include "server/upload/multipart_parser.h"
#include "server/upload/upload_error.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qserver {
inline namespace upload {

struct UploadForm {
    std::map<std::string, std::string> fields;  // the text parts, by name

    bool has_file = false;
    std::string file_part_name;  // the file name of the "file" part, as sent
    std::unique_ptr<StagedFile> staged;
    StoredDigest file_digest;

    bool has_checksum = false;
    std::string checksum_part_name;  // the file name of the "checksum_file" part, as sent
    std::string checksum_text;

    MemoryLease memory;  // what the text parts hold of the server's memory budget
};

inline constexpr std::size_t kMaxTextPartBytes = 64 * 1024;
inline constexpr std::size_t kMaxFormTextBytes = 3 * kMaxTextPartBytes;  // all text parts together
// The text parts an upload names; the form's other parts are not kept.
inline constexpr std::string_view kFormTextFields[] = {
    "os", "distro", "release", "package", "version", "filename", "checksum_filename"};
inline constexpr int kMaxParts = 64;

// True when the content type is multipart/form-data with a boundary.
bool is_multipart_form(std::string_view content_type);

// Takes the body of one upload request piece by piece. Destroying it before `finish` discards
// everything it staged.
class UploadFormReader {
  public:
    // The text parts are charged to `budget` (none: not charged) while the form lives.
    UploadFormReader(std::string boundary, FileStore& store, MemoryBudget* budget = nullptr);
    // Where the file part goes, given the text fields read before it and the file part's own
    // file name (default: store.stage()).
    using Stager = std::function<base::Result<std::unique_ptr<StagedFile>>(
        const std::map<std::string, std::string>& fields_so_far, const std::string& part_name)>;
    UploadFormReader(std::string boundary, FileStore& store, MemoryBudget* budget, Stager stager);
    ~UploadFormReader();
    UploadFormReader(const UploadFormReader&) = delete;
    UploadFormReader& operator=(const UploadFormReader&) = delete;

    // Fails with an UploadFailure: malformed, memory_spent (the budget is spent), out_of_space
    // (the disk is full) or store_failed.
    base::Result<void> feed(std::string_view bytes);
    // The body has ended; the form as read.
    base::Result<UploadForm> finish();

  private:
    class PartReader;
    class TextPartReader;
    class FilePartReader;
    class DroppedPartReader;
    class Handler;

    MultipartParser parser_;
    std::unique_ptr<Handler> handler_;
};

}  // namespace upload
}  // namespace qserver
