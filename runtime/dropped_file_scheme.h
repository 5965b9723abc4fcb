// The private scheme on which the shell serves the files of a desktop drop to the page, each
// under a one-time address (see drop_grants.h). Not the asset scheme: its answers stay as they are.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "drop_grants.h"

namespace runtime {

inline constexpr const char* kDroppedFileScheme = "dropped-file";

// What the scheme's handler shares with the drop handling of one web view.
struct DroppedFileSource {
    DroppedFileSource(std::string page_origin) : grants(std::move(page_origin)) {}
    DropGrants grants;
    WebKitWebView* view = nullptr;  // the view that files are dropped on; compared, never used
};

// Registers the scheme on `web_context`, marked secure and CORS-enabled (the page fetches from
// it across origins). Files are streamed from disk, never read whole in the shell.
void register_dropped_file_scheme(WebKitWebContext* web_context,
                                  std::shared_ptr<DroppedFileSource> source);

// The address of a token: "dropped-file://localhost/<token>".
std::string dropped_file_address(const std::string& token);

}  // namespace runtime
