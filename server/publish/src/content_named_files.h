// Files a view serves under names that their content decides (a digest): ROOT/FOLDER/NAME, each
// written once (flushed and renamed into place) and never changed, so that a client that read an
// older description of a release still finds the files it names. They are removed once no
// state of this server names them and they have been there for a while.
#pragma once

#include "base/result.h"
#include "server/store/tree_fd.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qserver {
inline namespace publish {

class ContentNamedFiles {
  public:
    // `folder` below the root; `what` names the view for messages ("the APT view").
    ContentNamedFiles(int root_fd, std::vector<std::string> folder, std::string what)
        : root_fd_(root_fd), folder_(std::move(folder)), what_(std::move(what)) {}

    // Writes `bytes` as `name`, unless a file of that name is there: it holds the same bytes.
    base::Result<void> write(const std::string& name, const std::string& bytes) const;
    // The file `name`, open for reading, when it is a regular file there.
    base::Result<base::UniqueFd> open(const std::string& name) const;
    // At most once a minute (false when not now): removes the files written over `keep_seconds`
    // ago whose names `in_use` does not give.
    bool collect(const std::function<std::set<std::string>()>& in_use, std::int64_t keep_seconds);

  private:
    int root_fd_;
    std::vector<std::string> folder_;
    std::string what_;
    std::int64_t last_collect_us_ = 0;
};

}  // namespace publish
}  // namespace qserver
