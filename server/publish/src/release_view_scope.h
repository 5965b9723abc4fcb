// Whether a request may read the view of a linux release (its InRelease, Packages, repomd.xml...,
// a snapshot's as the release's). A view lists every package of its release, so only a scope
// that holds the whole release reads it. A scope that holds only part of the release (a
// package's folder, linux/debian/12/kelbo-core) is refused with 403 and a message that says what
// the views need: its holder lists and downloads those records, and a 404 would tell it that the
// release has no view. A scope that holds nothing of the release gets the view's own 404, as for
// a release that does not exist.
#pragma once

#include "server/http/answer.h"
#include "server/names/path_scope.h"

#include <optional>
#include <string_view>

namespace qserver {
inline namespace publish {

// nullopt when `scope` may read the view of linux/DISTRO/RELEASE; else the answer: 403, or a 404
// with `not_found` as its text.
std::optional<Answer> release_view_refusal(const PathScope& scope, std::string_view distro,
                                           std::string_view release, std::string_view not_found);

}  // namespace publish
}  // namespace qserver
