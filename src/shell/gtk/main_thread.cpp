/*
 * Remembers one thread's id and runs jobs from other threads on GLib's default main context.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace lmv::shell::gtk {
namespace {
std::thread::id g_main_thread;
}  // namespace

void set_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// The callback and its destroy notify share one heap copy: G_SOURCE_REMOVE ends the source after
// one run, and the notify then deletes it.
void post_to_main(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace lmv::shell::gtk
