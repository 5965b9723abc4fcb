// Drives the built program's page from outside as a user does (pointer and keyboard through the
// X server), for the start-up benchmark's memory reading after use: one upload of a large file
// chosen in the real file dialog, then list loads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process_tree.h"

namespace e2e {

struct UsageFigures {
    double pss_start_mib = 0;        // 3 s after the first request
    double pss_after_mib = 0;        // 30 s after the last list request, its table drawn
    double pss_list_hidden_mib = 0;  // back on the Upload screen, with the list hidden
    int list_loads = 0;
    bool uploaded = false;
    // The tree's memory by process at each reading, in order: 3 s after the first request, 3 s
    // after the upload arrived, 5 s, 10 s and 30 s (pss_after_mib) after the last list request,
    // and 5 s after going back to the Upload screen (the table hidden).
    std::vector<std::pair<std::string, std::map<std::string, MemoryParts>>> stages;
};

// Starts `binary` against a recording server on port 8080 whose list answer holds
// `list_records` records, uploads a file of `upload_bytes` and presses Load Packages until
// `list_loads` list requests have been answered. Nullopt (with a message on standard error)
// when the page could not be driven.
// `env` is added to the program's environment.
std::optional<UsageFigures> measure_after_use(const std::string& binary, size_t upload_bytes,
                                              int list_loads, int list_records,
                                              const std::map<std::string, std::string>& env = {});

}  // namespace e2e
