// The engine runs the page with less than its defaults (no WebGL, WebAudio or media), and what
// the page needs is still there: local storage, the Web Crypto digest, the file input.
#include <gtest/gtest.h>

#include "shared_page_test.h"

namespace pagetest {
namespace {

class EngineSettingsTest : public SharedPageTest<EngineSettingsTest> {};

TEST_F(EngineSettingsTest, FeaturesThePageNeverUsesAreOff) {
    EXPECT_EQ(page->eval("document.createElement('canvas').getContext('webgl') === null &&"
                         " document.createElement('canvas').getContext('webgl2') === null"),
              "true");
    EXPECT_EQ(page->eval("typeof AudioContext"), "\"undefined\"");
    // Without media, a video element is an element the engine does not know.
    EXPECT_EQ(page->eval("'canPlayType' in document.createElement('video')"), "false");
}

TEST_F(EngineSettingsTest, WhatThePageNeedsStaysOn) {
    EXPECT_EQ(
        page->run("localStorage.setItem('engine-check', 'kept');\n"
                  "const kept = localStorage.getItem('engine-check');\n"
                  "localStorage.removeItem('engine-check');\n"
                  "const digest = await crypto.subtle.digest('SHA-256', new Uint8Array([97]));\n"
                  "const hex = Array.from(new Uint8Array(digest), b => b.toString(16)"
                  ".padStart(2, '0')).join('');\n"
                  "return [kept, isSecureContext, hex.slice(0, 16), "
                  "document.getElementById('packageFileInput').type];"),
        R"(["kept",true,"ca978112ca1bbdca","file"])");
    // The 2D canvas the engine draws with in software still works.
    EXPECT_EQ(page->eval("!!document.createElement('canvas').getContext('2d')"), "true");
}

}  // namespace
}  // namespace pagetest
