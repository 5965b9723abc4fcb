// GET /keys/archive.asc: the public half of the archive key, for clients' "signed-by".
#pragma once

#include "server/http/answer.h"
#include "server/http/http_request.h"
#include "server/publish/archive_key.h"

namespace qserver {
inline namespace publish {

class KeyRoute {
  public:
    explicit KeyRoute(ArchiveKey& key) : key_(key) {}
    Answer get(const RequestHead& head, std::string_view rest);

  private:
    ArchiveKey& key_;
};

}  // namespace publish
}  // namespace qserver
