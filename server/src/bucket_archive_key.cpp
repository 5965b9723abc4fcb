#include "bucket_archive_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qserver {
inline namespace top {

namespace {

constexpr const char* kKeyPrefix = ".keys/";
constexpr const char* kFirstKey = "archive.asc";
// The index's lock taken while a server decides the bucket's keys (no stored path begins with a
// dot, so no upload waits on it).
constexpr const char* kKeyLock = ".keys/archive";

bool is_hex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

// Whether NAME (below .keys/) is one of the key set's objects.
bool key_object_name(std::string_view name) {
    if (name == kFirstKey)
        return true;
    if (!name.starts_with("archive-") || !name.ends_with(".asc"))
        return false;
    return is_hex(name.substr(8, name.size() - 8 - 4));
}

struct KeyObject {
    std::string key;  // the object's full key
    std::string name;
    std::string modified;  // LastModified, ISO 8601: ordered as text
};

class BucketKeys {
  public:
    BucketKeys(s3::Client& client, const std::string& prefix, const std::string& shown)
        : client_(client),
          prefix_((prefix.empty() ? "" : prefix + "/") + kKeyPrefix),
          shown_(shown) {}

    // The key objects: the first key first, then the others oldest first.
    base::Result<std::vector<KeyObject>> list() {
        std::vector<KeyObject> found;
        std::string token;
        do {
            s3::Request r{"GET", "", {{"list-type", "2"}, {"prefix", prefix_}}};
            if (!token.empty())
                r.query.emplace_back("continuation-token", token);
            auto sent = client_.send(r);
            if (!sent)
                return fail("cannot list", sent.error().message);
            if (!sent->ok())
                return fail("cannot list", answer(*sent));
            auto keys = s3::xml_texts(sent->body, "Key");
            auto times = s3::xml_texts(sent->body, "LastModified");
            if (!keys || !times || keys->size() != times->size())
                return fail("cannot list", "the listing is not what S3 answers");
            for (std::size_t i = 0; i < keys->size(); ++i) {
                const std::string& k = (*keys)[i];
                if (!k.starts_with(prefix_) || !key_object_name(k.substr(prefix_.size())))
                    continue;
                found.push_back({k, k.substr(prefix_.size()), (*times)[i]});
            }
            auto next = s3::xml_texts(sent->body, "NextContinuationToken");
            token = next && !next->empty() ? next->front() : "";
        } while (!token.empty());
        std::sort(found.begin(), found.end(), [](const KeyObject& a, const KeyObject& b) {
            const bool fa = a.name == kFirstKey, fb = b.name == kFirstKey;
            if (fa != fb)
                return fa;
            return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
        });
        return found;
    }

    base::Result<std::string> get(const KeyObject& o) {
        auto sent = client_.send(s3::Request{"GET", o.key});
        if (!sent)
            return fail("cannot read " + o.key + " from", sent.error().message);
        if (!sent->ok())
            return fail("cannot read " + o.key + " from", answer(*sent));
        return std::move(sent->body);
    }

    // Writes the first key unless one is there: false when one was (412). A multipart upload of
    // one part, completed with If-None-Match: * (stores that refuse the condition on a plain PUT,
    // as Swift does with 501, take it on a completion).
    base::Result<bool> put_first(const std::string& secret) {
        const std::string key = prefix_ + kFirstKey;
        const std::string what = "cannot write " + key + " to";
        auto started = client_.send(s3::Request{
            "POST", key, {{"uploads", ""}}, {{"Content-Type", "application/pgp-keys"}}});
        if (!started)
            return fail(what, started.error().message);
        auto ids = s3::xml_texts(started->body, "UploadId");
        if (!started->ok() || !ids || ids->empty() || ids->front().empty())
            return fail(what, answer(*started));
        const std::string id = ids->front();
        auto abort = [&] { (void)client_.send(s3::Request{"DELETE", key, {{"uploadId", id}}}); };
        auto part = client_.send(
            s3::Request{"PUT", key, {{"partNumber", "1"}, {"uploadId", id}}, {}, secret});
        if (!part || !part->ok() || !part->header("etag")) {
            abort();
            return part ? fail(what, answer(*part)) : fail(what, part.error().message);
        }
        const std::string body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                                 *part->header("etag") + "</ETag></Part></CompleteMultipartUpload>";
        s3::Request complete{"POST", key, {{"uploadId", id}}, {{"If-None-Match", "*"}}, body};
        complete.idempotent = false;  // a repetition after a lost answer would read 412
        auto completed = client_.send(complete);
        if (!completed) {
            abort();
            return fail(what, completed.error().message);
        }
        if (completed->status == 412) {
            abort();
            return false;
        }
        // A completion may fail after its 200 status: the error is then in the body.
        if (!completed->ok() || completed->body.find("<Error>") != std::string::npos) {
            abort();
            return fail(what, answer(*completed));
        }
        return true;
    }

    const std::string& prefix() const { return prefix_; }

  private:
    base::Error fail_error(const std::string& what, const std::string& why) const {
        return base::Error{"the archive key: " + what + " the " + shown_ + ": " + why};
    }
    std::unexpected<base::Error> fail(const std::string& what, const std::string& why) const {
        return std::unexpected(fail_error(what, why));
    }
    static std::string answer(const s3::Response& r) {
        std::string code = r.error_code();
        return "HTTP " + std::to_string(r.status) + (code.empty() ? "" : " " + code);
    }

    s3::Client& client_;
    std::string prefix_;
    std::string shown_;
};

// Marks the root's key folder as a copy of the bucket's (written to a temporary name and
// renamed, so a reader sees the whole text or the old one).
void mark_copy(const std::string& root, const std::string& shown) {
    const std::string folder = root + "/.keys/";
    const std::string temporary = folder + kKeysFromStoreFile + ".new";
    base::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return;
    const std::string text = shown + "\n";
    if (::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()))
        (void)::rename(temporary.c_str(), (folder + kKeysFromStoreFile).c_str());
    else
        (void)::unlink(temporary.c_str());
}

}  // namespace

base::Result<void> take_bucket_archive_keys(s3::Client& client, const std::string& prefix,
                                            const std::string& shown, PackageIndex& index,
                                            ArchiveKey& key, const std::string& root) {
    BucketKeys bucket(client, prefix, shown);
    // One server at a time looks for the keys and, finding none, makes the first: held until
    // the copy is taken.
    auto lock = index.lock_path(kKeyLock);
    if (!lock)
        return base::fail("the archive key: " + lock.error().message);
    auto objects = bucket.list();
    if (!objects)
        return std::unexpected(objects.error());
    bool made_here = false;
    if (objects->empty()) {
        auto made = ArchiveKey::make_apart();
        if (!made)
            return base::fail("the archive key: " + made.error().message);
        auto put = bucket.put_first(made->secret);
        if (!put)
            return std::unexpected(put.error());
        made_here = *put;
        objects = bucket.list();
        if (!objects)
            return std::unexpected(objects.error());
        if (objects->empty())
            return base::fail("the archive key: the " + shown + " lists no " + bucket.prefix() +
                              kFirstKey + " after it was written");
    }
    std::vector<std::string> secrets;
    for (const auto& o : *objects) {
        auto text = bucket.get(o);
        if (!text)
            return std::unexpected(text.error());
        secrets.push_back(std::move(*text));
    }
    auto adopted = key.adopt(secrets);
    for (auto& s : secrets)
        std::fill(s.begin(), s.end(), '\0');
    if (!adopted)
        return base::fail("the archive key in the " + shown + " (" + bucket.prefix() +
                          ") cannot be used: " + adopted.error().message);
    mark_copy(root, shown + ", key prefix " + bucket.prefix());
    std::string list;
    for (const auto& f : *adopted)
        list += (list.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "quorvel-server: %s the archive key%s %s in the %s (%s)\n",
                 made_here ? "made" : "signs with", adopted->size() > 1 ? "s" : "", list.c_str(),
                 shown.c_str(), bucket.prefix().c_str());
    return {};
}

}  // namespace top
}  // namespace qserver
