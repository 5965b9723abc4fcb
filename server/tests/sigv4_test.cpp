// The request signer against the signatures that AWS publishes: its Signature Version 4 test
// suite (credentials AKIDEXAMPLE, 2015-08-30T12:36:00Z, service "service") and the S3 examples
// of its developer guide (AKIAIOSFODNN7EXAMPLE, 2013-05-24).
#include "server/store/s3/sigv4.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qserver::s3;

constexpr std::time_t kSuiteTime = 1440938160;  // 2015-08-30T12:36:00Z
constexpr std::time_t kS3Time = 1369353600;     // 2013-05-24T00:00:00Z
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kUnreserved[] = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             ""};

std::string field(const Fields& fields, const std::string& name) {
    for (const auto& [n, v] : fields)
        if (n == name)
            return v;
    return "(none)";
}

std::string signature_in(const std::string& authorization) {
    auto at = authorization.find("Signature=");
    return at == std::string::npos ? "" : authorization.substr(at + 10);
}

TEST(SigV4, SuiteVectors) {
    struct Case {
        const char* name;
        std::string method, path;
        Fields query, headers;
        std::string token, signature;
    };
    const Case cases[] = {
        {"get-vanilla",
         "GET",
         "/",
         {},
         {},
         "",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-vanilla",
         "POST",
         "/",
         {},
         {},
         "",
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"get-vanilla-query-order-key-case",
         "GET",
         "/",
         {{"Param2", "value2"}, {"Param1", "value1"}},
         {},
         "",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-value (Param1=value2&Param1=value1)",
         "GET",
         "/",
         {{"Param1", "value2"}, {"Param1", "value1"}},
         {},
         "",
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-query-order-key (Param1=value2&Param1=Value1)",
         "GET",
         "/",
         {{"Param1", "value2"}, {"Param1", "Value1"}},
         {},
         "",
         "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
        {"get-vanilla-query-order-encoded",
         "GET",
         "/",
         {{"Param-3", "Value3"}, {"Param", "Value2"}, {"\xE1\x88\xB4", "Value1"}},
         {},
         "",
         "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
        {"get-vanilla-query-unreserved",
         "GET",
         "/",
         {{kUnreserved, kUnreserved}},
         {},
         "",
         "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-vanilla-utf8-query",
         "GET",
         "/",
         {{"\xE1\x88\xB4", "bar"}},
         {},
         "",
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"get-utf8",
         "GET",
         "/\xE1\x88\xB4",
         {},
         {},
         "",
         "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        {"get-unreserved",
         "GET",
         std::string("/") + kUnreserved,
         {},
         {},
         "",
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"post-header-value-case",
         "POST",
         "/",
         {},
         {{"My-Header1", "VALUE1"}},
         "",
         "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
        {"get-header-key-duplicate",
         "GET",
         "/",
         {},
         {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
         "",
         "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        {"get-vanilla-with-session-token",
         "GET",
         "/",
         {},
         {},
         "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
         "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestToSign r{c.method, "example.amazonaws.com", c.path, c.query, c.headers, kEmptySha};
        Credentials creds = kSuite;
        creds.session_token = c.token;
        Fields added = sign(r, creds, Scope{"us-east-1", "service"}, kSuiteTime);
        EXPECT_EQ(field(added, "X-Amz-Date"), "20150830T123600Z");
        const std::string auth = field(added, "Authorization");
        EXPECT_TRUE(
            auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/"
                             "service/aws4_request, SignedHeaders="))
            << auth;
        EXPECT_EQ(signature_in(auth), c.signature);
        if (!c.token.empty()) {
            EXPECT_EQ(field(added, "X-Amz-Security-Token"), c.token);
        }
    }
}

TEST(SigV4, SuiteCanonicalRequest) {
    RequestToSign r{"GET", "example.amazonaws.com",
                    "/",   {{"Param2", "value2"}, {"Param1", "value1"}},
                    {},    kEmptySha};
    EXPECT_EQ(canonical_request(r, {{"X-Amz-Date", "20150830T123600Z"}}),
              std::string("GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\n"
                          "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
                  kEmptySha);
    EXPECT_EQ(encoded_target(r), "/?Param1=value1&Param2=value2");
}

// S3's own example: a ranged GET whose payload hash is signed in x-amz-content-sha256.
TEST(SigV4, S3GetObjectExample) {
    RequestToSign r{"GET",
                    "examplebucket.s3.amazonaws.com",
                    "/test.txt",
                    {},
                    {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptySha}},
                    kEmptySha};
    Fields added = sign(r, kS3Example, Scope{}, kS3Time);
    EXPECT_EQ(field(added, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, S3PresignedUrlExample) {
    RequestToSign r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, ""};
    EXPECT_EQ(presigned_query(r, kS3Example, Scope{}, kS3Time, 86400),
              "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%"
              "2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
              "X-Amz-SignedHeaders=host&X-Amz-Signature="
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// A field whose name is another's followed by "-" sorts after it (by name alone, never by
// "name:value"); libcurl's signer gets this wrong, and UploadPartCopy sends such a pair.
TEST(SigV4, PrefixNamesSortByNameAlone) {
    RequestToSign r{"PUT",
                    "127.0.0.1:8080",
                    "/b/k",
                    {{"partNumber", "1"}, {"uploadId", "u"}},
                    {{"x-amz-copy-source-range", "bytes=0-9"},
                     {"x-amz-copy-source", "/b/src"},
                     {"x-amz-content-sha256", kEmptySha}},
                    kEmptySha};
    EXPECT_EQ(canonical_request(r, {}),
              std::string("PUT\n/b/k\npartNumber=1&uploadId=u\nhost:127.0.0.1:8080\n"
                          "x-amz-content-sha256:") +
                  kEmptySha +
                  "\nx-amz-copy-source:/b/src\nx-amz-copy-source-range:bytes=0-9\n\n"
                  "host;x-amz-content-sha256;x-amz-copy-source;x-amz-copy-source-range\n" +
                  kEmptySha);
    EXPECT_EQ(uri_encode("a b/c+d:é", true), "a%20b/c%2Bd%3A%C3%A9");
    EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
}

}  // namespace
