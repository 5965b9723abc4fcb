// Drives the built program's page from outside as a user does (pointer and keyboard through the
// X server), for the start-up benchmark's memory reading after use: one upload of a large file
// chosen in the real file dialog, then list loads.
#pragma once

#include <optional>
#include <string>

namespace e2e {

struct UsageFigures {
    double pss_start_mib = 0;  // 3 s after the first request
    double pss_after_mib = 0;  // 3 s after the last list load
    int list_loads = 0;
    bool uploaded = false;
    std::string by_process;  // PSS after use, per process
};

// Starts `binary` against a recording server on port 8080 whose list answer holds
// `list_records` records, uploads a file of `upload_bytes` and presses Load Packages until
// `list_loads` list requests have been answered. Nullopt (with a message on standard error)
// when the page could not be driven.
std::optional<UsageFigures> measure_after_use(const std::string& binary, size_t upload_bytes,
                                              int list_loads, int list_records);

}  // namespace e2e
