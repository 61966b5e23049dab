/*
 * Takes the process from start to exit code, where each step runs only if the one before it
 * succeeded. The terminate handler goes in first, then the configuration is loaded once on a
 * separate thread, so a failure there ends the start early. The native log is opened before the
 * instance lock is taken, so a refused lock reaches both the log and stderr. Only then are the
 * hooks handed to a backend, whose result becomes the exit code. A failed context gives 101, a
 * missing path or lock gives 1.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>

#include "app/instance_lock.hpp"
#include "app/setup.hpp"
#include "app/window_backend.hpp"
#include "commands/table.hpp"
#include "context/config.hpp"
#include "shell/headless/headless.hpp"
#include "util/log.hpp"

namespace lmv::app {
namespace {

std::terminate_handler g_previous_terminate = nullptr;

// Whatever escapes elsewhere ends the process; it is logged first, then the default report.
void on_terminate() {
    // Null when terminate was called with no exception in flight, for example by destroying a
    // joinable std::thread.
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            LMV_ERROR("app_lib", "[panic] {} (uncaught exception)", e.what());
        } catch (...) {
            LMV_ERROR("app_lib", "[panic] unknown exception (uncaught)");
        }
    } else {
        LMV_ERROR("app_lib", "[panic] terminate called");
    }
    // Must come before the previous handler, which normally aborts and so would lose buffered
    // records.
    log::flush();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void install_panic_hook() {
    static std::once_flag once;
    // A second installation would save on_terminate as its own predecessor, and it would then call
    // itself without end.
    std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

// Builds the application context on a thread with an 8 MiB stack.
bool build_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t th;
    struct Result {
        bool ok = false;
    } res;
    // Captures nothing, so it converts to the plain function pointer pthread_create takes. No
    // exception may leave it, as that would end the process.
    auto body = [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "gen-context");
        try {
            (void)context::app_config();
            (void)context::default_window_icon();
            static_cast<Result*>(p)->ok = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "panicked: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "panicked: unknown exception\n");
        }
        return nullptr;
    };
    // The thread writes into this frame's `res`, which stays valid because the join comes before
    // the return.
    int rc = pthread_create(&th, &attr, body, &res);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        // Returning false instead would make run() add its own message about the context.
        std::exit(101);
    }
    pthread_join(th, nullptr);
    return res.ok;
}

}  // namespace

int run(const RunOptions& opts) {
    install_panic_hook();
    if (!build_context()) {
        std::fprintf(stderr, "the generated application context panicked during creation\n");
        return 101;
    }
    shell::PathResolver paths;
    auto log_dir = paths.app_log_dir();
    if (!log_dir) {
        std::fprintf(stderr, "error while running application: %s\n", log_dir.error().c_str());
        return 1;
    }
    log::init_native_log({*log_dir, opts.backend == Backend::headless});

    // Before any window or setup step: a second instance must not even apply a staged import.
    auto data_dir = paths.app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "error while running application: %s\n", data_dir.error().c_str());
        return 1;
    }
    auto lock = acquire_instance_lock(*data_dir);
    if (lock.outcome != LockOutcome::held && lock.outcome != LockOutcome::no_directory) {
        LMV_ERROR("app_lib", "{}", lock.text);
        log::flush();
        std::fprintf(stderr, "error while running application: %s\n", lock.text.c_str());
        return 1;
    }
    if (lock.outcome == LockOutcome::held && !lock.text.empty()) LMV_WARN("app_lib", "{}", lock.text);

    shell::ShellHooks hooks;
    hooks.setup = run_app_setup;
    hooks.invoke = [](shell::App& app, shell::Call call) { return commands::invoke_handler(app, std::move(call)); };

    // Standard output belongs to the headless backend, so the messages above go to stderr.
    if (opts.backend == Backend::headless) return shell::headless::run(hooks, std::cin, std::cout);
    return run_window(hooks, opts);
}

}  // namespace lmv::app
