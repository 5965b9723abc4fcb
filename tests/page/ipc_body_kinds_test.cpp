// Bridge calls with every kind of body a page script can hand to fetch: each one is answered
// (read, or refused with the bridge's 400 answer), and the program stays up to answer the next.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "runtime/bridge/module_registry.h"
#include "runtime/window/module.h"

namespace pagetest {
namespace {

constexpr const char* kRefused = "400 the request body could not be read: ";

// "<status> <answer text>" of a call to plugin:app|name whose fetch options add `options`
// (after method and body), with the body built by the script `body`; "rejected: <error>" when
// the engine turns the call down before it is sent.
std::string call_with_body(PageView& page, const std::string& body,
                           const std::string& options = "") {
    return page.text(
        "(async () => {"
        "  const body = " +
            body +
            ";"
            "  try {"
            "    const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:app|name'),"
            "                          {method: 'POST', body" +
            options +
            "});"
            "    return r.status + ' ' + await r.text();"
            "  } catch (e) { return 'rejected: ' + e.name; }"
            "})()",
        30000);
}

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

TEST(IpcBodyKinds, EveryBodyKindIsAnsweredAndTheProgramStaysUp) {
    for (const runtime::window::Module& m : runtime::window::core_modules())
        runtime::bridge::mark_module_registered(m.name);
    PageView page;
    ASSERT_TRUE(page.wait_loaded());

    struct Case {
        const char* kind;
        const char* body;     // a script that builds the body
        const char* options;  // more fetch options
        const char* answer;   // the whole answer, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {"string", "'{}'", "", "200 \"quorvel\"", false},
        {"empty string", "''", "", "200 \"quorvel\"", false},
        {"ArrayBuffer", "new TextEncoder().encode('{}').buffer", "", "200 \"quorvel\"", false},
        {"typed array", "new TextEncoder().encode('{}')", "", "200 \"quorvel\"", false},
        {"DataView", "new DataView(new TextEncoder().encode('{}').buffer)", "", "200 \"quorvel\"",
         false},
        {"URLSearchParams", "new URLSearchParams('a=b')", "", "400 ", true},
        {"FormData of text",
         "(() => { const f = new FormData(); f.append('a', 'b'); return f; })()", "", "400 ", true},
        {"empty Blob", "new Blob([])", "", kRefused, true},
        {"Blob", "new Blob(['{}'])", "", kRefused, true},
        {"typed Blob", "new Blob(['{}'], {type: 'application/json'})", "", kRefused, true},
        {"Blob of 64 MiB", "new Blob([new Uint8Array(64 * 1024 * 1024)])", "", kRefused, true},
        {"slice of a Blob", "new Blob(['{}', 'xyz']).slice(0, 2)", "", kRefused, true},
        {"File", "new File(['{}'], 'args.json')", "", kRefused, true},
        {"FormData with a file",
         "(() => { const f = new FormData(); f.append('a', new File(['x'], 'x.txt')); return f; "
         "})()",
         "", kRefused, true},
    };
    for (const Case& c : cases) {
        const std::string answer = call_with_body(page, c.body, c.options);
        if (c.prefix)
            EXPECT_TRUE(starts_with(answer, c.answer)) << c.kind << ": " << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.kind;
        // The program is still up and answers a plain call.
        ASSERT_EQ(call_with_body(page, "'{}'"), "200 \"quorvel\"") << "after " << c.kind;
    }
}

// Other ways a page can send a Blob: through XMLHttpRequest and from a worker. Each call is
// answered, its bytes read (XMLHttpRequest hands this engine a Blob's bytes themselves) or
// refused, and the program stays up.
TEST(IpcBodyKinds, ABlobFromAnyRequestingApiIsRefused) {
    for (const runtime::window::Module& m : runtime::window::core_modules())
        runtime::bridge::mark_module_registered(m.name);
    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    struct Case {
        const char* sender;
        const char* script;  // gives "<status> <answer text>"
    } cases[] = {
        {"XMLHttpRequest",
         "return await new Promise((done) => {"
         "  const x = new XMLHttpRequest();"
         "  x.open('POST', 'ipc://localhost/' + encodeURIComponent('plugin:app|name'));"
         "  x.onload = () => done(x.status + ' ' + x.responseText);"
         "  x.onerror = () => done('error');"
         "  x.send(new Blob(['{}']));"
         "});"},
        {"a worker",
         "const code = \"fetch('ipc://localhost/' + encodeURIComponent('plugin:app|name'),"
         " {method: 'POST', body: new Blob(['{}'])}).then(async (r) =>"
         " postMessage(r.status + ' ' + await r.text()), (e) => postMessage('rejected: ' + e));\";"
         "const w = new Worker(URL.createObjectURL(new Blob([code])));"
         "return await new Promise((done) => { w.onmessage = (e) => done(e.data);"
         " w.onerror = (e) => done('worker error: ' + e.message); });"},
    };
    for (const Case& c : cases) {
        const std::string answer = page.text("(async () => {" + std::string(c.script) + "})()");
        EXPECT_TRUE(answer == "200 \"quorvel\"" || starts_with(answer, kRefused))
            << c.sender << ": " << answer;
        ASSERT_EQ(call_with_body(page, "'{}'"), "200 \"quorvel\"") << "after " << c.sender;
    }
}

// A stream body: the engine either refuses to send it or the bridge answers it; either way the
// program stays up.
TEST(IpcBodyKinds, AStreamBodyIsAnsweredOrNeverSent) {
    for (const runtime::window::Module& m : runtime::window::core_modules())
        runtime::bridge::mark_module_registered(m.name);
    PageView page;
    ASSERT_TRUE(page.wait_loaded());
    const std::string answer = call_with_body(
        page,
        "new ReadableStream({start(c) { c.enqueue(new TextEncoder().encode('{}')); c.close(); }})",
        ", duplex: 'half'");
    EXPECT_TRUE(answer == "200 \"quorvel\"" || starts_with(answer, kRefused) ||
                starts_with(answer, "rejected: "))
        << answer;
    EXPECT_EQ(call_with_body(page, "'{}'"), "200 \"quorvel\"");
}

}  // namespace
}  // namespace pagetest
