// What a user does on the page, and what a test reads back from it, as small helpers over the
// harness. Every action goes through the page's own elements and events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace pagetest {

// The path of page_round_trip's request.
inline constexpr const char* kRoundTripPath = "/round-trip";

inline std::string element(const std::string& id) {
    return "document.getElementById(" + js_string(id) + ")";
}

// The text of the status area.
inline std::string status_of(PageView& page) {
    return page.text(element("status") + ".textContent");
}

// Writes a marker into the status area, so that a test can wait for the next message.
inline void mark_status(PageView& page) {
    page.run(element("status") + ".textContent = '-';");
}

// Waits until a flow has written its outcome: the marker is gone and no progress message
// ("...") stands.
inline bool wait_settled(PageView& page, int timeout_ms = 10000) {
    return page.wait_for(
        "(t => t !== '-' && !t.endsWith('...'))(" + element("status") + ".textContent)",
        timeout_ms);
}

inline void click(PageView& page, const std::string& id) {
    page.run(element(id) + ".click();");
}

// Types `value` into a text field, as the user's typing leaves it.
inline void type_into(PageView& page, const std::string& id, const std::string& value) {
    page.run("const e = " + element(id) + "; e.value = " + js_string(value) +
             "; e.dispatchEvent(new Event('input', {bubbles: true}));"
             " e.dispatchEvent(new Event('change', {bubbles: true}));");
}

// Picks the option of a select whose value is `value` (it must be offered), as the user's
// choice does: the value changes, then "input" and "change" fire.
inline std::string choose(PageView& page, const std::string& id, const std::string& value) {
    return page.run("const e = " + element(id) +
                    ";\n"
                    "const i = Array.from(e.options).findIndex(o => o.value === " +
                    js_string(value) +
                    ");\n"
                    "if (i < 0) throw new Error('not offered: ' + " +
                    js_string(value) +
                    ");\n"
                    "e.selectedIndex = i;\n"
                    "e.dispatchEvent(new Event('input', {bubbles: true}));\n"
                    "e.dispatchEvent(new Event('change', {bubbles: true}));");
}

// The options of a select as [[value, text], ...], its value and whether it is disabled.
inline std::string select_state(PageView& page, const std::string& id) {
    return page.eval(
        "(e => [Array.from(e.options, o => [o.value, o.text]), e.value, e.disabled])(" +
        element(id) + ")");
}

// The rows of every body of the package table, so that a row put anywhere but in its one body
// shows too.
inline std::string table_body_rows() {
    return "Array.from(" + element("packageTableBody") +
           ".closest('table').tBodies).flatMap(b => Array.from(b.rows))";
}

// The table's rows as rows of cell texts.
inline std::string table_rows(PageView& page) {
    return page.eval(table_body_rows() + ".map(r => Array.from(r.cells, c => c.textContent))");
}

// Reopens the page so that its start-up refresh goes to `endpoint` (stored as if saved).
inline bool restart_on(PageView& page, const std::string& endpoint) {
    page.run("localStorage.setItem('quorvel_server_url', " + js_string(endpoint) + ");");
    return page.load("quorvel://localhost");
}

// Sends a request of the page's own to `server`, reads its answer and lets the page's queued
// tasks run. Whatever the page had sent before, or the server had answered it before, has
// arrived and been handled by then: the way to show that something did not happen.
inline bool page_round_trip(PageView& page, RecordingServer& server) {
    return page.run("const r = await fetch(" + js_string(server.url() + kRoundTripPath) +
                    "); await r.text();"
                    " await new Promise(done => setTimeout(done, 0)); return true;") == "true";
}

// A page whose start-up refresh went to `server` and was answered with `startup` (the suite's
// page: one per suite, since opening one costs about half a second).
inline std::unique_ptr<PageView> open_page_on(RecordingServer& server, const Reply& startup,
                                              const std::string& data_dir = make_temp_dir()) {
    auto page = std::make_unique<PageView>(data_dir);
    EXPECT_TRUE(page->wait_loaded());
    server.script("/packages/filters", startup);
    size_t before = server.requests_to("/packages/filters").size();
    EXPECT_TRUE(restart_on(*page, server.url()));
    EXPECT_TRUE(
        spin_until([&] { return server.requests_to("/packages/filters").size() > before; }));
    return page;
}

// A file of the given bytes in a fresh folder; returns its path.
std::string write_file(const std::string& name, const std::string& bytes);
// Replaces the content of the file at `path`.
void write_file_at(const std::string& path, const std::string& bytes);

// Lower-case hexadecimal SHA-256 of `bytes`, computed here, not by the page.
std::string sha256_hex(const std::string& bytes);

}  // namespace pagetest
