// Starts the built program as a user would, with an environment of the test's choosing.
#pragma once

#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/gobject_ptr.h"

namespace e2e {

class Program {
  public:
    // `env` replaces the whole environment (nothing of the test's own leaks in).
    Program(const std::string& path, const std::map<std::string, std::string>& env,
            const std::vector<std::string>& args = {});
    ~Program();  // kills the program if it still runs

    // Waits for the program to end while the default main loop runs; nullopt on timeout.
    std::optional<int> wait_exit(int timeout_ms);
    bool running() const { return !exited_; }
    int pid() const;  // 0 once the program has ended
    std::string stderr_text() const;

  private:
    base::GObjectPtr<GSubprocess> process_;
    std::string stderr_path_;
    bool exited_ = false;
    int status_ = -1;
};

// The environment variables a program needs to run at all (PATH, DISPLAY, XAUTHORITY, ...),
// taken from the test's own environment.
std::map<std::string, std::string> base_environment(bool with_display);

}  // namespace e2e
