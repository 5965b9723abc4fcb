// Reading the bridge's request form: command keys from URIs, their parts, origins.
#include <gtest/gtest.h>

#include "runtime/bridge/ipc_request.h"

namespace {

// The key is the decoded path without its leading slash; a query or fragment is cut off, so
// "?x=1#f" leaves "plugin:path|join". Hex digits may be of either case, and a bare colon or bar
// works like its escape. Refused are another scheme or host, an empty path, a broken or cut
// escape, a control character and bytes that are not UTF-8, such as FF FE.
TEST(CommandKeyOf, DecodesThePath) {
    struct Case {
        const char* uri;
        const char* key;  // nullptr: the URI is refused
    } cases[] = {
        {"ipc://localhost/plugin%3Awindow%7Ctitle", "plugin:window|title"},
        {"ipc://localhost/plugin:window|title", "plugin:window|title"},
        {"ipc://localhost/plugin%3apath%7cjoin?x=1#f", "plugin:path|join"},
        {"ipc://localhost/greet", "greet"},
        {"ipc://localhost/%E2%82%AC", "\xE2\x82\xAC"},
        {"ipc://localhost/", nullptr},
        {"ipc://localhost", nullptr},
        {"ipc://localhost/?plugin:window|title", nullptr},
        {"ipc://other/plugin%3Awindow%7Ctitle", nullptr},
        {"quorvel://localhost/plugin%3Awindow%7Ctitle", nullptr},
        {"ipc://localhost/plugin%3Zwindow", nullptr},
        {"ipc://localhost/plugin%3", nullptr},
        {"ipc://localhost/a%00b", nullptr},
        {"ipc://localhost/a%0Ab", nullptr},
        {"ipc://localhost/%FF%FE", nullptr},
    };
    for (const Case& c : cases) {
        auto key = runtime::bridge::command_key_of(c.uri);
        // ASSERT_TRUE stops the test on a refusal, since value() may only be read when there is
        // one.
        if (c.key) {
            ASSERT_TRUE(key) << c.uri << ": " << key.error().message;
            EXPECT_EQ(key.value(), c.key) << c.uri;
        } else {
            EXPECT_FALSE(key) << c.uri;
        }
    }
}

// The prefix "plugin:" with its colon decides the form: "plugin" alone is an ordinary command with
// an empty module. Once the prefix is there, exactly one bar must separate two non-empty names,
// and blanks, dots or slashes in them are refused.
TEST(ParseCommandKey, SplitsModuleCommands) {
    struct Case {
        const char* key;
        bool ok, module_command;
        const char* module;
        const char* command;
    } cases[] = {
        {"plugin:window|title", true, true, "window", "title"},
        {"plugin:my-module|do_it2", true, true, "my-module", "do_it2"},
        {"greet", true, false, "", "greet"},
        {"plugin", true, false, "", "plugin"},
        {"plugin:window", false, false, "", ""},
        {"plugin:|title", false, false, "", ""},
        {"plugin:window|", false, false, "", ""},
        {"plugin:window|title|x", false, false, "", ""},
        {"plugin:win dow|title", false, false, "", ""},
        {"plugin:window|../title", false, false, "", ""},
    };
    for (const Case& c : cases) {
        auto name = runtime::bridge::parse_command_key(c.key);
        ASSERT_EQ(name.has_value(), c.ok) << c.key;
        // A refused key holds no name to compare.
        if (!c.ok)
            continue;
        EXPECT_EQ(name.value().module_command, c.module_command) << c.key;
        EXPECT_EQ(name.value().module, c.module) << c.key;
        EXPECT_EQ(name.value().command, c.command) << c.key;
    }
}

TEST(OriginOf, SchemeHostAndPort) {
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {
        {"quorvel://localhost/index.html", "quorvel://localhost"},
        {"quorvel://localhost", "quorvel://localhost"},
        {"http://127.0.0.1:8080/packages?x=1", "http://127.0.0.1:8080"},
        {"https://example.com/", "https://example.com"},
        {"about:blank", ""},
        {"not a url", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runtime::bridge::origin_of(c.url), c.origin) << c.url;
}

}  // namespace
