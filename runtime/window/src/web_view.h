// The web view of a window: its own web context, storage, private schemes and settings.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "base/gobject_ptr.h"
#include "base/result.h"
#include "runtime/core/context.h"

namespace runtime::window {

// The address a window opens: the page origin for "index.html", else the app page joined onto it.
std::string start_url(const core::Config& config, const core::WindowConfig& window);

// A web context of its own whose website data (local storage, cache, text-format "cookies"
// file) lives in `data_dir`, with the asset and "ipc" schemes registered and marked secure, and
// the context's part of the engine settings (cache model, spell checking, memory pressure).
base::GObjectPtr<WebKitWebContext> make_web_context(std::shared_ptr<const core::Context> context,
                                                    const std::optional<std::string>& data_dir,
                                                    bool incognito = false);

// A web view on that context with the window's and the engine's settings applied; it has not
// loaded anything.
base::GObjectPtr<WebKitWebView> make_web_view(WebKitWebContext* web_context,
                                              const core::WindowConfig& window,
                                              const core::EngineConfig& engine);

}  // namespace runtime::window
