// Uploads to the object store whose form names the package's path before its file part: the
// bytes go straight to a multipart upload at the package's key (no staged copy), completed once
// the checks pass and aborted when they fail or the server dies. With the private Swift
// (scripts/swift-store).
#include "s3_servers.h"

#include "server/store/s3/s3_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Adds a client that looks into the bucket past the server, since unfinished uploads and staged
// objects cannot be seen through the server's own URLs.
class S3Uploads : public S3Servers {
  protected:
    qserver::s3::Client& bucket() {
        // Made at first use, because the bucket's name is known only once SetUp() has run; later
        // calls share it.
        if (!bucket_client_)
            bucket_client_ = std::make_unique<qserver::s3::Client>(
                qserver::s3::Location{store_.endpoint, bucket_},
                qserver::s3::Credentials{store_.access_key, store_.secret, ""});
        return *bucket_client_;
    }
    // The keys of the multipart uploads under way below `prefix`.
    std::vector<std::string> uploads_under(const std::string& prefix) {
        auto listed =
            bucket().send(qserver::s3::Request{"GET", "", {{"uploads", ""}, {"prefix", prefix}}});
        // The failure is recorded here because the empty list returned below would otherwise
        // satisfy the tests that expect nothing to be left.
        EXPECT_TRUE(listed && listed->ok());
        if (!listed || !listed->ok())
            return {};
        return *qserver::s3::xml_texts(listed->body, "Key");
    }
    std::vector<std::string> objects_under(const std::string& prefix) {
        auto listed = bucket().send(
            qserver::s3::Request{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}});
        EXPECT_TRUE(listed && listed->ok());
        if (!listed || !listed->ok())
            return {};
        return *qserver::s3::xml_texts(listed->body, "Key");
    }

    std::unique_ptr<qserver::s3::Client> bucket_client_;
};

// The form with its parts in the order given (names of upload_form's parts).
Form ordered_form(const Form& all, const std::vector<std::string>& order) {
    Form f;
    for (const auto& name : order) {
        // find() is not const, hence the cast; the part is only read. A name the form lacks is
        // skipped, and a part not named in `order` is dropped.
        Part* p = const_cast<Form&>(all).find(name);
        if (!p)
            continue;
        if (p->filename)
            f.file(p->name, *p->filename, p->value, p->content_type);
        else
            f.text(p->name, p->value);
    }
    return f;
}

// Whether the server knows the package's path before the file's bytes arrive depends on the order
// of the parts. The outcome must not depend on it: the same status, the same stored files, and
// nothing left over.
TEST_F(S3Uploads, EveryOrderOfTheFormStoresAndAFailedCheckLeavesNothing) {
    auto s = start("a");
    ASSERT_TRUE(s->ok());
    // Several parts of the store's, so that parts go out while the form is read.
    const std::string bytes = std::string(21u << 20, 'q') + "end";
    const std::vector<std::string> fields_first = {
        "os",   "distro",       "release", "package", "version", "filename", "checksum_filename",
        "file", "checksum_file"};
    // For linux the path contains the distro and release, which come after the file here, so the
    // key cannot be known while the bytes arrive.
    const std::vector<std::string> as_the_page = {
        "os",       "package",           "version", "file",   "checksum_file",
        "filename", "checksum_filename", "distro",  "release"};
    const std::vector<std::string> file_first = {"file",    "checksum_file", "os",
                                                 "distro",  "release",       "package",
                                                 "version", "filename",      "checksum_filename"};
    struct Case {
        const char* name;
        std::string os;
        const std::vector<std::string>* order;
        bool wrong_checksum;
        int status;
    };
    const Case cases[] = {
        {"fields first", "windows", &fields_first, false, 201},
        {"the page's order, windows", "windows", &as_the_page, false, 201},
        {"the page's order, linux (distro after the file)", "linux", &as_the_page, false, 201},
        {"the file first", "windows", &file_first, false, 201},
        {"fields first, a wrong checksum", "windows", &fields_first, true, 422},
        {"fields first, a wrong checksum, linux", "linux", &fields_first, true, 422},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a version of its own, "1.0" to "6.0", so none meets a key stored by an
        // earlier one.
        const std::string version = std::to_string(++n) + ".0";
        Form all = upload_form(k.os, "app", version, "app.bin", bytes, "debian", "12");
        // A well-formed line with the right file name but the digest of other bytes, so that only
        // the comparison of digests can fail.
        if (k.wrong_checksum)
            all.find("checksum_file")->value = checksum_line("other bytes", "app.bin");
        Response r = upload_to(*s, ordered_form(all, *k.order));
        EXPECT_EQ(r.status, k.status) << r.body;
        const std::string path = k.os == "linux" ? "linux/debian/12/app/" + version + "/app.bin"
                                                 : "windows/app/" + version + "/app.bin";
        Client c;
        Response got = c.get(s->url("/files/" + path));
        if (k.status == 201) {
            EXPECT_EQ(got.status, 200);
            EXPECT_TRUE(got.body == bytes);
            EXPECT_EQ(c.get(s->url("/files/" + path + ".checksum")).body,
                      checksum_line(bytes, "app.bin"));
        } else {
            EXPECT_EQ(got.status, 404);
            // Asks the bucket as well, not only the server. The path serves as a prefix, so a
            // companion left alone at "app.bin.checksum" would be found too.
            EXPECT_TRUE(objects_under("repo/" + path).empty());
        }
        // Nothing under way is left at the key, nor in the staging area.
        EXPECT_TRUE(uploads_under("repo/").empty());
        EXPECT_TRUE(objects_under("repo/.staging/").empty());
    }
}

// The same bytes sent again, and other bytes, at a key already stored.
TEST_F(S3Uploads, AKeyAlreadyStoredIsSettledAsBefore) {
    auto s = start("a");
    ASSERT_TRUE(s->ok());
    const std::string bytes(17u << 20, 'k');
    ASSERT_EQ(upload_to(*s, upload_form("windows", "app", "1.0", "app.msi", bytes)).status, 201);
    // The same bytes again give 200 instead of 201, as nothing new is stored. The other file below
    // has the same length, so its 409 must come from comparing contents, not sizes.
    EXPECT_EQ(upload_to(*s, upload_form("windows", "app", "1.0", "app.msi", bytes)).status, 200);
    Response other =
        upload_to(*s, upload_form("windows", "app", "1.0", "app.msi", std::string(17u << 20, 'o')));
    EXPECT_EQ(other.status, 409) << other.body;
    Client c;
    EXPECT_TRUE(c.get(s->url("/files/windows/app/1.0/app.msi")).body == bytes);
    EXPECT_TRUE(uploads_under("repo/").empty());
}

// The server is killed once it has sent parts to the package's key. No object may appear there,
// and the next start of the same instance must clear the unfinished upload away.
TEST_F(S3Uploads, KilledDuringAnUploadStraightToItsKeyLeavesNothingThere) {
    const fs::path fifo = dir_.path() / "sent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("QUORVEL_SERVER_TEST_STAGED_FIFO", fifo.c_str(), 1);
    // The server takes the variable from its environment when it starts, so it is set before and
    // removed right after; the second server below runs without it.
    auto a = start("a");
    ::unsetenv("QUORVEL_SERVER_TEST_STAGED_FIFO");
    ASSERT_TRUE(a->ok());
    // The path's fields first: the parts go to an upload at the package's own key.
    RawConnection conn(a->port());
    const std::size_t sent = 80u << 20;  // more parts than are sent at once
    auto field = [](const char* name, const char* value) {
        return std::string("--half\r\nContent-Disposition: form-data; name=\"") + name +
               "\"\r\n\r\n" + value + "\r\n";
    };
    // On a thread of its own, as sending 80 MiB can block while this thread has to wait for the
    // signal and kill the server. The announced length is four times what is sent (320 MiB), so
    // the server keeps waiting for the rest and cannot finish the upload.
    auto sending = std::async(std::launch::async, [&] {
        const std::string fields = field("os", "windows") + field("package", "half") +
                                   field("version", "1.0") + field("filename", "half.msi");
        return conn.send(
            "POST /packages/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/form-data; boundary=half\r\nContent-Length: " +
            std::to_string(sent * 4) + "\r\n\r\n" + fields +
            "--half\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"half.msi\"\r\n\r\n" +
            std::string(sent, 'h'));
    });
    {
        // With O_NONBLOCK, opening the FIFO for reading does not wait for a writer. The waiting is
        // done by poll(), for two minutes at most, so a server that never signals fails the test
        // instead of hanging it.
        base::UniqueFd announced(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        pollfd p{announced.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 120000), 1) << "no parts were sent: " << a->log();
        char byte = 0;
        ASSERT_EQ(::read(announced.get(), &byte, 1), 1);
    }
    const std::string key = "repo/windows/half/1.0/half.msi";
    // Checked before the kill: exactly one upload, at the final key and not under the staging
    // prefix.
    EXPECT_EQ(uploads_under("repo/"), std::vector<std::string>{key})
        << "the parts go to the package's key";
    // SIGKILL cannot be caught, so the server has no chance to abort its upload. The broken
    // connection also ends the send, whose result does not matter.
    a->stop(SIGKILL);
    sending.get();
    Client c;
    // Parts become an object only when their upload is completed, so the key is empty even before
    // the restart.
    EXPECT_TRUE(objects_under(key).empty());

    // The same instance name, as the clearing belongs to the start of the instance that left the
    // upload.
    auto again = start("a");
    ASSERT_TRUE(again->ok());
    EXPECT_TRUE(uploads_under("repo/").empty());
    EXPECT_TRUE(objects_under("repo/").empty());
    EXPECT_EQ(c.get(again->url("/files/windows/half/1.0/half.msi")).status, 404);
    // The key is free for the next upload.
    EXPECT_EQ(upload_to(*again, upload_form("windows", "half", "1.0", "half.msi", "whole")).status,
              201);
}

}  // namespace
