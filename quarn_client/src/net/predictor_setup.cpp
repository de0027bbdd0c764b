#include <quarn_client/net/predictor_setup.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quarn_client::net {

std::shared_ptr<SessionPrediction> new_predictor(std::uint64_t player_id, bool client_authoritative,
                                                 SessionPrediction::Clock::time_point now) {
    auto shared = std::make_shared<predict::SharedPrediction>(client_authoritative);
    shared->state.entity = player_id;
    return std::make_shared<SessionPrediction>(std::move(shared), now);
}

PhysicsPanicGuard::PhysicsPanicGuard() : m_uncaught_at_start(std::uncaught_exceptions()) {}

PhysicsPanicGuard::~PhysicsPanicGuard() {
    if (std::uncaught_exceptions() > m_uncaught_at_start) {
        std::fputs("quarn-client-physics panicked; exiting\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
}

} // namespace quarn_client::net
