/*
 * Carries the program from start-up to exit. The builder initialises GTK, moves its callbacks into
 * a new App and registers the modules; running the App queues the window creation and enters the
 * GTK loop. A closing window reports back through its destroy signal, is parked until its handler
 * has returned, and asks for the loop's end if it was the last one. The window lists and the exit
 * code are shared without a lock, so this work belongs on the thread that runs the loop.
 */
#include "runtime/window/app.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <clocale>
#include <cstdio>

#include "runtime/bridge/module_registry.h"

namespace runtime::window {

Builder& Builder::on_run_event(std::function<bool(RunEvent)> callback) {
    run_callback_ = std::move(callback);
    return *this;
}

Builder& Builder::setup(std::function<base::Result<void>(App&)> hook) {
    setup_ = std::move(hook);
    return *this;
}

void Builder::take_locale_from_environment() {
    setlocale(LC_ALL, "");
    gtk_disable_setlocale();
}

void Builder::set_engine_environment(const core::EngineConfig& engine) {
    for (const auto& [name, value] : core::engine_environment(engine))
        g_setenv(name.c_str(), value.c_str(), FALSE);
}

void Builder::init_toolkit() {
    if (toolkit_)
        return;
    base::GErrorPtr error;
    // No command line reaches GTK: the program takes no argument of its own.
    if (gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, out(error)))
        toolkit_.emplace();
    else
        toolkit_ = base::fail(std::string("Failed to initialize gtk backend!") +
                              (error ? std::string(": ") + error->message : std::string()));
}

base::Result<std::unique_ptr<App>> Builder::build(core::Context context,
                                                  std::vector<Module> modules) {
    // Does nothing if the toolkit was already tried, so the check below sees the first attempt's
    // result, good or bad.
    init_toolkit();
    if (!*toolkit_)
        return std::unexpected(toolkit_->error());
    std::unique_ptr<App> app(new App());
    app->context_ = std::make_shared<const core::Context>(std::move(context));
    app->run_callback_ = std::move(run_callback_);
    app->setup_ = std::move(setup_);
    for (Module& module : modules) {
        app->modules_.push_back(std::move(module));
        // Stored before its hook runs, so the hook finds its own module in modules(). The
        // reference lasts only until the next push_back, which may reallocate the vector.
        Module& registered = app->modules_.back();
        bridge::mark_module_registered(registered.name);
        if (registered.init) {
            if (auto initialised = registered.init(*app); !initialised)
                return base::fail("error while running shell application: module " +
                                  registered.name + ": " + initialised.error().message);
        }
    }
    return app;
}

App::~App() {
    // ~Window() disconnects its destroy handler first, so on_window_destroyed() is not called
    // while this list is being emptied.
    windows_.clear();  // destroys what is left
}

int App::run() {
    // Queued instead of called directly: on_ready() may call gtk_main_quit(), which needs a
    // running loop to end.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean { return static_cast<App*>(self)->on_ready(); }, this,
        nullptr);
    gtk_main();
    if (run_callback_)
        run_callback_(RunEvent::Exit);
    windows_.clear();
    // The loop can end before the idle release has run, so closed windows may still be waiting
    // here.
    closed_.clear();
    return exit_code_;
}

bool App::on_ready() {
    if (run_callback_)
        run_callback_(RunEvent::Ready);
    for (const core::WindowConfig& config : context_->config.windows) {
        if (!config.create)
            continue;
        auto created =
            Window::create(context_, config, [this](Window& w) { on_window_destroyed(w); });
        if (!created) {
            // Start-up stops at the first failure: the setup hook is not run, and run() destroys
            // the windows already made.
            std::fprintf(stderr, "Failed to setup app: %s\n", created.error().message.c_str());
            exit_code_ = 101;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }
        windows_.push_back(std::move(created).value());
    }
    if (setup_) {
        if (auto set_up = setup_(*this); !set_up) {
            std::fprintf(stderr, "Failed to setup app: %s\n", set_up.error().message.c_str());
            exit_code_ = 101;
            gtk_main_quit();
        }
    }
    return G_SOURCE_REMOVE;
}

void App::on_window_destroyed(Window& window) {
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const auto& w) { return w.get() == &window; });
    if (it == windows_.end())
        return;
    // The window's own destroy handler is still on the stack: release it after it returns.
    closed_.push_back(std::move(*it));
    windows_.erase(it);
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            static_cast<App*>(self)->closed_.clear();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Closing one of two windows leaves the loop running; closing the second asks for exit with
    // code 0.
    if (windows_.empty())
        request_exit(0);
}

void App::request_exit(int code) {
    // Without a callback the request passes. After a veto the exit code is untouched and the loop
    // goes on.
    if (run_callback_ && !run_callback_(RunEvent::ExitRequested))
        return;  // vetoed
    exit_code_ = code;
    gtk_main_quit();
}

}  // namespace runtime::window
