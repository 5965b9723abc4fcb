/*
 * Keeps small texts about packages in a folder below a root descriptor and, when there is one, in
 * an object store too. load tries the root first, then has take_from_store copy the file from the
 * store into the root, and accepts only text whose tag and digest match. keep writes to both
 * places, but its result depends on the root alone. Names the store lacked are remembered under
 * asked_mutex_, so that load does not ask for them again. The free functions at the end do the
 * reading, the replacing and the cleaning of temporaries.
 */
#include "kept_files.h"

#include "server/store/tree_fd.h"

#include "base/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qserver {
inline namespace publish {

namespace {

// Temporary files left by a stopped server are removed after this long.
constexpr std::int64_t kTemporaryKeepSeconds = 3600;

// View files asked of an object store in one go (16 in flight), so that memory stays small.
constexpr std::size_t kStoreBatch = 256;

using base::sha256_hex;

// Kept files are named by 64 lowercase hex digits.
bool is_kept_name(const std::string& name) {
    // Other names, such as the ".new-" temporaries of write_file_at, fail this test, so the
    // removals below leave them alone.
    if (name.size() != 64)
        return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

std::string KeptFiles::text_of(std::string_view tag, std::string_view content) {
    std::string text;
    // 66 is the blank, the 64 hex digits and the newline between tag and content.
    text.reserve(tag.size() + 66 + content.size());
    text.append(tag).append(" ").append(sha256_hex(content)).append("\n").append(content);
    return text;
}

// Undoes text_of. The result is a view into text, so it must not outlive the caller's string.
std::optional<std::string_view> KeptFiles::content_of(std::string_view tag, std::string_view text) {
    // The blank after the tag is part of the match: with the tag "v1", a text that starts with
    // "v10 " is refused. The size test comes before the index, so a text that ends with the tag is
    // not read past its end.
    if (!text.starts_with(tag) || text.size() < tag.size() + 1 || text[tag.size()] != ' ')
        return std::nullopt;
    text.remove_prefix(tag.size() + 1);
    // The newline stands at index 64, so 65 bytes are the least, and they mean empty content.
    if (text.size() < 65 || text[64] != '\n')
        return std::nullopt;
    const std::string_view digest = text.substr(0, 64);
    const std::string_view content = text.substr(65);
    // A text that was cut short or changed gives another digest and counts as not kept.
    if (sha256_hex(content) != digest)
        return std::nullopt;
    return content;
}

std::string KeptFiles::folder_key() const {
    std::string key;
    for (const auto& f : folder_)
        key.append(key.empty() ? "" : "/").append(f);
    return key;
}

std::optional<std::string> KeptFiles::load(const std::string& name) {
    auto folder = open_folder_at(root_fd_, folder_, false);
    auto text = folder ? read_small_file_at(folder->get(), name.c_str(), max_text()) : std::nullopt;
    if (!text && store_) {
        bool ask = true;
        {
            // Held only for the lookup: take_from_store locks the same mutex at its end, and other
            // threads need not wait for the store.
            std::lock_guard lock(asked_mutex_);
            ask = !not_in_store_.contains(name);
        }
        if (ask) {
            take_from_store({name});
            // The folder may have been missing at first; take_from_store opens it with true, so a
            // second try can find it.
            if (!folder)
                folder = open_folder_at(root_fd_, folder_, false);
            if (folder)
                text = read_small_file_at(folder->get(), name.c_str(), max_text());
        }
    }
    if (!text)
        return std::nullopt;
    auto content = content_of(tag_, *text);
    if (!content)
        return std::nullopt;
    // Copied, because content points into the local text.
    return std::string(*content);
}

bool KeptFiles::keep(const std::string& name, std::string_view content) {
    const std::string text = text_of(tag_, content);
    if (store_) {
        // Plain writes: the content is the package's, whichever server writes it.
        auto shared = store_->write_view_file(folder_key() + "/" + name, text);
        // A failure of the store is only logged; the copy in the root is still written and decides
        // the result.
        if (!shared)
            log_store_failure("keep", shared.error().message);
    }
    auto folder = open_folder_at(root_fd_, folder_, true);
    auto written = folder ? write_file_at(folder->get(), name, text, false)
                          : base::Result<void>(std::unexpected(folder.error()));
    // exchange returns the earlier value, so only the first failure is printed, even with several
    // threads. It runs only when the write failed.
    if (!written && !failed_.exchange(true)) {
        std::string where;
        for (const auto& f : folder_)
            where += (where.empty() ? "" : "/") + f;
        std::fprintf(stderr,
                     "quorvel-server: cannot keep %s in %s (a restarted server reads the packages "
                     "again): %s\n",
                     what_.c_str(), where.c_str(), written.error().message.c_str());
    }
    return written.has_value();
}

void KeptFiles::log_store_failure(const char* doing, const std::string& why) {
    // keep and take_from_store share this flag, so whichever fails first gives the only message.
    if (!store_failed_.exchange(true))
        std::fprintf(stderr,
                     "quorvel-server: cannot %s %s in the object store (servers on other disks "
                     "read the packages again): %s\n",
                     doing, what_.c_str(), why.c_str());
}

void KeptFiles::take_from_store(const std::vector<std::string>& names) {
    if (!store_ || names.empty())
        return;
    auto folder = open_folder_at(root_fd_, folder_, true);
    if (!folder)
        return;  // nowhere to keep them: the packages are read
    const std::string prefix = folder_key() + "/";
    std::vector<std::string> wanted, keys;
    for (const auto& name : names) {
        struct stat st {};
        // Names already in the root are not fetched again. wanted and keys grow together, so one
        // index serves both below.
        if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        wanted.push_back(name);
        keys.push_back(prefix + name);
    }
    std::set<std::string> absent;
    // 600 keys are asked for as 0 to 256, 256 to 512 and 512 to 600, each end excluded.
    for (std::size_t at = 0; at < keys.size(); at += kStoreBatch) {
        const std::size_t end = std::min(keys.size(), at + kStoreBatch);
        auto texts = store_->view_files(
            std::vector<std::string>(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                     keys.begin() + static_cast<std::ptrdiff_t>(end)),
            max_text());
        if (!texts) {
            log_store_failure("read", texts.error().message);
            // Returning here skips the update of not_in_store_, so a failed request never marks a
            // name as absent.
            return;  // the rest are read from their packages (and asked again next time)
        }
        for (std::size_t i = at; i < end; ++i) {
            // The reply counts from 0 in each batch: in the second one, i = 256 is entry 0.
            const auto& text = (*texts)[i - at];
            // Only a whole file of this format is kept; a file that is whole but not of the
            // package its name says fails its reader's checks as one of the root would.
            if (text && content_of(tag_, *text)) {
                if (!write_file_at(folder->get(), wanted[i], *text, false))
                    return;  // the root refuses: its own keep logs why
            } else {
                // A text the store has but content_of refuses is noted as absent too.
                absent.insert(wanted[i]);
            }
        }
    }
    std::lock_guard lock(asked_mutex_);
    // A list of names replaces the set, so names noted earlier can be asked for again. A single
    // name, as from load, is added to it.
    if (names.size() > 1)
        not_in_store_ = std::move(absent);
    else
        not_in_store_.merge(absent);
}

void KeptFiles::remove_old_temporaries() const {
    if (auto folder = open_folder_at(root_fd_, folder_, false))
        remove_old_temporaries_at(folder->get(), kTemporaryKeepSeconds);
}

void KeptFiles::remove_except(const std::set<std::string>& current,
                              std::int64_t keep_seconds) const {
    // One cutoff serves the store and the root. Files younger than keep_seconds stay even when
    // current does not name them.
    const std::time_t cutoff = std::time(nullptr) - keep_seconds;
    // The store's are removed whatever this root holds (it may have started empty).
    remove_from_store_except(current, cutoff);
    auto folder = open_folder_at(root_fd_, folder_, false);
    if (!folder)
        return;  // none kept yet
    auto names = folder_names(folder->get());
    if (!names)
        return;
    std::string where;
    for (const auto& f : folder_)
        where += (where.empty() ? "" : "/") + f;
    std::size_t removed = 0;
    for (const auto& name : *names) {
        struct stat st {};
        // The order matters: fstatat fills st before its type and time are read, and runs only for
        // names that could be removed.
        if (!is_kept_name(name) || current.contains(name) ||
            ::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_mtime > cutoff)
            continue;
        // ENOENT means that something else removed the file first, so it is neither counted nor
        // reported.
        if (::unlinkat(folder->get(), name.c_str(), 0) == 0)
            ++removed;
        else if (errno != ENOENT)
            std::fprintf(stderr,
                         "quorvel-server: cannot remove %s/%s (of a package no longer recorded): "
                         "%s\n",
                         where.c_str(), name.c_str(), std::strerror(errno));
    }
    if (removed > 0)
        std::fprintf(stderr,
                     "quorvel-server: removed %zu %s of packages no longer recorded from %s\n",
                     removed, what_.c_str(), where.c_str());
}

void KeptFiles::remove_from_store_except(const std::set<std::string>& current,
                                         std::int64_t cutoff) const {
    if (!store_)
        return;
    const std::string prefix = folder_key();
    auto listed = store_->view_file_names(prefix);
    if (!listed) {
        std::fprintf(stderr, "quorvel-server: cannot list %s in the object store: %s\n",
                     what_.c_str(), listed.error().message.c_str());
        return;
    }
    std::size_t removed = 0;
    for (const auto& [name, written] : *listed) {
        // The same rule as in the root, with the time the store lists for each file. A failed
        // removal is reported and the loop goes on.
        if (!is_kept_name(name) || current.contains(name) || written > cutoff)
            continue;
        if (auto gone = store_->remove_view_file(prefix + "/" + name))
            ++removed;
        else
            std::fprintf(stderr,
                         "quorvel-server: cannot remove %s/%s (of a package no longer recorded) "
                         "from the object store: %s\n",
                         prefix.c_str(), name.c_str(), gone.error().message.c_str());
    }
    if (removed > 0)
        std::fprintf(stderr,
                     "quorvel-server: removed %zu %s of packages no longer recorded from the "
                     "object store\n",
                     removed, what_.c_str());
}

// Gives nullopt for a file that cannot be opened or read, or is longer than limit; an empty file
// gives an empty string.
std::optional<std::string> read_small_file_at(int dir_fd, const char* name, std::size_t limit) {
    auto file = open_regular_file_at(dir_fd, name);
    if (!file)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(file->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each block, so at most limit plus 16384 bytes are held. A file of exactly
        // limit bytes passes.
        if (text.size() > limit)
            return std::nullopt;
    }
}

// Writes to a temporary in the same folder and renames it over name, so a reader finds the earlier
// file or the whole new one, never a part.
base::Result<void> write_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                 bool flush) {
    auto file = create_unique_file_at(dir_fd, ".new-");
    if (!file)
        return std::unexpected(file.error());
    auto fail = [&](const char* what) {
        // The message is built before unlinkat, which could change errno.
        std::string why = std::string(what) + ": " + std::strerror(errno);
        ::unlinkat(dir_fd, file->name.c_str(), 0);
        return base::fail(std::move(why));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file->fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("write");
        // write may take fewer bytes than asked, so the next turn goes on from here.
        done += static_cast<std::size_t>(n);
    }
    // Comes before the rename, so that with flush the bytes are on disk before the name points to
    // them.
    if (flush && ::fsync(file->fd.get()) != 0)
        return fail("fsync");
    if (::renameat(dir_fd, file->name.c_str(), dir_fd, name.c_str()) != 0)
        return fail("rename");
    return {};
}

void remove_old_temporaries_at(int dir_fd, std::int64_t keep_seconds) {
    auto names = folder_names(dir_fd);
    if (!names)
        return;
    const std::time_t cutoff = std::time(nullptr) - keep_seconds;
    for (const auto& name : *names) {
        struct stat st {};
        // A younger temporary may belong to a write_file_at still at work, and removing it would
        // make that rename fail.
        if (name.starts_with(".new-") &&
            ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_mtime <= cutoff)
            ::unlinkat(dir_fd, name.c_str(), 0);
    }
}

}  // namespace publish
}  // namespace qserver
