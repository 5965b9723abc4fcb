// Where the object store's credentials come from: a file held to the token file's rules, or the
// standard environment. Neither is ever on the command line; the environment's copies are
// removed once read, so that no child process inherits them.
#pragma once

#include "base/result.h"
#include "server/store/s3/sigv4.h"

#include <filesystem>

namespace qserver::s3 {

// Lines "aws_access_key_id = KEY", "aws_secret_access_key = SECRET" and optionally
// "aws_session_token = TOKEN" ("#" comments, blank lines and one "[section]" line are passed
// over); a regular file that only its owner may read (mode 0600 or stricter).
base::Result<Credentials> read_credentials_file(const std::filesystem::path& path);

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, then unset.
base::Result<Credentials> take_environment_credentials();

}  // namespace qserver::s3
