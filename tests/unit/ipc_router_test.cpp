// The bridge's answers to calls, without an engine: Quorvel's context and capability set, the
// runtime's core modules registered, the commands that need no GTK.
#include <gtest/gtest.h>

#include <string>

#include "app_config.h"
#include "base/version.h"
#include "runtime/bridge/core_command_handlers.h"
#include "runtime/bridge/ipc_router.h"
#include "runtime/bridge/module_registry.h"

namespace {

constexpr const char* kOrigin = "quorvel://localhost";

// Sends calls straight to answer_call with one context, handler table and set of registered
// modules shared by the whole suite. The tests only read them, so their order does not matter.
class IpcRouter : public ::testing::Test {
  protected:
    // Handlers are added for the app and path modules only, while every core module name is
    // registered. That gap is what lets Refusals reach the 501 answer: event's emit is allowed and
    // its module registered, but no handler is there to run it.
    static void SetUpTestSuite() {
        context_ = new runtime::core::Context(quorvel::make_context().value());
        runtime::bridge::add_app_commands(handlers_);
        runtime::bridge::add_path_commands(handlers_);
        for (const std::string& name : runtime::bridge::core_module_names())
            registered_.insert(name);
    }
    // The context is held by a raw pointer and owned by the suite, so it is deleted once, after
    // the last test.
    static void TearDownTestSuite() { delete context_; }

    // The defaults describe a call that is let through: a POST from the window "main" at the
    // program's own origin, with an empty body. A test therefore names only what it changes.
    runtime::bridge::IpcAnswer call(std::string_view uri, std::string_view body = "",
                                    std::string_view window = "main",
                                    std::string_view origin = kOrigin,
                                    std::string_view method = "POST", bool too_large = false) {
        runtime::bridge::IpcCall c;
        c.method = method;
        c.uri = uri;
        c.origin = origin;
        // The web view gets the same label as its window, so the "other" case changes both at
        // once.
        c.window = c.webview = window;
        c.body = body;
        c.body_too_large = too_large;
        return runtime::bridge::answer_call(*context_, registered_, handlers_, c);
    }

    // Static because SetUpTestSuite runs once, before any fixture object exists. The comparator
    // std::less<> lets the set be searched with a string_view without building a string.
    static runtime::core::Context* context_;
    static runtime::bridge::CommandHandlers handlers_;
    static std::set<std::string, std::less<>> registered_;
};
runtime::core::Context* IpcRouter::context_ = nullptr;
runtime::bridge::CommandHandlers IpcRouter::handlers_;
std::set<std::string, std::less<>> IpcRouter::registered_;

TEST_F(IpcRouter, Results) {
    // Bodies are compared as JSON text, so the version needs its quotes.
    const std::string version = "\"" + std::string(base::kVersion) + "\"";
    struct Case {
        const char* uri;
        const char* body;
        std::string json;
    } cases[] = {
        {"ipc://localhost/plugin%3Aapp%7Cname", "", "\"quorvel\""},
        {"ipc://localhost/plugin%3Aapp%7Cversion", "{}", version},
        {"ipc://localhost/plugin%3Aapp%7Cidentifier", " ", "\"com.kelbo.quorvel\""},
        {"ipc://localhost/plugin%3Aapp%7Cshell_version", "", version},
        {"ipc://localhost/plugin%3Aapp%7Cbundle_type", "", "null"},
        {"ipc://localhost/plugin:app|name", "", "\"quorvel\""},
        {"ipc://localhost/plugin%3Apath%7Cjoin", R"({"paths":["a","b/../c"]})", "\"a/c\""},
        {"ipc://localhost/plugin%3Apath%7Cnormalize", R"({"path":"/x/./y/"})", "\"/x/y\""},
        {"ipc://localhost/plugin%3Apath%7Cbasename", R"({"path":"/x/y.txt","ext":".txt"})",
         "\"y\""},
        {"ipc://localhost/plugin%3Apath%7Cdirname", R"({"path":"/x/y.txt"})", "\"/x\""},
        {"ipc://localhost/plugin%3Apath%7Cextname", R"({"path":"/x/y.txt"})", "\".txt\""},
        {"ipc://localhost/plugin%3Apath%7Cis_absolute", R"({"path":"x"})", "false"},
        {"ipc://localhost/plugin%3Apath%7Cjoin", R"({"paths":["\u00e9","b"],"extra":1})",
         "\"\xC3\xA9/b\""},
    };
    for (const Case& c : cases) {
        runtime::bridge::IpcAnswer a = call(c.uri, c.body);
        EXPECT_EQ(a.status, 200) << c.uri << " " << a.body;
        EXPECT_EQ(a.content_type, "application/json") << c.uri;
        EXPECT_EQ(a.body, c.json) << c.uri;
    }
}

// Each case differs from a good call in one respect, so the status and message show which check
// answered. Window's "fly" is unknown and gives 404, while "set_title" exists without being
// granted and gives 403. A granted command can still fail with 404 when its module is not
// registered, or with 501 when it has no handler.
TEST_F(IpcRouter, Refusals) {
    // The brackets balance, so the text is well-formed JSON and only its depth of 100000 arrays
    // can be the reason for refusal.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* what;
        std::string uri, body, window, origin, method;
        bool too_large;
        int status;
        const char* message_part;
    } cases[] = {
        {"preflight", "ipc://localhost/plugin%3Aapp%7Cname", "", "main", kOrigin, "OPTIONS", false,
         204, ""},
        {"not a POST", "ipc://localhost/plugin%3Aapp%7Cname", "", "main", kOrigin, "GET", false,
         405, "POST"},
        {"no key", "ipc://localhost/", "", "main", kOrigin, "POST", false, 400, "no command"},
        {"bad escape", "ipc://localhost/plugin%3Zapp", "", "main", kOrigin, "POST", false, 400,
         "percent"},
        {"NUL", "ipc://localhost/plugin%3Aapp%00%7Cname", "", "main", kOrigin, "POST", false, 400,
         "control"},
        {"malformed module", "ipc://localhost/plugin%3A%7Cname", "", "main", kOrigin, "POST", false,
         400, "malformed"},
        {"no bar", "ipc://localhost/plugin%3Aapp", "", "main", kOrigin, "POST", false, 400,
         "malformed"},
        {"program command", "ipc://localhost/greet", "", "main", kOrigin, "POST", false, 404,
         "not found"},
        {"unknown module", "ipc://localhost/plugin%3Afoo%7Cbar", "", "main", kOrigin, "POST", false,
         404, "unknown module"},
        {"unknown command", "ipc://localhost/plugin%3Awindow%7Cfly", "", "main", kOrigin, "POST",
         false, 404, "no command"},
        {"registered module without commands", "ipc://localhost/plugin%3Achannel%7Cfetch", "",
         "main", kOrigin, "POST", false, 404, "no command"},
        {"not in the default set", "ipc://localhost/plugin%3Awindow%7Cset_title", "", "main",
         kOrigin, "POST", false, 403, "not allowed"},
        {"another window", "ipc://localhost/plugin%3Aapp%7Cname", "", "other", kOrigin, "POST",
         false, 403, "not allowed"},
        {"remote origin", "ipc://localhost/plugin%3Aapp%7Cname", "", "main",
         "http://127.0.0.1:8080", "POST", false, 403, "not allowed"},
        {"no origin", "ipc://localhost/plugin%3Aapp%7Cname", "", "main", "", "POST", false, 403,
         "not allowed"},
        {"admitted, module not registered", "ipc://localhost/plugin%3Atray%7Cnew", "", "main",
         kOrigin, "POST", false, 404, "not registered"},
        {"admitted, not implemented", "ipc://localhost/plugin%3Aevent%7Cemit", "", "main", kOrigin,
         "POST", false, 501, "not implemented"},
        {"invalid JSON", "ipc://localhost/plugin%3Aapp%7Cname", "{", "main", kOrigin, "POST", false,
         400, "not valid JSON"},
        {"not an object", "ipc://localhost/plugin%3Aapp%7Cname", "[1]", "main", kOrigin, "POST",
         false, 400, "object"},
        {"not UTF-8", "ipc://localhost/plugin%3Aapp%7Cname", "{\"a\":\"\xFF\"}", "main", kOrigin,
         "POST", false, 400, "UTF-8"},
        {"too deep", "ipc://localhost/plugin%3Aapp%7Cname", "{\"a\":" + deep + "}", "main", kOrigin,
         "POST", false, 400, "deeper"},
        {"too large", "ipc://localhost/plugin%3Aapp%7Cname", "{", "main", kOrigin, "POST", true,
         400, "larger"},
        {"missing argument", "ipc://localhost/plugin%3Apath%7Cbasename", "{}", "main", kOrigin,
         "POST", false, 400, "\"path\" is missing"},
        {"wrong argument type", "ipc://localhost/plugin%3Apath%7Cjoin", R"({"paths":"a"})", "main",
         kOrigin, "POST", false, 400, "array of strings"},
        {"wrong item type", "ipc://localhost/plugin%3Apath%7Cjoin", R"({"paths":["a",1]})", "main",
         kOrigin, "POST", false, 400, "array of strings"},
    };
    // The case marked too large carries the broken body "{", yet must be answered with "larger":
    // the flag has to be reported instead of a parse error on a body that was not read whole.
    for (const Case& c : cases) {
        runtime::bridge::IpcAnswer a =
            call(c.uri, c.body, c.window, c.origin, c.method, c.too_large);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        // The preflight case has an empty message part, which find() locates at position 0 in any
        // body, so for it this check cannot fail.
        EXPECT_NE(a.body.find(c.message_part), std::string::npos) << c.what << ": " << a.body;
        // Only errors promise plain text; the 204 preflight answer is left out. Searching
        // backwards from position 0 tests for a prefix, so a charset after "text/plain" is
        // accepted.
        if (a.status >= 400) {
            EXPECT_EQ(a.content_type.rfind("text/plain", 0), 0u) << c.what;
        }
    }
}

// A NUL inside a string argument would cut the string short on its way to a command
// ("/a\u0000/../../etc/passwd" read as "/a"): every path command refuses it, wherever it stands.
TEST_F(IpcRouter, StringsWithANulAreRefusedByEveryPathCommand) {
    // The commands that take a single "path" string; join takes an array and is tried further
    // down.
    const char* commands[] = {"normalize", "basename", "dirname", "extname", "is_absolute"};
    // Raw strings keep the backslashes, so the JSON parser receives the escape itself and produces
    // the NUL, not the C++ compiler.
    const std::string nul_values[] = {
        R"("/a\u0000/../../etc/passwd")", R"("\u0000")",
        R"("a\\\u0000b")",  // an escaped backslash, then the NUL
    };
    for (const char* command : commands) {
        const std::string uri = std::string("ipc://localhost/plugin%3Apath%7C") + command;
        for (const std::string& v : nul_values) {
            runtime::bridge::IpcAnswer a = call(uri, "{\"path\":" + v + "}");
            EXPECT_EQ(a.status, 400) << command << " " << v << ": " << a.body;
            EXPECT_NE(a.body.find("NUL"), std::string::npos) << command << ": " << a.body;
        }
    }
    // The NUL is placed elsewhere here: in an array item, in the name of an argument the command
    // does not use, and in the optional "ext". Each must be refused even when the path itself is
    // harmless.
    for (const char* body : {R"({"paths":["/a\u0000/../..","etc"]})",
                             R"({"paths":["a"],"x\u0000y":1})", R"({"path":"a","ext":"\u0000"})"}) {
        // Bodies with "paths" belong to join and the remaining one to basename, so each body
        // reaches a command that would otherwise accept its arguments.
        const char* uri = std::string_view(body).find("paths") != std::string_view::npos
                              ? "ipc://localhost/plugin%3Apath%7Cjoin"
                              : "ipc://localhost/plugin%3Apath%7Cbasename";
        runtime::bridge::IpcAnswer a = call(uri, body);
        EXPECT_EQ(a.status, 400) << body << ": " << a.body;
    }
    // Text that only looks like the escape is taken whole.
    runtime::bridge::IpcAnswer literal =
        call("ipc://localhost/plugin%3Apath%7Cnormalize", R"({"path":"/a\\u0000/b"})");
    // In JSON the doubled backslash is one backslash followed by the characters u0000, so no NUL
    // arises, and the answer doubles the backslash again when it is written.
    EXPECT_EQ(literal.status, 200) << literal.body;
    EXPECT_EQ(literal.body, R"("/a\\u0000/b")");
}

}  // namespace
