// What the bridge hands a native command, and what the command gives back. No GTK: the calling
// web view is passed as an opaque pointer that only the GTK-side commands look into.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/bridge/json_value.h"
#include "runtime/core/context.h"

typedef struct _WebKitWebView WebKitWebView;

namespace runtime::bridge {

struct Invocation {
    const core::Context& context;
    const JsonNode* args;     // a JSON object, possibly empty
    WebKitWebView* web_view;  // the calling web view; null when unknown
    std::string_view window;  // the calling window's label
};

// The result as JSON, or an error that the page gets as a 400 answer.
using CommandResult = base::Result<base::JsonNodePtr>;
using CommandHandler = CommandResult (*)(const Invocation&);
using CommandHandlers = std::map<std::string, CommandHandler, std::less<>>;  // by command key

}  // namespace runtime::bridge
