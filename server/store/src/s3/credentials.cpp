/*
 * Loads the object store's key pair and optional session token, either from a private file of NAME
 * = VALUE lines or from the process environment. The file reader opens the path once, does its
 * checks on that descriptor, reads the text whole and then parses it line by line. Both sources
 * end in the same test: an empty access key or secret key is an error, an empty session token is
 * not.
 */
#include "server/store/s3/credentials.h"

#include "base/owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qserver::s3 {

namespace {

constexpr std::size_t kMaxBytes = 64 << 10;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

base::Result<Credentials> read_credentials_file(const std::filesystem::path& path) {
    const std::string shown = "credentials file " + path.string();
    // O_NOFOLLOW fails on a symbolic link as the last part of the path. O_NONBLOCK keeps open()
    // from hanging on a FIFO without a writer, which the regular file test below then refuses.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return base::fail(shown + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return base::fail(shown + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return base::fail(shown + " is not a regular file");
    // One bit for group or others is enough to refuse: 0640 & 077 is 040, while 0600 and 0400 give
    // 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return base::fail(shown + " has mode " + mode +
                          ": others may read it; make it private with chmod 600 " + path.string());
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes)
        return base::fail(shown + " is larger than 64 KiB");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // read() may return less than asked, so it is called until the size from fstat() is filled. If
    // the file shrank meanwhile, the resize below cuts off the unfilled rest.
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    Credentials c;
    std::size_t line_no = 0;
    std::string_view rest = text;
    bool section_seen = false;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        // A last line without a newline takes all that is left, and the empty rest ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ++line_no;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (section_seen)
                return base::fail(shown + " line " + std::to_string(line_no) +
                                  ": only one [section] is read");
            section_seen = true;
            continue;
        }
        // Only the first '=' separates, so a value may hold more of them: "a = b=c" gives "b=c".
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return base::fail(shown + " line " + std::to_string(line_no) +
                              ": expected NAME = VALUE");
        std::string_view name = trim(line.substr(0, eq));
        std::string value(trim(line.substr(eq + 1)));
        if (name == "aws_access_key_id")
            c.access_key = value;
        else if (name == "aws_secret_access_key")
            c.secret_key = value;
        else if (name == "aws_session_token")
            c.session_token = value;
        else
            // The value is never repeated in a message: it may be a secret.
            return base::fail(shown + " line " + std::to_string(line_no) + ": unknown name '" +
                              std::string(name) + "'");
    }
    if (c.access_key.empty() || c.secret_key.empty())
        return base::fail(shown + " needs aws_access_key_id and aws_secret_access_key");
    return c;
}

base::Result<Credentials> take_environment_credentials() {
    auto take = [](const char* name) {
        // Copied before unsetenv(), as getenv() points into the environment itself. Child
        // processes started later do not inherit the variable, and a second call finds nothing.
        const char* v = std::getenv(name);
        std::string out = v ? v : "";
        ::unsetenv(name);
        return out;
    };
    Credentials c{take("AWS_ACCESS_KEY_ID"), take("AWS_SECRET_ACCESS_KEY"),
                  take("AWS_SESSION_TOKEN")};
    if (c.access_key.empty() || c.secret_key.empty())
        return base::fail(
            "no credentials for the object store: set AWS_ACCESS_KEY_ID and "
            "AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN with temporary credentials), or give "
            "--s3-credentials FILE");
    return c;
}

}  // namespace qserver::s3
