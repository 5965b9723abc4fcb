// Text from a request or the tree made fit for a one-line message.
#pragma once

#include <string>

namespace qserver {
inline namespace names {

// Valid UTF-8, control characters as "?", at most 80 characters (then "...").
std::string shown_text(const std::string& text);

}  // namespace names
}  // namespace qserver
