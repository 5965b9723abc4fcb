/*
 * Turns the engine settings into environment variables and into report text. The report gets its
 * environment line from the same function that yields the variables, so the two cannot disagree.
 * Neither function changes the environment: the pairs take effect only once a caller sets them.
 */
#include <cstdio>
#include <string>

#include "runtime/core/config.h"

namespace runtime::core {

std::vector<std::pair<std::string, std::string>> engine_environment(const EngineConfig& e) {
    if (e.hardware_acceleration)
        return {};
    return {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
}

std::string describe(const EngineConfig& e) {
    auto on = [](bool b) { return b ? "on" : "off"; };
    // Zero stands for no limit of the program's own: 0 gives "engine default", 512 gives "512
    // MiB".
    auto limit = [](unsigned mib) {
        return mib ? std::to_string(mib) + " MiB" : std::string("engine default");
    };
    char poll[32];
    // Zero and negative intervals both read as the default; "%g" drops needless zeros, so 30.0
    // prints as "30 s".
    if (e.memory_poll_interval_s > 0)
        std::snprintf(poll, sizeof poll, "%g s", e.memory_poll_interval_s);
    else
        std::snprintf(poll, sizeof poll, "engine default");
    std::string s;
    s += std::string("hardware acceleration: ") +
         (e.hardware_acceleration ? "engine default" : "never") + "\n";
    s += std::string("cache model: ") +
         (e.single_document_cache ? "document viewer" : "web browser (engine default)") + "\n";
    s += std::string("WebGL: ") + on(e.webgl) + ", WebAudio: " + on(e.webaudio) +
         ", media: " + on(e.media) + ", page cache: " + on(e.page_cache) + "\n";
    s += std::string("spell checking: ") + on(e.spell_checking) +
         ", fullscreen: " + on(e.fullscreen) + "\n";
    std::string env;
    // The separator is added only once something precedes it, so two pairs give "A=1 B=2" with no
    // leading space.
    for (const auto& [name, value] : engine_environment(e))
        env += (env.empty() ? "" : " ") + name + "=" + value;
    s +=
        "environment: " + (env.empty() ? std::string("nothing set") : env + " (unless set)") + "\n";
    s += "memory limit: web process " + limit(e.web_process_memory_limit_mib) +
         ", network process " + limit(e.network_process_memory_limit_mib) + ", checked every " +
         poll + "\n";
    return s;
}

}  // namespace runtime::core
