// Files a view keeps in the root so that a server that starts again does not redo work it did
// before (read a package it has read): ROOT/FOLDER/NAME, each written to a temporary name and
// renamed into place (not flushed: a file cut short by a crash fails its digest and is made
// again), never served (no route leads there), and never trusted unless whole: a first line
// "TAG SHA256-OF-CONTENT", then the content.
#pragma once

#include "server/store/file_store.h"

#include "base/result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

// How long a kept file stays although no record names it: it may be of a package another server
// of the root has just recorded, after the records were read.
inline constexpr std::int64_t kKeptFilesSpareSeconds = 600;

class KeptFiles {
  public:
    // `folder` below the root; `tag` names the format and its version ("quorvel-control 1");
    // `what` is what the files hold, for the log ("control files"); content over `max_content`
    // bytes is not taken back.
    KeptFiles(int root_fd, std::vector<std::string> folder, std::string tag, std::string what,
              std::size_t max_content)
        : root_fd_(root_fd),
          folder_(std::move(folder)),
          tag_(std::move(tag)),
          what_(std::move(what)),
          max_content_(max_content) {}

    // Keeps the files in `store` too (at FOLDER/NAME below its hidden area), when it keeps the
    // views' files: servers that share no disk then read each package once between them.
    void share_through(FileStore* store) {
        store_ = store && store->keeps_view_files() ? store : nullptr;
    }

    // Whether the files are kept in an object store too.
    bool shared() const { return store_ != nullptr; }

    // The content kept as `name`, when its file is there, whole and of this format; a file
    // not in the root is taken from the store first (see take_from_store).
    std::optional<std::string> load(const std::string& name);
    // Keeps `content` as `name` (in the store too, when shared); false when it could not be kept
    // in the root. A failure is logged once (the work is then done again after a restart) and
    // is no error of the caller.
    bool keep(const std::string& name, std::string_view content);
    // Fetches from the store the files of these names that the root lacks, several at once, and
    // keeps in the root those that are whole and of this format (what each holds is checked by
    // its reader as for any file of the root). A failure of the store is logged once: the
    // packages are read instead.
    void take_from_store(const std::vector<std::string>& names);
    // Removes the temporary files left by a stopped server, once they are an hour old.
    void remove_old_temporaries() const;
    // Removes the kept files (regular files named by 64 lowercase hex digits, never links) whose
    // name is not in `current` and that were written at least `keep_seconds` ago, so that a file
    // just kept for a package another server is recording stays; in the store too, by the same
    // rules. A removal that fails is logged; a file already gone (removed by another server of
    // the root) is no failure.
    void remove_except(const std::set<std::string>& current, std::int64_t keep_seconds) const;

    // The file's text for `content`, and the content of a file's text (nullopt unless whole).
    static std::string text_of(std::string_view tag, std::string_view content);
    static std::optional<std::string_view> content_of(std::string_view tag, std::string_view text);

  private:
    std::string folder_key() const;  // the folder's key in the store: ".apt/controls"
    std::size_t max_text() const { return tag_.size() + 66 + max_content_; }
    void log_store_failure(const char* doing, const std::string& why);
    void remove_from_store_except(const std::set<std::string>& current, std::int64_t cutoff) const;

    int root_fd_;
    std::vector<std::string> folder_;
    std::string tag_, what_;
    std::size_t max_content_;
    std::atomic<bool> failed_{false};  // logged once
    FileStore* store_ = nullptr;
    std::atomic<bool> store_failed_{false};  // logged once
    // The names the last take_from_store found in neither place, not asked of the store again
    // by load.
    std::mutex asked_mutex_;
    std::set<std::string> not_in_store_;
};

// The whole of a regular file in `dir_fd` of at most `limit` bytes, or nothing.
std::optional<std::string> read_small_file_at(int dir_fd, const char* name, std::size_t limit);

// Writes `bytes` as `name` in `dir_fd` through a temporary file (".new-...") renamed into place,
// so that the name never shows a part of them; with `flush`, on the disk before the name.
base::Result<void> write_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                 bool flush);

// Removes the temporary files (".new-...") in `dir_fd` older than `keep_seconds`.
void remove_old_temporaries_at(int dir_fd, std::int64_t keep_seconds);

}  // namespace publish
}  // namespace qserver
