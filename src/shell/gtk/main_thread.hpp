// The GTK thread: every window operation, dialog and scheme answer runs on it. Other threads
// hop onto it through here.
#pragma once
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace lmv::shell::gtk {

// Marks the calling thread as the GTK thread (once, before the loop starts).
void set_main_thread();
bool on_main_thread();

// Queues `job` on the GTK loop: one idle callback per job.
void post_to_main(std::function<void()> job);

// Runs `f` on the GTK thread and waits for its result; inline when already there.
template <class F>
auto on_main(F f) -> decltype(f()) {
    if (on_main_thread()) return f();
    using R = decltype(f());
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    post_to_main([f = std::move(f), done]() mutable {
        if constexpr (std::is_void_v<R>) {
            f();
            done->set_value();
        } else {
            done->set_value(f());
        }
    });
    return fut.get();
}

}  // namespace lmv::shell::gtk
