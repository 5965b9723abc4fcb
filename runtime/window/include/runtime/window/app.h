// The runtime: assembled by a builder from a program's context and modules, it runs the GTK event
// loop on the calling thread, opens the configured windows when the loop starts and ends the loop
// when the last window is gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/core/context.h"
#include "runtime/window/module.h"
#include "runtime/window/window.h"

namespace runtime::window {

enum class RunEvent { Ready, ExitRequested, Exit };

class App {
  public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop until the exit request passes; returns the loop's exit code
    // (0 after the last window closed, 101 when a window could not be set up).
    int run();

    const core::Context& context() const { return *context_; }
    const std::vector<Module>& modules() const { return modules_; }
    const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }

  private:
    friend class Builder;
    App() = default;
    bool on_ready();
    void on_window_destroyed(Window& window);
    void request_exit(int code);

    std::shared_ptr<const core::Context> context_;  // shared with the web contexts' schemes
    std::vector<Module> modules_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<std::unique_ptr<Window>> closed_;  // destroyed by the user, released when idle
    std::function<bool(RunEvent)> run_callback_;   // returns false to veto an exit request
    std::function<base::Result<void>(App&)> setup_;
    int exit_code_ = 0;
};

class Builder {
  public:
    // Called for every run event; returning false from ExitRequested keeps the loop running.
    Builder& on_run_event(std::function<bool(RunEvent)> callback);
    // Runs once the windows exist; an error ends start-up.
    Builder& setup(std::function<base::Result<void>(App&)> hook);

    // Sets the locale from the environment, as GTK would, and keeps GTK from setting it again,
    // so that GTK can be initialised while another thread runs. Call before starting it.
    static void take_locale_from_environment();

    // Puts the engine settings that are read from the environment into it, keeping any value
    // already set there. GTK and the engine read them once, at start, and pass them to the
    // engine's processes. Call before any other thread starts.
    static void set_engine_environment(const core::EngineConfig& engine);

    // Opens the display ahead of build(), on the thread that will run the event loop, so that
    // it can happen while the program still builds its context. Shows nothing; a failure is
    // kept and reported by build(), in its place in the start-up order.
    void init_toolkit();

    // Initialises GTK on the calling thread (the event loop) unless init_toolkit() did, then
    // registers the modules in order, each initialised as it is registered.
    base::Result<std::unique_ptr<App>> build(core::Context context, std::vector<Module> modules);

  private:
    std::function<bool(RunEvent)> run_callback_;
    std::function<base::Result<void>(App&)> setup_;
    std::optional<base::Result<void>> toolkit_;  // set once GTK was initialised, or failed to be
};

}  // namespace runtime::window
