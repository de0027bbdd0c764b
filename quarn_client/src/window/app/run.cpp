// The interactive run: the application on the main thread, the session on "quarn-client-net".

#include <quarn_client/window/app/run.hpp>

#include <pthread.h>

#include <exception>
#include <system_error>

#include <quarn_client/window/platform/glfw_event_loop.hpp>
#include <quarn_core/thread.hpp>

namespace quarn_client::window::app {
namespace {

// The network thread with a fixed stack; the result is read once the thread is joined.
class NetworkThread {
public:
    using Result = std::expected<net::ClientRunReport, net::ClientError>;

    /// Errors: the system's, as pthreads returns it.
    static std::expected<std::unique_ptr<NetworkThread>, std::error_code> start(std::function<Result()> body,
                                                                                std::function<void()> wake) {
        // The object lives on the heap because the new thread keeps its raw address, which stays
        // valid when the unique_ptr is moved to the caller. The private constructor rules out
        // make_unique.
        std::unique_ptr<NetworkThread> t(new NetworkThread(std::move(body), std::move(wake)));
        pthread_attr_t attr;
        if (const int rc = pthread_attr_init(&attr); rc != 0)
            return std::unexpected(std::error_code(rc, std::generic_category()));
        int rc = pthread_attr_setstacksize(&attr, kNetworkThreadStack);
        if (rc == 0)
            rc = pthread_create(&t->m_thread, &attr, &NetworkThread::entry, t.get());
        // Destroying the attributes does not affect a thread already created with them, so one
        // call serves both success and failure.
        pthread_attr_destroy(&attr);
        if (rc != 0)
            return std::unexpected(std::error_code(rc, std::generic_category()));
        // Set only after pthread_create succeeded. On the failure return above, the destructor
        // therefore does not join a thread that was never made.
        t->m_started = true;
        return t;
    }

    // Blocks until the body has returned, so whoever drops the object must first have told the
    // body to end.
    ~NetworkThread() { join(); }

    // Can be called again: the flag drops after the first join, and the destructor's later call
    // does nothing.
    void join() {
        if (m_started) {
            pthread_join(m_thread, nullptr);
            m_started = false;
        }
    }

    // Plain members written by the thread without a lock. Read them after join(), which orders
    // those writes before the read.
    bool panicked() const { return m_panicked; }
    std::optional<Result>& result() { return m_result; }

private:
    NetworkThread(std::function<Result()> body, std::function<void()> wake)
        : m_body(std::move(body)), m_wake(std::move(wake)) {}

    static void* entry(void* self) {
        auto* t = static_cast<NetworkThread*>(self);
        quarn_core::set_current_thread_name("quarn-client-net");
        // An exception leaving a thread's entry function would end the process. It is recorded as
        // a flag instead, and m_result stays empty.
        try {
            t->m_result = t->m_body();
        } catch (...) {
            t->m_panicked = true;
        }
        // The loop may have ended already; the wake-up's answer does not matter.
        if (t->m_wake)
            t->m_wake();
        return nullptr;
    }

    std::function<Result()> m_body;
    std::function<void()> m_wake;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_panicked = false;
    std::optional<Result> m_result;
};

} // namespace

// Several outcomes can be set at once, and the first in this order is reported: session panic,
// loop error, application error, session error. With both a loop error and a session error, the
// caller gets the loop error.
std::expected<void, ClientRunError> fold_run_outcomes(RunOutcomes outcomes) {
    if (outcomes.session_panicked)
        return std::unexpected(ClientRunError::session_thread_panicked());
    if (outcomes.loop_error)
        return std::unexpected(ClientRunError::event_loop(std::move(*outcomes.loop_error)));
    if (outcomes.app_error)
        return std::unexpected(std::move(*outcomes.app_error));
    if (outcomes.session_error)
        return std::unexpected(ClientRunError::session(std::move(*outcomes.session_error)));
    return {};
}

std::expected<void, ClientRunError> run_interactive_on(LoopDriver loop, std::shared_ptr<InteractiveShared> shared,
                                                       InteractiveRunInputs inputs, RunHooks hooks) {
    // The network session and the application get the same shared object, through which set_stop
    // later reaches the session.
    inputs.settings.interactive = shared;
    // The materials and the catalogue flag are read here, before the content, palette and settings
    // they come from are moved away below.
    RenderMaterials materials = build_render_materials(inputs.palette, inputs.content);
    const bool unknown_as_open = !inputs.settings.catalogue_mode.has_value();
    auto app = InteractiveApp::create(shared, inputs.lighting, std::move(materials), std::move(inputs.content),
                                      unknown_as_open, std::move(hooks.app));
    // Nothing needs undoing on this return, since the network thread is started only after the
    // application exists.
    if (!app)
        return std::unexpected(std::move(app.error()));

    NetworkBody network = hooks.network ? std::move(hooks.network) : NetworkBody(&net::run_blocking);
    // Mutable because the call moves the captures on into the network function, so the body is
    // good for a single run.
    auto body = [network = std::move(network), settings = std::move(inputs.settings),
                 palette = std::move(inputs.palette), hash = inputs.manifest_hash,
                 requests = std::move(inputs.progression_requests)]() mutable {
        return network(std::move(settings), std::move(palette), hash, std::move(requests));
    };
    auto thread = NetworkThread::start(std::move(body), loop.wake);
    if (!thread)
        return std::unexpected(ClientRunError::gpu(ThreadStartFailed{"spawning network thread", thread.error().message()}));

    RunOutcomes outcomes;
    // An error is kept rather than returned, because the network thread still has to be stopped
    // and joined.
    if (auto ran = loop.run(**app); !ran)
        outcomes.loop_error = std::move(ran.error());
    // Must come before the join, which would otherwise wait for a session that has not been told
    // to stop.
    shared->set_stop();
    (*thread)->join();
    // The thread wakes the loop as it ends, mostly after the run: a later run on the same loop
    // must not take that as its own session's end.
    if (loop.discard_wake)
        loop.discard_wake();
    // The thread's outcome is read here because it is final only after the join. A session that
    // panicked has no result, so the check on the optional guards the access.
    outcomes.session_panicked = (*thread)->panicked();
    outcomes.app_error = (*app)->take_run_error();
    if (auto& result = (*thread)->result(); result && !result->has_value())
        outcomes.session_error = std::move(result->error());
    app->reset();
    return fold_run_outcomes(std::move(outcomes));
}

// The run and discard hooks hold a reference to the loop, so it must outlive the driver. The wake
// hook owns a proxy instead, as it is called from the network thread.
LoopDriver glfw_loop_driver(EventLoop& loop) {
    LoopDriver driver;
    driver.run = [&loop](ApplicationHandler& app) { return loop.run(app); };
    driver.wake = [proxy = loop.create_proxy()] { (void)proxy.wake_up(); };
    driver.discard_wake = [&loop] { loop.discard_wake_up(); };
    return driver;
}

std::expected<void, ClientRunError> run_interactive(InteractiveRunInputs inputs, RunHooks hooks) {
    // The journals are read before the hooks are moved into the run below.
    auto shared = InteractiveShared::create(hooks.journals);
    auto loop = EventLoop::create();
    if (!loop)
        return std::unexpected(ClientRunError::event_loop(std::move(loop.error())));
    // The loop stays owned by this function, so the references inside the driver hold until the
    // run has returned.
    return run_interactive_on(glfw_loop_driver(**loop), std::move(shared), std::move(inputs), std::move(hooks));
}

} // namespace quarn_client::window::app
