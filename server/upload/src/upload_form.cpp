/*
 * Turns the multipart body of an upload into an UploadForm while it streams in. UploadFormReader
 * feeds the parser, which calls back into Handler: begin_part picks a PartReader by the part's
 * name, part_data passes it the bytes, and end_part lets it put its result in the form. The
 * package file goes to a staged file, the named text parts to memory charged to the form's lease,
 * and other parts are dropped. finish comes last, and hands the form out only if the closing
 * delimiter was read.
 */
#include "server/upload/upload_form.h"

#include "base/sha256.h"

#include <glib.h>

#include <algorithm>
#include <iterator>

namespace qserver {
inline namespace upload {

namespace {

// A part name shown in a one-line message: control characters become "?".
std::string shown(const std::string& name) {
    std::string s = name.substr(0, 64);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

}  // namespace

bool is_multipart_form(std::string_view content_type) {
    return form_boundary(content_type).has_value();
}

// One reader per kind of part: it takes the part's bytes and leaves what it read in the form.
class UploadFormReader::PartReader {
  public:
    virtual ~PartReader() = default;
    virtual base::Result<void> data(std::string_view bytes) = 0;
    virtual base::Result<void> end(UploadForm& form) = 0;
};

// A text part (or the checksum file): at most kMaxTextPartBytes, kept in memory, the form's
// text parts together at most kMaxFormTextBytes, all of it taken from the memory budget.
class UploadFormReader::TextPartReader final : public PartReader {
  public:
    // target takes the finished text, or is null for a field, which goes into form.fields under
    // its name. target and memory refer into the Handler's form, which must outlive this reader.
    TextPartReader(std::string name, std::string* target, MemoryLease& memory)
        : name_(std::move(name)), out_(target), memory_(memory) {}
    base::Result<void> data(std::string_view bytes) override {
        // Checked before anything is charged or appended: a part of exactly 65536 bytes passes and
        // one byte more fails, however the bytes are cut.
        if (text_.size() + bytes.size() > kMaxTextPartBytes)
            return upload_error(UploadFailure::malformed,
                                "the part \"" + shown(name_) + "\" is longer than " +
                                    std::to_string(kMaxTextPartBytes) + " bytes");
        // The lease is shared by the form's text parts, so the sum spans the earlier ones: three
        // full parts make 196608 bytes and fit, and a fourth fails at its first byte.
        if (memory_.bytes() + bytes.size() > kMaxFormTextBytes)
            return upload_error(UploadFailure::malformed,
                                "the text parts of the form are longer than " +
                                    std::to_string(kMaxFormTextBytes) + " bytes together");
        if (!memory_.grow(bytes.size()))
            return upload_error(UploadFailure::memory_spent,
                                "the server holds as much request data as it may: send the upload "
                                "again later");
        text_.append(bytes);
        return {};
    }
    base::Result<void> end(UploadForm& form) override {
        if (out_) {
            *out_ = std::move(text_);
            return {};
        }
        if (!form.fields.emplace(name_, std::move(text_)).second)
            return upload_error(UploadFailure::malformed,
                                "the part \"" + shown(name_) + "\" is given twice");
        return {};
    }

  private:
    std::string name_;
    std::string* out_;  // the checksum text; nullptr for a field
    MemoryLease& memory_;
    std::string text_;
};

// A part the upload does not name: read and dropped as it arrives.
class UploadFormReader::DroppedPartReader final : public PartReader {
  public:
    base::Result<void> data(std::string_view) override { return {}; }
    base::Result<void> end(UploadForm&) override { return {}; }
};

// The package file: written to a staged file and digested as it arrives.
class UploadFormReader::FilePartReader final : public PartReader {
  public:
    explicit FilePartReader(std::unique_ptr<StagedFile> staged) : staged_(std::move(staged)) {}
    base::Result<void> data(std::string_view bytes) override {
        // Digesting on the way saves reading the file back. When the write below fails the digest
        // is ahead of the file, but the upload fails with it and the digest is not used.
        digest_.update(bytes.data(), bytes.size());
        size_ += bytes.size();
        if (auto written = staged_->write(bytes.data(), bytes.size()); !written) {
            if (written.error().kind == kStoreOutOfSpace)
                return upload_error(
                    UploadFailure::out_of_space,
                    "not enough space to store the upload: " + written.error().message);
            if (written.error().kind == kStoreUnavailable)
                return upload_error(UploadFailure::unavailable,
                                    "the file store is unavailable: " + written.error().message);
            return upload_error(UploadFailure::store_failed, written.error().message);
        }
        return {};
    }
    // Until this call the reader owns the staged file, so a body that stops midway leaves
    // form.staged null, and the file goes when the reader is destroyed.
    base::Result<void> end(UploadForm& form) override {
        form.staged = std::move(staged_);
        form.file_digest = {digest_.hex(), size_};
        return {};
    }

  private:
    std::unique_ptr<StagedFile> staged_;
    base::Sha256 digest_;
    std::uint64_t size_ = 0;
};

// Collects the parts into form. current_ is set from begin_part to end_part and null in between;
// part_data and end_part use it unchecked, relying on the parser to call in that order.
class UploadFormReader::Handler final : public PartHandler {
  public:
    Handler(FileStore& store, MemoryBudget* budget, UploadFormReader::Stager stager)
        : store_(store), stager_(std::move(stager)) {
        // The lease belongs to the form, so it moves out with it in finish and the charge lasts as
        // long as the caller keeps the form.
        form.memory = MemoryLease(budget);
    }

    base::Result<void> begin_part(const PartHeaders& h) override {
        // Parts of every kind count, dropped ones too: the 64th is taken and the 65th refused.
        // This also bounds dropped_names_.
        if (++parts_ > kMaxParts)
            return upload_error(UploadFailure::malformed, "the upload form has too many parts");
        if (h.name == "file") {
            if (form.has_file)
                return upload_error(UploadFailure::malformed, "the part \"file\" is given twice");
            form.has_file = true;
            form.file_part_name = h.filename.value_or("");
            // The stager sees only the text parts sent before the file; a field that follows it is
            // not in form.fields yet.
            auto staged = stager_ ? stager_(form.fields, form.file_part_name) : store_.stage();
            if (!staged)
                return upload_error(UploadFailure::store_failed, staged.error().message);
            current_ = std::make_unique<FilePartReader>(std::move(*staged));
        } else if (h.name == "checksum_file") {
            if (form.has_checksum)
                return upload_error(UploadFailure::malformed,
                                    "the part \"checksum_file\" is given twice");
            form.has_checksum = true;
            form.checksum_part_name = h.filename.value_or("");
            current_ = std::make_unique<TextPartReader>(h.name, &form.checksum_text, form.memory);
        } else if (std::ranges::find(kFormTextFields, h.name) != std::end(kFormTextFields)) {
            if (form.fields.contains(h.name))
                return upload_error(UploadFailure::malformed,
                                    "the part \"" + shown(h.name) + "\" is given twice");
            current_ = std::make_unique<TextPartReader>(h.name, nullptr, form.memory);
        } else {
            // Only its name is kept, to refuse it given twice as any part is.
            if (!dropped_names_.insert(h.name).second)
                return upload_error(UploadFailure::malformed,
                                    "the part \"" + shown(h.name) + "\" is given twice");
            current_ = std::make_unique<DroppedPartReader>();
        }
        return {};
    }
    base::Result<void> part_data(std::string_view bytes) override { return current_->data(bytes); }
    base::Result<void> end_part() override {
        // The result is held so that the reader is released whether or not end succeeds.
        auto r = current_->end(form);
        current_.reset();
        return r;
    }

    UploadForm form;

  private:
    FileStore& store_;
    UploadFormReader::Stager stager_;
    std::unique_ptr<PartReader> current_;
    std::set<std::string> dropped_names_;
    int parts_ = 0;
};

UploadFormReader::UploadFormReader(std::string boundary, FileStore& store, MemoryBudget* budget)
    : UploadFormReader(std::move(boundary), store, budget, nullptr) {}

UploadFormReader::UploadFormReader(std::string boundary, FileStore& store, MemoryBudget* budget,
                                   Stager stager)
    : parser_(std::move(boundary)),
      handler_(std::make_unique<Handler>(store, budget, std::move(stager))) {}

// Defined here because deleting handler_ needs the complete Handler, which the header only
// declares.
UploadFormReader::~UploadFormReader() = default;

base::Result<void> UploadFormReader::feed(std::string_view bytes) {
    return parser_.feed(bytes, *handler_);
}

base::Result<UploadForm> UploadFormReader::finish() {
    // Once the closing delimiter is read, end_part has run for each part, so no reader still
    // points into the form when it is moved out. The move leaves nothing useful for a second call.
    if (auto r = parser_.finish(); !r)
        return std::unexpected(r.error());
    return std::move(handler_->form);
}

}  // namespace upload
}  // namespace qserver
