// Downloads: GET and HEAD /files/STORED_PATH serve a stored file (or its checksum file) from the
// tree, opened from the root's descriptor without following links, and only regular files with
// safe names (never the server's hidden files, so never a partial upload). The bytes go from the
// page cache to the socket; conditional and single-range requests are answered by the HTTP
// layer's rule (server/http/body_answers.h).
#pragma once

#include "server/http/answer.h"
#include "server/http/http_request.h"
#include "server/index/package_index.h"

#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace downloads {

class Downloads {
  public:
    // `index` (may be null) gives the stored SHA-256 of a package for its ETag.
    Downloads(int root_fd, PackageIndex* index) : root_fd_(root_fd), index_(index) {}

    Answer get(const RequestHead& head, std::string_view rest);
    // The file at these components below the root (already checked to be safe names).
    Answer serve(const RequestHead& head, const std::vector<std::string>& components);

  private:
    int root_fd_;
    PackageIndex* index_;
};

}  // namespace downloads
}  // namespace qserver
