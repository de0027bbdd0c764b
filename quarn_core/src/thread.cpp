#include <quarn_core/thread.hpp>

#include <pthread.h>

namespace quarn_core {

namespace {
thread_local std::string t_name;
}

void set_current_thread_name(std::string_view name) {
    t_name.assign(name);
    std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string_view current_thread_name() { return t_name; }

std::thread spawn_named(std::string name, std::function<void()> body) {
    const std::string os_name = name.substr(0, 15);
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(name);
        body();
    });
    // Named from here too, so the OS shows the name as soon as the spawn returns, before the new
    // thread has been scheduled.
    pthread_setname_np(thread.native_handle(), os_name.c_str());
    return thread;
}

} // namespace quarn_core
