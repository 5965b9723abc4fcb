// The path module's string commands, on "/"-separated paths as text (no file system access).
// Pure: no GTK.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runtime::bridge::path {

// Removes "." components and empty ones, and a ".." together with the component before it; a
// ".." at the start of a relative path stays, at the root it goes. "" gives ".". No trailing
// "/" except for the root itself.
std::string normalize(std::string_view path);
// The non-empty parts joined with "/", normalised; no parts (or only empty ones) give ".".
std::string join(const std::vector<std::string>& parts);
// The last component, ignoring trailing "/"; without `ext` when it ends in it and is longer.
std::string basename(std::string_view path, std::string_view ext = "");
// Everything before the last component: "." for a bare name, "/" at the root.
std::string dirname(std::string_view path);
// The last component's extension from its last ".", "" when there is none or the component
// starts with its only ".".
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace runtime::bridge::path
