// What the bridge answers to one call: the request form checked, the command looked up among
// the core modules, admitted against the capability set, its arguments parsed and the command
// run. Pure: no GTK (the calling web view travels as an opaque pointer).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "runtime/bridge/command_handler.h"

namespace runtime::bridge {

inline constexpr std::size_t kMaxIpcBody = 1024 * 1024;

struct IpcCall {
    std::string_view method;   // "POST"; "OPTIONS" is a preflight
    std::string_view uri;      // ipc://localhost/<key>
    std::string_view origin;   // the calling page's origin
    std::string_view window;   // the calling window's label
    std::string_view webview;  // the calling web view's label
    std::string_view body;
    bool body_too_large = false;  // the body was longer than kMaxIpcBody and was cut off
    WebKitWebView* web_view = nullptr;
};

// Status and body of the answer:
//   200 application/json   the command's result
//   204                    a preflight
//   400 text/plain         malformed request (URI, key, body) or invalid arguments
//   403 text/plain         refused by the capability set
//   404 text/plain         no registered module offers the command (any key outside
//                          "plugin:<module>|<command>" included: the program defines none)
//   405 text/plain         not a POST
//   501 text/plain         admitted, but this runtime does not implement the command
struct IpcAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

IpcAnswer answer_call(const core::Context& context,
                      const std::set<std::string, std::less<>>& registered_modules,
                      const CommandHandlers& handlers, const IpcCall& call);

}  // namespace runtime::bridge
