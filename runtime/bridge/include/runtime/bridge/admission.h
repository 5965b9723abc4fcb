// Whether a page may call a command: the check the bridge makes for every call. Pure: no GTK.
#pragma once

#include <string_view>

#include "runtime/core/capabilities.h"

namespace runtime::bridge {

// Who is calling.
struct Caller {
    std::string_view origin;   // the calling page's origin, e.g. "quorvel://localhost"
    std::string_view window;   // the label of the calling window
    std::string_view webview;  // the label of the calling web view
};

enum class Admission {
    Admitted,
    Denied,      // an entry of the denied table fits the caller
    NotAllowed,  // no entry of the allowed table fits the caller, or the key has none
};

// The denied table is asked first, then the allowed table. An entry fits when its context fits
// the caller's origin (local: exactly `page_origin`, the runtime's own; remote: any other origin
// that its URL pattern matches) and the window label matches one of its window patterns or the
// web-view label one of its web-view patterns.
Admission admit(const core::CapabilitySet& capabilities, std::string_view key, const Caller& caller,
                std::string_view page_origin);

}  // namespace runtime::bridge
