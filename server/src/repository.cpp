/*
 * Takes uploads into a file store and an index of records, answers queries from the index, and
 * brings the two back in line. An upload passes validate_upload, has its staged bytes finished,
 * and goes through publish to publish_locked, which stores the file before it records it. run_sync
 * works the other way round: it walks the store and inserts unknown packages, then checks the
 * records it had read before the walk against their files. publish_mutex_ guards the changes that
 * uploads, seeding and syncs make to records; a sync holds sync_mutex_ around it, so the two are
 * taken in that order. Failures travel as results and become an Answer with a status near the end
 * of each path.
 */
#include "repository.h"

#include "base/gobject_ptr.h"
#include "base/json.h"
#include "base/sha256.h"
#include "server/answers/json_answer.h"
#include "server/answers/list_answer_pipeline.h"
#include "server/names/names.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace qserver {

namespace {

// Ties three places together: uploads must name their checksum file with it, package names ending
// in it are refused, and the sync passes over files that carry it.
constexpr std::string_view kChecksumSuffix = ".checksum";
constexpr std::size_t kMaxComponentBytes = 255;  // NAME_MAX of the usual file systems

// The length is compared first because the subtraction is unsigned: a name shorter than the suffix
// would wrap round to a huge offset and make substr throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Browsers send a file part's name with '"' written as "%22" (and line breaks escaped, which the
// name rules refuse anyway): accept that form as the same name.
bool same_part_name(const std::string& sent, const std::string& name) {
    if (sent == name)
        return true;
    // Escapes the expected name instead of unescaping the sent one, so a name that really holds
    // "%22" still matches itself through the plain comparison above. For the name a"b both a"b and
    // a%22b are accepted.
    std::string escaped;
    for (char c : name) {
        if (c == '"')
            escaped += "%22";
        else
            escaped.push_back(c);
    }
    return sent == escaped;
}

// The form sha256sum prints: digest, two spaces, name, newline. Both a fresh publish and
// restore_checksum write it, and restore_checksum reads it back with parse_checksum_line, so
// writer and parser have to agree.
std::string checksum_line(const std::string& sha256, const std::string& filename) {
    return sha256 + "  " + filename + "\n";
}

base::JsonNodePtr json_list(const std::vector<std::string>& v) {
    std::vector<base::JsonNodePtr> items;
    items.reserve(v.size());
    for (const auto& s : v)
        items.push_back(base::json_string(s));
    return base::json_array(std::move(items));
}

// Adds the final newline itself, so callers pass messages without one. The false marks the body as
// plain text; the JSON answers set true there.
Answer text(int status, std::string body) {
    return Answer{status, std::move(body) + "\n", false};
}

Answer json_error(int status, const std::string& message) {
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("error", base::json_string(message));
    return Answer{status, answer_text(base::json_object(std::move(members)).get()), true};
}

// The value of a query key, or nullopt when it is absent or empty.
std::optional<std::string> query_value(const Query& q, const char* key) {
    auto it = q.find(key);
    // "?os=" counts the same as no os at all, so a form that submits its empty fields narrows
    // nothing.
    if (it == q.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

// The length is passed explicitly, and with it GLib also rejects a NUL byte inside the text, so a
// value that passes holds none.
bool valid_utf8(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Pointers to literals, so the table can be constexpr. distro and release are "" rather than null
// outside linux, as they are turned into std::string fields.
struct DemoPackage {
    const char *os, *distro, *release, *package, *version, *filename;
};

// seed_demo hands these rows to publish without validate_upload, so a new row must already keep
// the name rules an upload is held to, and must fill distro and release exactly when os is
// "linux".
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

// Makes untrusted text fit for a message or a log line: bytes that are not UTF-8 become
// replacement characters, control characters such as a newline become '?', and what goes beyond 80
// characters is cut. The result is for showing; it no longer identifies the name it came from.
std::string shown_text(const std::string& text) {
    base::GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    std::string out;
    const char* p = valid.get();
    // Counts characters, not bytes, and steps by whole ones, so the cut cannot split a multi-byte
    // sequence. The output can therefore be longer than 80 bytes.
    for (std::size_t chars = 0; *p && chars < 80; p = g_utf8_next_char(p), ++chars) {
        gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || c == 0x7f)
            out.push_back('?');
        else
            out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    // p rests on the terminator when everything fitted, so a text of exactly 80 characters gets no
    // dots and one of 81 does.
    if (*p)
        out += "...";
    return out;
}

// Gives six components under linux, as in
// linux/debian/12/kelbo-core/1.2.0/kelbo-core_1.2.0_amd64.deb, and four elsewhere, as in
// windows/kelbo-core/1.2.0/kelbo-core-1.2.0-x64.msi. classify_sync_entry takes paths apart by the
// same two shapes, so both must change together. The fields are joined as they are; checking them
// is the caller's task.
std::string Repository::stored_path(const PackageRecord& r) {
    if (r.os == "linux")
        return r.os + "/" + r.distro + "/" + r.release + "/" + r.package + "/" + r.version + "/" +
               r.filename;
    return r.os + "/" + r.package + "/" + r.version + "/" + r.filename;
}

// Returns the record to publish, or the answer for the first rule that is broken. The order of the
// checks thus decides which message a client with several mistakes sees, and later steps rely on
// earlier ones: a field is dereferenced only after its presence was checked. It changes neither
// the form nor any stored state.
std::expected<PackageRecord, Answer> validate_upload(const UploadForm& sent) {
    auto fail = [](Answer a) { return std::unexpected(std::move(a)); };
    // Names are checked and stored in one normal form, so that names that look the same are the
    // same: one package, one folder.
    struct {
        std::map<std::string, std::string> fields;
        std::string file_part_name, checksum_part_name, checksum_text;
        bool has_file, has_checksum;
        // A reference into the caller's form, so this struct must not outlive it. The record
        // returned at the end holds copies.
        const StoredDigest& file_digest;
    } form{{},
           to_nfc(sent.file_part_name),
           to_nfc(sent.checksum_part_name),
           to_nfc(sent.checksum_text),
           sent.has_file,
           sent.has_checksum,
           sent.file_digest};
    // Only values are normalised; the field names are compared with fixed ASCII names below.
    for (const auto& [name, value] : sent.fields)
        form.fields.emplace(name, to_nfc(value));
    // Null means the field was not sent, which lets the messages tell a missing field from a blank
    // one.
    auto field = [&](const char* name) -> const std::string* {
        auto it = form.fields.find(name);
        return it == form.fields.end() ? nullptr : &it->second;
    };
    // 1. Everything required is present and not blank, in the order of the form.
    auto require = [&](const char* name) -> std::optional<Answer> {
        const std::string* v = field(name);
        if (!v)
            return text(400, std::string("missing field \"") + name + "\"");
        if (is_blank(*v))
            return text(400, std::string("field \"") + name + "\" is empty");
        return std::nullopt;
    };
    for (const char* name : {"os", "package", "version"})
        if (auto a = require(name))
            return fail(*a);
    if (!form.has_file)
        return fail(text(400, "missing part \"file\""));
    if (!form.has_checksum)
        return fail(text(400, "missing part \"checksum_file\""));
    for (const char* name : {"filename", "checksum_filename"})
        if (auto a = require(name))
            return fail(*a);
    // The comparison is exact: "Linux" counts as another system, needs no distro or release and
    // gets the shorter path.
    const bool linux = *field("os") == "linux";
    if (linux) {
        for (const char* name : {"distro", "release"}) {
            const std::string* v = field(name);
            // One expression builds both messages: an absent distro gives: missing field "distro"
            // (required when os is "linux"), and a blank one gives: field "distro" is empty, with
            // the same ending.
            if (!v || is_blank(*v))
                return fail(text(400, std::string(v ? "field \"" : "missing field \"") + name +
                                          (v ? "\" is empty" : "\"") +
                                          " (required when os is \"linux\")"));
        }
    }

    // 2. Each name that becomes a path component is one safe component.
    std::vector<const char*> components = {"os", "package", "version", "filename"};
    // Inserted after "os", so the names are checked in the order they take in the path.
    // checksum_filename is not in the list because it must later equal the checked filename plus
    // the suffix.
    if (linux)
        components.insert(components.begin() + 1, {"distro", "release"});
    for (const char* name : components) {
        if (auto safe = check_component(*field(name)); !safe)
            return fail(text(400, std::string("invalid ") + name + " \"" +
                                      shown_text(*field(name)) + "\": " + safe.error().message));
    }
    const std::string& filename = *field("filename");
    const std::string& checksum_filename = *field("checksum_filename");
    // Counted in bytes, as file systems do, and after normalisation. The suffix takes 9 bytes, so
    // a name of 246 bytes passes and one of 247 is refused: its checksum file would need 256.
    if (filename.size() + kChecksumSuffix.size() > kMaxComponentBytes)
        return fail(text(400, "invalid filename \"" + shown_text(filename) + "\": at most " +
                                  std::to_string(kMaxComponentBytes - kChecksumSuffix.size()) +
                                  " bytes, so that its checksum file's name stays within " +
                                  std::to_string(kMaxComponentBytes) + " bytes"));
    // Such a file would be passed over by every sync, and its path could be the very one where
    // another package's checksum file lies.
    if (ends_with(filename, kChecksumSuffix))
        return fail(text(400, "invalid filename \"" + shown_text(filename) +
                                  "\": a package file name must not end in \".checksum\""));

    // 3. The names agree with each other and with the parts.
    if (checksum_filename != filename + std::string(kChecksumSuffix))
        return fail(text(400, "checksum_filename \"" + shown_text(checksum_filename) +
                                  "\" must be \"" + shown_text(filename) + ".checksum\""));
    if (!same_part_name(form.file_part_name, filename))
        return fail(text(400, "filename \"" + shown_text(filename) +
                                  "\" does not match the file part's name \"" +
                                  shown_text(form.file_part_name) + "\""));
    if (!same_part_name(form.checksum_part_name, checksum_filename))
        return fail(text(400, "checksum_filename \"" + shown_text(checksum_filename) +
                                  "\" does not match the checksum_file part's name \"" +
                                  shown_text(form.checksum_part_name) + "\""));

    // 4. The checksum file is one sha256sum line for this name, and its digest is the file's.
    auto claimed = parse_checksum_line(form.checksum_text, filename);
    if (!claimed)
        return fail(text(400, claimed.error().message));
    // Everything about the form was acceptable here; it is the content that contradicts itself,
    // hence 422 where the other checks give 400.
    if (*claimed != form.file_digest.sha256)
        return fail(text(422, "checksum mismatch: the checksum file says " + *claimed +
                                  ", the received file has " + form.file_digest.sha256));

    // Built from the normalised values. A distro or release sent with another os is dropped, so
    // the record agrees with its path. stored_path comes last because it is computed from the
    // fields set before it.
    PackageRecord r;
    r.os = *field("os");
    if (linux) {
        r.distro = *field("distro");
        r.release = *field("release");
    }
    r.package = *field("package");
    r.version = *field("version");
    r.filename = filename;
    r.checksum_filename = checksum_filename;
    r.sha256 = form.file_digest.sha256;
    r.size = form.file_digest.size;
    r.stored_path = Repository::stored_path(r);
    return r;
}

// Names and digest are judged before the staged file is finished, so a refused upload never
// reaches the store's final steps. publish needs the finished file, which is why a failure there
// ends the request.
Answer Repository::upload(UploadForm& form) {
    auto record = validate_upload(form);
    if (!record)
        return record.error();
    if (auto finished = form.staged->finish(); !finished)
        return text(finished.error().code == kStoreOutOfSpace    ? 507
                    : finished.error().code == kStoreUnavailable ? 503
                                                                 : 500,
                    "storing the upload failed: " + finished.error().message);
    Answer answer = publish(*record, *form.staged);
    // A stored package the package manager's view cannot take is still stored; the check reads
    // it now (and logs why) so that the view does not have to.
    if (answer.status == 201 && package_check_)
        package_check_(*record);
    return answer;
}

Answer Repository::publish(PackageRecord r, StagedFile& staged) {
    // Held while the path is looked up, stored and recorded, so two uploads in this process cannot
    // interleave. sync_package and check_record take it too before they change records.
    std::lock_guard lock(publish_mutex_);
    // A store whose publish does not settle a race (an object store's condition is checked on
    // arrival) has the index decide first: one server at a time looks at a path and stores it.
    std::unique_ptr<PathLock> path_lock;
    if (!store_.settles_races()) {
        auto locked = index_.lock_path(r.stored_path);
        if (!locked)
            return text(503, "the index is unavailable: " + locked.error().message);
        // Declared after the mutex guard, so it is let go first, and after publish_locked has
        // settled its answer. A lock dropped earlier would let another server in between the look
        // at the path and the record.
        path_lock = std::move(*locked);
    }
    return publish_locked(r, staged);
}

namespace {

Answer index_unavailable_answer(const base::Error& e) {
    return text(503, "the index is unavailable: " + e.message);
}

// A failure of the index: 503 when it is unavailable, 507 when its disk is full, else an
// internal error as any other exception of a worker would give.
Answer index_failure_answer(const base::Error& e) {
    // Asked before index_unavailable, so an error that counted as both would be answered with 507.
    if (index_full(e))
        return text(507, "the disk of the index is full: " + e.message);
    return index_unavailable(e) ? index_unavailable_answer(e)
                                : text(500, "internal error: " + e.message);
}

// A failure of the store met while looking at what lies at a path.
Answer store_failure_answer(const base::Error& e) {
    // Something lies at the path that the store will not treat as a file, so the request conflicts
    // with the state of the tree: 409 rather than a server error.
    if (e.code == kStoreBlocked)
        return text(409, e.message);
    if (e.code == kStoreUnavailable)
        return text(503, "the file store is unavailable: " + e.message);
    return text(e.code == kStoreOutOfSpace ? 507 : 500, e.message);
}

std::string sidecar_of(const PackageRecord& r) {
    return r.stored_path + std::string(kChecksumSuffix);
}

}  // namespace

// Several servers may publish into one tree: the file store's no-replace publish and the index's
// unique paths decide between them, so each step expects another server may have been first.
// The file on disk is what an answer speaks of: a record whose file is gone promises nothing.
Answer Repository::publish_locked(const PackageRecord& r, StagedFile& staged) {
    // The caller must hold publish_mutex_, and the path lock where the store needs one. Three
    // outcomes are successes or refusals of the content: 201 for a file stored now, 200 for the
    // same bytes already there, 409 for different bytes. A record alone decides nothing, so the
    // file itself is read before the answer.
    auto existing = index_.find(r.stored_path);
    if (!existing)
        return index_failure_answer(existing.error());
    if (*existing) {
        // The result has two layers: an error when the store could not tell, and an empty optional
        // when there is no file at the path.
        auto on_disk = store_.stored(r.stored_path);
        if (!on_disk)
            return store_failure_answer(on_disk.error());
        if (*on_disk)
            return settle_stored(r, **on_disk);
        // The recorded file is gone: these bytes are stored in its place.
    }
    // The checksum file's name and text go along with the staged file, so the store receives both
    // as one publish.
    auto published =
        store_.publish(staged, r.stored_path, sidecar_of(r), checksum_line(r.sha256, r.filename));
    if (!published) {
        if (published.error().code == kStoreBlocked)
            return text(409, published.error().message);
        if (published.error().code == kStoreUnavailable)
            return text(503, "storing " + r.stored_path +
                                 " failed, the file store is "
                                 "unavailable: " +
                                 published.error().message);
        return text(published.error().code == kStoreOutOfSpace ? 507 : 500,
                    "storing " + r.stored_path + " failed: " + published.error().message);
    }
    if (*published == FileStore::Published::exists) {
        // On disk but not indexed (put there by hand, left by a crash before the index commit,
        // or just stored by another server): the same bytes are recorded, other bytes are
        // refused.
        auto on_disk = store_.stored(r.stored_path);
        if (!on_disk)
            return store_failure_answer(on_disk.error());
        // The file was there when the publish lost to it and is gone on this second look. Nothing
        // of this upload was stored, so success cannot be reported.
        if (!*on_disk)
            return text(500, "storing " + r.stored_path + " failed: it was removed meanwhile");
        return settle_stored(r, **on_disk);
    }
    // Whether a record was committed when the index became unavailable is unknown: the file
    // stays, as after a crash between the link and the commit. The same upload again, or a
    // sync, records it.
    auto recorded = record_file(r);
    if (recorded)
        return text(201, "stored " + r.stored_path);
    const base::Error& e = recorded.error();
    if (index_unavailable(e))
        return text(503, "stored " + r.stored_path + " but the index is unavailable: " + e.message +
                             "; send the same file again to record it");
    // Here the index gave a definite failure, unlike above, so the file this call stored is taken
    // away with its checksum file. The result of the removal is not examined; a file that stayed
    // behind would be recorded by a later sync.
    store_.remove(r.stored_path, sidecar_of(r));
    if (index_full(e))
        return text(507, "recording " + r.stored_path + " failed, the disk is full: " + e.message);
    return text(500, "recording " + r.stored_path + " failed: " + e.message);
}

// Called with the digest read from the file, not the one in the index. When it matches, the three
// possible states of the index all end well: a missing record is inserted, a differing one is
// corrected and a matching one is left alone. The checksum file is put right last, so that 200
// means file, record and checksum file agree.
Answer Repository::settle_stored(const PackageRecord& r, const StoredDigest& on_disk) {
    if (on_disk.sha256 != r.sha256 || on_disk.size != r.size)
        return text(409, "a different file is already stored at " + r.stored_path + " (sha256 " +
                             on_disk.sha256 + ")");
    if (auto recorded = record_file(r); !recorded)
        return index_failure_answer(recorded.error());
    if (auto restored = restore_checksum(r); !restored)
        return text(500, "storing the checksum file of " + r.stored_path +
                             " failed: " + restored.error().message);
    return text(200, "already stored: " + r.stored_path);
}

// Makes the index say what r says about its path. r must describe the bytes that lie there, as
// both callers have made sure by storing or comparing them first.
base::Result<void> Repository::record_file(const PackageRecord& r) {
    // Each try fails only when another writer changed the path's record meanwhile.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto found = index_.find(r.stored_path);
        if (!found)
            return std::unexpected(found.error());
        // insert and replace_digest return false when they changed nothing: the path had been
        // recorded by someone else, or its digest was no longer the one just read. Passing the old
        // digest along keeps a newer record from being overwritten blindly, and the loop then
        // looks again.
        base::Result<bool> done = false;
        if (!*found)
            done = index_.insert(r);
        else if ((*found)->sha256 == r.sha256 && (*found)->size == r.size)
            return {};
        else
            done = index_.replace_digest(r.stored_path, (*found)->sha256, r.sha256, r.size);
        if (!done)
            return std::unexpected(done.error());
        if (*done)
            return {};
    }
    return base::fail("the record of the path kept changing");
}

// True means the checksum file was written, false that it was already right; the sync counts by
// this. A missing file, a line that does not parse and a line with another digest are all treated
// alike and written anew.
base::Result<bool> Repository::restore_checksum(const PackageRecord& r) {
    const std::string sidecar = sidecar_of(r);
    // A line for a name of at most 246 bytes; anything longer is not a checksum file.
    auto current = store_.companion_text(sidecar, 4096);
    if (!current)
        return std::unexpected(current.error());
    if (*current) {
        auto claimed = parse_checksum_line(**current, r.filename);
        if (claimed && *claimed == r.sha256)
            return false;
    }
    if (auto written =
            store_.write_companion(r.stored_path, sidecar, checksum_line(r.sha256, r.filename));
        !written)
        return std::unexpected(written.error());
    return true;
}

Answer Repository::filters(const Query& query) {
    FilterQuery q;
    q.os = query_value(query, "os");
    q.distro = query_value(query, "distro");
    q.release = query_value(query, "release");
    // Checked before the index is asked: a PostgreSQL index in UTF8 would refuse such bytes as a
    // failed query, which would look like a server error instead of a bad request. Absent values
    // are passed over.
    for (const auto* v : {&q.os, &q.distro, &q.release})
        if (*v && !valid_utf8(**v))
            return json_error(400, "query values must be UTF-8");
    auto options = index_.filters(q);
    if (!options) {
        if (!index_unavailable(options.error()))
            return text(500, "internal error: " + options.error().message);
        return json_error(503, "the index is unavailable: " + options.error().message);
    }
    return Answer{200, to_json(*options), true};
}

Answer Repository::list(const Query& query) {
    ListQuery q;
    auto package = query_value(query, "package");
    if (!package || is_blank(*package))
        return text(400, "package is required");
    q.package = *package;
    // An empty or absent os means every operating system; distro and release narrow only "linux".
    q.os = query_value(query, "os");
    // For any other os, or none, distro and release stay unset even when sent. As the cache key is
    // made from q, requests that differ just in these ignored values share one kept answer.
    if (q.os && *q.os == "linux") {
        q.distro = query_value(query, "distro");
        q.release = query_value(query, "release");
    }
    for (const auto* v : {&q.os, &q.distro, &q.release})
        if (*v && !valid_utf8(**v))
            return text(400, "query values must be UTF-8");
    if (!valid_utf8(q.package))
        return text(400, "query values must be UTF-8");

    // Where answers can be kept, one is built at a time: requests for the same records meanwhile
    // wait for it instead of each building (and holding) one of their own.
    const std::string key = list_cache_key(q);
    // Declared out here so that the lock lasts until the answer is stored, not merely to the end
    // of the block below. It stays empty when the index offers no counter, and such requests build
    // side by side.
    std::unique_lock<std::mutex> building;
    std::string storage;  // an outdated answer's, reused
    auto counter = index_.change_counter();
    if (!counter)
        return index_failure_answer(counter.error());
    if (*counter) {
        // The quick way, taken without the build lock: a kept answer that fits the current counter
        // is handed out as a shared pointer, and the body string stays empty.
        if (auto kept = list_cache_.find(key, **counter, &storage))
            return Answer{200, {}, true, std::move(kept)};
        building = std::unique_lock(list_build_mutex_);
        // Read again because waiting for the lock may have taken a while, and before the records
        // are listed: if they change during the build, the answer is kept under the older counter,
        // not passed off as the newer state.
        counter = index_.change_counter();
        if (!counter)
            return index_failure_answer(counter.error());
        // The second look is what spares the waiting requests: the one that held the lock before
        // has usually just stored the answer they need.
        if (auto kept = *counter ? list_cache_.find(key, **counter, &storage) : nullptr)
            return Answer{200, {}, true, std::move(kept)};
    }

    ListAnswerPipeline answer;
    // Records are fed to the pipeline one by one, so no full vector of them is gathered first.
    auto listed = index_.list_each(q, [&](const PackageRecordView& r) { answer.add(r); });
    if (!listed)
        return index_failure_answer(listed.error());
    // The cache and the answer share this one string, so it must not be altered once it is stored.
    auto shared = std::make_shared<std::string>(answer.finish(std::move(storage)));
    if (*counter)
        list_cache_.store(key, **counter, shared);
    return Answer{200, {}, true, std::move(shared)};
}

// Decides from the path and the file type alone, without reading the store or the index. Needs at
// least one component, as it looks at the first and last. For a package the record is filled
// except for sha256 and size, which sync_package adds.
SyncEntry classify_sync_entry(const WalkEntry& e) {
    const auto& c = e.components;
    SyncEntry out;
    for (const auto& part : c)
        out.key += (out.key.empty() ? "" : "/") + part;
    // Comes before all other checks, so a checksum file is passed over silently even where a
    // package would be reported as misplaced.
    if (ends_with(c.back(), kChecksumSuffix)) {
        out.kind = SyncEntry::Kind::ignored;  // checksum files are not packages
        return out;
    }
    const bool linux = c.front() == "linux";
    // Set ahead, so each early return below needs to add only its reason.
    out.kind = SyncEntry::Kind::skipped;
    if (!e.regular_file) {
        out.reason = "not a regular file";
        return out;
    }
    // Counts the file name too: linux/debian/12/kelbo-core/1.2.0/FILE has 6 components,
    // windows/kelbo-core/1.2.0/FILE has 4.
    if (c.size() != (linux ? 6u : 4u)) {
        out.reason = linux ? "not at linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE"
                           : "not at OS/PACKAGE/VERSION/FILE";
        return out;
    }
    for (const auto& part : c)
        if (auto safe = check_component(part); !safe) {
            out.reason = "name \"" + shown_text(part) + "\" " + safe.error().message;
            return out;
        }
    out.kind = SyncEntry::Kind::package;
    PackageRecord& r = out.record;
    r.os = c[0];
    // The index of the package name: 1 right after the os, or 3 once distro and release come
    // between.
    std::size_t i = 1;
    if (linux) {
        r.distro = c[1];
        r.release = c[2];
        i = 3;
    }
    r.package = c[i];
    r.version = c[i + 1];
    r.filename = c[i + 2];
    r.checksum_filename = r.filename + std::string(kChecksumSuffix);
    // Equals what Repository::stored_path would build from these fields, because the component
    // count was checked. The names are kept as found on disk, without normalising, or the path
    // would not lead back to the file.
    r.stored_path = out.key;
    return out;
}

// An error returned here is one of the index. A file that cannot be read goes into the report and
// counts as handled, leaving r.sha256 empty, by which run_sync can tell.
base::Result<void> Repository::sync_package(PackageRecord& r, SyncReport& report) {
    auto known = index_.find(r.stored_path);
    if (!known)
        return std::unexpected(known.error());
    if (*known) {
        r = std::move(**known);  // checked against its file afterwards
        return {};
    }
    // Hashed before the lock is taken, so uploads need not wait while a large file is read.
    auto d = store_.digest(r.stored_path);
    if (!d) {
        report.failed.emplace_back(r.stored_path, d.error().message);
        return {};
    }
    r.sha256 = d->sha256;
    r.size = d->size;
    // Covers the insert and the checksum file together, so an upload in this process cannot get
    // between them.
    std::lock_guard lock(publish_mutex_);
    auto inserted = index_.insert(r);
    if (!inserted)
        return std::unexpected(inserted.error());
    if (!*inserted)
        return {};  // an upload recorded it meanwhile
    ++report.inserted;
    if (to_nfc(r.stored_path) != r.stored_path)
        std::fprintf(stderr,
                     "sync: %s: recorded under its names as they are, which are not in Unicode "
                     "NFC (uploads of these names go to their NFC folders)\n",
                     shown_text(r.stored_path).c_str());
    restore_checksum_of(r, report);
    return {};
}

void Repository::restore_checksum_of(const PackageRecord& r, SyncReport& report) {
    auto restored = restore_checksum(r);
    // Filed under the checksum file's own path, since the package itself was recorded without
    // trouble.
    if (!restored)
        report.failed.emplace_back(sidecar_of(r), restored.error().message);
    else if (*restored) {
        ++report.restored_checksums;
        std::fprintf(stderr, "sync: %s: its checksum file was written\n",
                     shown_text(r.stored_path).c_str());
    }
}

// r was read before the walk and may be out of date by now. Both changes below therefore name the
// digest r holds, and take effect only while the index still has it; an upload's newer record is
// left as it is.
base::Result<void> Repository::check_record(const PackageRecord& r, SyncReport& report) {
    auto log = [&](const char* what) {
        std::fprintf(stderr, "sync: %s: %s\n", shown_text(r.stored_path).c_str(), what);
    };
    auto on_disk = store_.stored(r.stored_path);  // read outside the lock: it may be large
    std::lock_guard lock(publish_mutex_);
    // An error other than a blocked path says nothing about whether the file exists, so the record
    // is kept and the trouble reported. Dropping it here would lose records whenever the store had
    // a bad moment.
    if (!on_disk && on_disk.error().code != kStoreBlocked) {
        report.failed.emplace_back(r.stored_path, on_disk.error().message);
        return {};
    }
    if (!on_disk || !*on_disk) {
        // Gone, or a link or fifo in its place (never followed): the record promises nothing.
        auto removed = index_.remove(r.stored_path, r.sha256);
        if (!removed)
            return std::unexpected(removed.error());
        if (*removed) {
            ++report.missing;
            log(on_disk ? "the file is gone; its record was dropped"
                        : "not a regular file any more; its record was dropped");
        }
        return {};
    }
    // A copy that follows the file: if the digest is replaced below, the checksum file must be
    // compared with the new one. Unchanged records come through here too and get a missing
    // checksum file back.
    PackageRecord now = r;
    if ((*on_disk)->sha256 != r.sha256 || (*on_disk)->size != r.size) {
        auto replaced =
            index_.replace_digest(r.stored_path, r.sha256, (*on_disk)->sha256, (*on_disk)->size);
        if (!replaced)
            return std::unexpected(replaced.error());
        if (!*replaced)
            return {};  // changed meanwhile by an upload, which keeps its checksum file
        ++report.changed;
        log("the file holds other bytes; its record was updated to them");
        now.sha256 = (*on_disk)->sha256;
        now.size = (*on_disk)->size;
    }
    restore_checksum_of(now, report);
    return {};
}

base::Result<SyncReport> Repository::run_sync() {
    // Lets one sync run at a time, for its whole length. publish_mutex_ is taken for single
    // records only, so uploads can go on between them.
    std::lock_guard sync_lock(sync_mutex_);
    SyncReport report;
    // The records met before the walk are checked against their files afterwards; the ones the
    // walk inserts were just read.
    auto before = index_.all();
    if (!before)
        return std::unexpected(before.error());
    std::optional<base::Error> unavailable;
    // These two would hit every following file as well, so they end the sync; any other error is
    // charged to its one file and the work goes on.
    auto fails_the_sync = [&](const base::Error& e) {
        return index_unavailable(e) || index_full(e);
    };
    auto walked = store_.walk([&](const WalkEntry& e) {
        // The callback has no return value with which to stop the walk, so the remaining entries
        // are still delivered and dropped here.
        if (unavailable)
            return;  // the whole sync fails: every other file would fail the same way
        SyncEntry entry = classify_sync_entry(e);
        switch (entry.kind) {
            case SyncEntry::Kind::ignored:
                return;
            case SyncEntry::Kind::skipped:
                ++report.skipped;
                std::fprintf(stderr, "sync: skipped %s: %s\n", shown_text(entry.key).c_str(),
                             entry.reason.c_str());
                return;
            case SyncEntry::Kind::package:
                break;
        }
        ++report.scanned;
        if (auto synced = sync_package(entry.record, report); !synced) {
            if (fails_the_sync(synced.error()))
                unavailable = synced.error();
            else
                report.failed.emplace_back(entry.key, synced.error().message);
        } else if (package_check_ && !entry.record.sha256.empty() && package_check_(entry.record)) {
            // A true result from the check means the package cannot go into the package manager's
            // view. The empty sha256 tested before it marks a file that could not be read, which
            // is already listed as failed.
            ++report.unpublishable;
        }
    });
    for (const PackageRecord& r : *before) {
        if (unavailable)
            break;
        if (auto checked = check_record(r, report); !checked) {
            if (fails_the_sync(checked.error()))
                unavailable = checked.error();
            else
                report.failed.emplace_back(r.stored_path, checked.error().message);
        }
    }
    // The counts gathered so far are given up, but what was already inserted or corrected stays.
    // The next sync finds those records and carries on from there.
    if (unavailable)
        return std::unexpected(*unavailable);
    // No single file is to blame, so the path is left empty. The records were still checked above,
    // as that does not depend on the walk.
    if (!walked)
        report.failed.emplace_back("", walked.error().message);
    // Skipped after a broken walk, when the records may not yet cover the whole tree.
    if (walked && after_sync_) {
        // Read again: the records as the sync leaves them (with the ones uploads made meanwhile).
        if (auto now = index_.all())
            after_sync_(*now);
        else
            std::fprintf(stderr, "sync: the kept files of removed packages stay: %s\n",
                         now.error().message.c_str());
    }
    // The casts match %llu, since the type behind a 64-bit count differs between platforms.
    std::fprintf(stderr,
                 "sync: scanned %llu, inserted %llu, skipped %llu, missing %llu, changed %llu, "
                 "checksum files restored %llu, failed %zu, unpublishable %llu\n",
                 static_cast<unsigned long long>(report.scanned),
                 static_cast<unsigned long long>(report.inserted),
                 static_cast<unsigned long long>(report.skipped),
                 static_cast<unsigned long long>(report.missing),
                 static_cast<unsigned long long>(report.changed),
                 static_cast<unsigned long long>(report.restored_checksums), report.failed.size(),
                 static_cast<unsigned long long>(report.unpublishable));
    return report;
}

Answer Repository::sync() {
    auto report = run_sync();
    if (!report) {
        if (index_full(report.error()))
            return text(507, "the sync stopped, the disk is full: " + report.error().message);
        return index_unavailable_answer(report.error());
    }
    return Answer{200, to_json(*report), true};
}

base::Result<std::uint64_t> Repository::seed_demo(const DemoMaker& make_bytes) {
    auto count = index_.count();
    if (!count)
        return std::unexpected(count.error());
    // Any record at all means the repository is in use, and nothing is seeded.
    if (*count != 0)
        return 0;
    // Counts the packages stored now. One whose same bytes already lay in the store is recorded
    // too but answers 200, and is not counted.
    std::uint64_t stored = 0;
    for (const auto& d : kDemo) {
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
        // The fallback content, for example "Quorvel demo package kelbo-core 1.2.0 for linux
        // debian 12" and a newline.
        std::string bytes = std::string("Quorvel demo package ") + d.package + " " + d.version +
                            " for " + d.os +
                            (r.distro.empty() ? "" : " " + r.distro + " " + r.release) + "\n";
        // Three outcomes: no maker or no value keeps the text above, an error ends the seeding,
        // and bytes replace the text. The maker sees r before its digest, size and path are filled
        // in.
        if (auto made = make_bytes ? make_bytes(r) : std::nullopt) {
            if (!*made)
                return base::fail("cannot seed the demo repository: " + made->error().message);
            bytes = std::move(**made);
        }
        auto staged = store_.stage();
        // Each step runs only if the one before it succeeded, and the first error is carried along
        // to the single check below. The staged file is therefore not touched when staging itself
        // failed.
        auto written = staged ? (*staged)->write(bytes.data(), bytes.size())
                              : base::Result<void>(std::unexpected(staged.error()));
        auto finished = written ? (*staged)->finish() : written;
        if (!finished)
            return base::fail("cannot seed the demo repository: " + finished.error().message);
        // These bytes do not arrive through an upload form, so the digest that validate_upload
        // would have taken from it is computed here, along with the size and path that publish
        // relies on.
        base::Sha256 sum;
        sum.update(bytes.data(), bytes.size());
        r.sha256 = sum.hex();
        r.size = bytes.size();
        r.stored_path = stored_path(r);
        Answer a = publish(r, **staged);
        // 200 is fine as well: the same bytes were already there. Anything else, such as 409 for a
        // different file at the path, stops the seeding, and packages stored before it remain.
        if (a.status == 201)
            ++stored;
        else if (a.status != 200)
            return base::fail("cannot seed the demo repository: " + a.body);
    }
    return stored;
}

std::string to_json(const FilterOptions& f) {
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("os_options", json_list(f.os_options));
    members.emplace_back("distro_options", json_list(f.distro_options));
    members.emplace_back("release_options", json_list(f.release_options));
    members.emplace_back("package_options", json_list(f.package_options));
    // The node tree is a temporary that lives until the end of this statement, long enough for
    // answer_text to turn it into a string.
    return answer_text(base::json_object(std::move(members)).get());
}

std::string to_json(const SyncReport& r) {
    // JSON integers are signed 64-bit here, hence the cast from the unsigned counts.
    auto count = [](std::uint64_t n) { return base::json_int(static_cast<std::int64_t>(n)); };
    std::vector<base::JsonNodePtr> failed;
    for (const auto& [path, error] : r.failed) {
        std::vector<std::pair<std::string, base::JsonNodePtr>> file;
        // Names found on disk can hold bytes that are not UTF-8, which JSON text cannot carry, so
        // the path is given in its shown form. It is empty for a failure of the walk as a whole.
        file.emplace_back("path", base::json_string(shown_text(path)));
        file.emplace_back("error", base::json_string(error));
        failed.push_back(base::json_object(std::move(file)));
    }
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("scanned_packages", count(r.scanned));
    members.emplace_back("inserted_packages", count(r.inserted));
    members.emplace_back("skipped_files", count(r.skipped));
    members.emplace_back("missing_packages", count(r.missing));
    members.emplace_back("changed_packages", count(r.changed));
    members.emplace_back("restored_checksum_files", count(r.restored_checksums));
    members.emplace_back("failed_files", base::json_array(std::move(failed)));
    members.emplace_back("unpublishable_packages", count(r.unpublishable));
    return answer_text(base::json_object(std::move(members)).get());
}

}  // namespace qserver
