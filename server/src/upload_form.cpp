/*
 * Reads a received multipart/form-data body from disk and sorts its parts into an UploadForm. The
 * file part is streamed into a staged file while its size and SHA-256 are taken; the checksum part
 * and other fields are kept as short text. read_upload_form first calls is_multipart_form, and its
 * own boundary lookup depends on that check. Parts are taken in the order they arrive, and the
 * staged file is finished only after the last one. A failure returns at once, leaving the form
 * partly filled: 400 blames the body, 500 the opening of the body file or the store.
 */
#include "upload_form.h"

#include "gobject_ptr.h"
#include "sha256.h"

#include <libsoup/soup.h>

#include <cstring>
#include <vector>

using runtime::GCharPtr;
using runtime::GErrorPtr;
using runtime::GObjectPtr;
using runtime::out;

namespace qserver {

namespace {

// Lets a unique_ptr drop the reference on every return path, including the many early ones; a null
// table is never passed here.
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// Reads a whole part of at most `limit` bytes; false when it is longer or unreadable.
bool read_small(GInputStream* part, std::size_t limit, std::string& out_text, std::string& why) {
    std::vector<char> buf(8192);
    out_text.clear();
    while (true) {
        GErrorPtr err;
        gssize n = g_input_stream_read(part, buf.data(), buf.size(), nullptr, out(err));
        if (n < 0) {
            why = err ? err->message : "read failed";
            return false;
        }
        if (n == 0)
            return true;
        // Checked before appending, so the text never grows past the limit: with a limit of 10 and
        // 8 bytes held, 2 more are accepted and 3 more are refused.
        if (out_text.size() + static_cast<std::size_t>(n) > limit) {
            why = "too large";
            return false;
        }
        out_text.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// A part name shown in a one-line message: control characters become "?".
std::string shown(const std::string& name) {
    std::string s = name.substr(0, 64);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
    // below 0x20 and turn UTF-8 names into question marks.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

}  // namespace

bool is_multipart_form(const char* content_type) {
    if (!content_type)
        return false;
    GHashTable* raw = nullptr;
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
    soup_message_headers_replace(h, "Content-Type", content_type);
    const char* type = soup_message_headers_get_content_type(h, &raw);
    GHashTablePtr params(raw);
    // The order guards each step: no comparison without a type, no lookup without parameters, no
    // dereference without a boundary. The type matches in any ASCII case, and an empty boundary is
    // refused.
    bool ok = type && g_ascii_strcasecmp(type, "multipart/form-data") == 0 && params &&
              g_hash_table_lookup(params.get(), "boundary") &&
              *static_cast<const char*>(g_hash_table_lookup(params.get(), "boundary")) != '\0';
    soup_message_headers_unref(h);
    return ok;
}

FormError read_upload_form(const std::string& body_path, const std::string& content_type,
                           FileStore& store, UploadForm& form) {
    auto bad = [](std::string why) { return FormError{400, std::move(why)}; };
    if (!is_multipart_form(content_type.c_str()))
        return bad("the upload must be a multipart/form-data body");

    GErrorPtr err;
    auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(body_path.c_str()));
    auto in = GObjectPtr<GFileInputStream>::adopt(g_file_read(file.get(), nullptr, out(err)));
    if (!in)
        return FormError{
            500, std::string("cannot read the received body: ") + (err ? err->message : "")};

    // The multipart reader takes the boundary from a message's response headers: hand it a
    // carrier message with the request's boundary. The reader uses a boundary that already begins
    // with "--" as the whole delimiter line (browsers' boundaries often do), so always pass the
    // delimiter itself: "--" and the boundary.
    std::string boundary;
    {
        auto* request_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
        soup_message_headers_replace(request_headers, "Content-Type", content_type.c_str());
        GHashTable* raw = nullptr;
        soup_message_headers_get_content_type(request_headers, &raw);
        GHashTablePtr params(raw);
        // The lookup cannot give null, because is_multipart_form accepted this same content type.
        // The boundary is copied because the table goes away at the end of this block.
        boundary = static_cast<const char*>(g_hash_table_lookup(params.get(), "boundary"));
        soup_message_headers_unref(request_headers);
    }
    auto carrier = GObjectPtr<SoupMessage>::adopt(soup_message_new("POST", "http://localhost/"));
    {
        // Made without destroy functions, the table owns neither key nor value, so it may point at
        // a literal and at a local string. That string has to live until the header has been set.
        GHashTablePtr params(g_hash_table_new(g_str_hash, g_str_equal));
        std::string delimiter = "--" + boundary;
        g_hash_table_insert(params.get(), const_cast<char*>("boundary"), delimiter.data());
        soup_message_headers_set_content_type(soup_message_get_response_headers(carrier.get()),
                                              "multipart/form-data", params.get());
    }
    auto multipart = GObjectPtr<SoupMultipartInputStream>::adopt(
        soup_multipart_input_stream_new(carrier.get(), G_INPUT_STREAM(in.get())));

    int parts = 0;
    while (true) {
        auto part = GObjectPtr<GInputStream>::adopt(
            soup_multipart_input_stream_next_part(multipart.get(), nullptr, out(err)));
        // A null part means either the end of the body or a failure, so the error is looked at
        // first; otherwise a broken body would pass as a complete one.
        if (err)
            return bad(std::string("malformed multipart body: ") + err->message);
        if (!part)
            break;
        // Counts parts of every kind before their headers are looked at: exactly kMaxParts are
        // accepted, the next one is refused.
        if (++parts > kMaxParts)
            return bad("the upload form has too many parts");

        SoupMessageHeaders* headers = soup_multipart_input_stream_get_headers(multipart.get());
        if (!headers)
            return bad("malformed multipart body: a part has unreadable headers");
        char* raw_disposition = nullptr;
        GHashTable* raw_params = nullptr;
        if (!soup_message_headers_get_content_disposition(headers, &raw_disposition, &raw_params))
            return bad("malformed multipart body: a part has no Content-Disposition");
        // Both results belong to the caller, so they are wrapped before the next check can return.
        // The headers stay with the multipart reader and are not freed here.
        GCharPtr disposition(raw_disposition);
        GHashTablePtr params(raw_params);
        // libsoup reports success with no disposition for a value such as "=x".
        if (!disposition || g_ascii_strcasecmp(disposition.get(), "form-data") != 0)
            return bad("malformed multipart body: a part is not form-data");
        // Both pointers lead into params, which lives until the end of this iteration.
        auto* name_c = static_cast<const char*>(g_hash_table_lookup(params.get(), "name"));
        auto* filename_c = static_cast<const char*>(g_hash_table_lookup(params.get(), "filename"));
        if (!name_c)
            return bad("malformed multipart body: a part has no name");
        std::string name = name_c;

        if (name == "file") {
            // Refused before a second stage call, so the first staged file is not replaced.
            if (form.has_file)
                return bad("the part \"file\" is given twice");
            form.has_file = true;
            form.file_part_name = filename_c ? filename_c : "";
            std::string why;
            form.staged = store.stage(why);
            if (!form.staged)
                return FormError{500, why};
            runtime::Sha256 sum;
            std::vector<char> buf(256 * 1024);
            // One pass hashes, counts and stores the same bytes, so the digest describes what was
            // staged. Memory use stays at one 256 KiB buffer however large the file is.
            while (true) {
                gssize n =
                    g_input_stream_read(part.get(), buf.data(), buf.size(), nullptr, out(err));
                if (n < 0)
                    return bad(std::string("malformed multipart body: ") +
                               (err ? err->message : ""));
                if (n == 0)
                    break;
                sum.update(buf.data(), static_cast<std::size_t>(n));
                form.file_digest.size += static_cast<std::uint64_t>(n);
                if (!form.staged->write(buf.data(), static_cast<std::size_t>(n), why))
                    return FormError{500, why};
            }
            form.file_digest.sha256 = sum.hex();
        } else if (name == "checksum_file") {
            if (form.has_checksum)
                return bad("the part \"checksum_file\" is given twice");
            form.has_checksum = true;
            form.checksum_part_name = filename_c ? filename_c : "";
            std::string why;
            if (!read_small(part.get(), kMaxTextPartBytes, form.checksum_text, why))
                return bad("the part \"checksum_file\" cannot be read: " + why);
        } else {
            std::string value, why;
            if (!read_small(part.get(), kMaxTextPartBytes, value, why))
                return bad("the part \"" + shown(name) + "\" cannot be read: " + why);
            // emplace keeps the first value and reports the clash, so a repeated field is refused
            // instead of overwritten. Unknown names are accepted and left to the caller.
            if (!form.fields.emplace(name, std::move(value)).second)
                return bad("the part \"" + shown(name) + "\" is given twice");
        }
    }
    // A later malformed part returns before this point, leaving the staged file unfinished. A form
    // without a file part still succeeds, with has_file unset, so the caller has to look at it.
    if (form.staged) {
        std::string why;
        if (!form.staged->finish(why))
            return FormError{500, why};
    }
    return {};
}

}  // namespace qserver
