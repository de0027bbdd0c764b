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
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(name);
        body();
    });
}

} // namespace quarn_core
