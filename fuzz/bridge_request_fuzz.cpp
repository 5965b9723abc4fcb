// The bridge's request parser: a request URI, a line feed, then the arguments' JSON body.
#include "runtime/bridge/ipc_request.h"
#include "runtime/bridge/json_value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\n');
    std::string_view uri = input.substr(0, split);
    std::string_view body = split == std::string_view::npos ? "" : input.substr(split + 1);

    auto key = runtime::bridge::command_key_of(uri);
    if (key) {
        // A key that was taken holds no NUL or other control character.
        for (char c : key.value())
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                std::abort();
        runtime::bridge::parse_command_key(key.value());
    }
    runtime::bridge::origin_of(uri);

    auto args = runtime::bridge::parse_arguments(body);
    if (args) {
        // Every string argument reaches a command whole: it never holds a NUL.
        for (const char* name : {"path", "ext", "title", "label"}) {
            auto s = runtime::bridge::string_argument(args.value().get(), name);
            if (s && s.value() && s.value()->find('\0') != std::string::npos)
                std::abort();
        }
        runtime::bridge::string_list_argument(args.value().get(), "paths");
        runtime::bridge::number_argument(args.value().get(), "value");
        base::json_text(args.value().get());
    }
    return 0;
}
