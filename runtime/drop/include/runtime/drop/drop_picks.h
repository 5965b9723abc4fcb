// Which file-chooser request of a web view the drop handling started itself. A desktop drop
// hands its files to the page through a file input that the runtime clicks; the engine then asks
// for files as it does for any input, and only a request that carries the marker type of a pick
// the runtime began is answered with the dropped paths. Every other request (the page's own file
// dialog) is left alone. Pure: no GTK, no engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::drop {

// 128 random bits from the kernel's secure source as 32 lowercase hex digits; nullopt when the
// source fails.
std::optional<std::string> random_token();

class DropPicks {
  public:
    // Starts a pick of these paths; returns the marker MIME type that the runtime's input carries
    // in its "accept" attribute, or nullopt when no unguessable marker could be made.
    std::optional<std::string> begin(std::vector<std::string> paths);

    // The paths of the pick that a chooser request with these accepted MIME types belongs to,
    // used up by this call; nullopt for a request that the runtime did not start.
    std::optional<std::vector<std::string>> take(const std::vector<std::string>& mime_types);

    // Forgets a pick whose request never came (the engine refused the click); returns whether
    // it was still pending.
    bool abandon(const std::string& marker) { return picks_.erase(marker) > 0; }
    size_t pending() const { return picks_.size(); }

  private:
    std::map<std::string, std::vector<std::string>, std::less<>> picks_;
};

}  // namespace runtime::drop
