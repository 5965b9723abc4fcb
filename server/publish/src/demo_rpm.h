// The demo repository's one RPM package, kelbo-core-1.10.0-1.fc40.x86_64.rpm, built with
// rpmbuild from server/publish/demo/kelbo-core.recipe when the server is built.
#pragma once

#include <string_view>

namespace qserver {
inline namespace publish {

std::string_view demo_rpm_bytes();

}  // namespace publish
}  // namespace qserver
