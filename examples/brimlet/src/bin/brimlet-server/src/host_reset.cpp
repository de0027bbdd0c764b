// The host's world reset: the fresh world built beside the tick, put in place between two ticks,
// and each client's baseline of it.
#include <brimlet_server/host.hpp>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace brimlet_server {

namespace qp = quarn_protocol;
using namespace std::chrono_literals;

bool Host::start_reset(Session& session) {
    if (!start_baseline(session, session.capability.value_or(qp::Digest32{}), true))
        return false;
    std::erase_if(session.held, [](const Held& held) { return held.shared; });
    session.reset_wanted = false;
    session.held_before_reset = 0;
    return true;
}

void Host::begin_reset() {
    // The generator and the world's start run beside the tick thread on their own data; the old
    // world goes on until the fresh one is ready.
    m_reset_build = std::async(std::launch::async, [options = m_world->options()] { return ServedWorld::start(options); });
}

bool Host::install_reset() {
    if (!m_reset_build || m_reset_build->wait_for(0s) != std::future_status::ready)
        return false;
    auto fresh = m_reset_build->get();
    m_reset_build.reset();
    const auto ask = m_world->reset_asked();
    QUARN_EXPECT(ask.has_value(), "a fresh world is built only for an asked reset");
    const auto asker = m_sessions.find(ask->player);
    if (!fresh) {
        m_world->end_reset();
        m_log(fmt::format("the world could not be reset: {}", fresh.error().message()));
        if (asker != m_sessions.end()) {
            qp::AdminStatus refused = ask->status;
            refused.accepted = false;
            refused.message = "the world could not be reset: " + fresh.error().message();
            send(asker->second, refused);
        }
        return true;
    }
    const std::vector<Outbound> answers = m_world->reset(std::move(*fresh));
    ++m_world_generation;
    ++m_counters.world_resets;
    // Transfers of the old world answer nobody now.
    m_cache.clear();
    for (auto& [player, session] : m_sessions) {
        // Repairs asked for name bricks of the old world; the fresh baseline mends everything.
        session.repair_volumes.clear();
        session.repair_bricks.clear();
        session.repair_brick_count = 0;
        // A client that has not had a baseline yet gets the fresh world's as its first.
        if (!session.replicated)
            continue;
        session.baseline_wanted.reset();
        if (!session.reset_wanted)
            session.held_before_reset = session.transfer ? session.held.size() : 0;
        session.reset_wanted = true;
    }
    for (const Outbound& answer : answers)
        if (const auto session = m_sessions.find(*answer.to); session != m_sessions.end())
            send(session->second, answer.record);
    if (asker != m_sessions.end())
        send(asker->second, ask->status);
    m_reset_delivering = true;
    m_log(fmt::format("the world is reset to its start (asked by player {:#x}); {} players by the spawn", ask->player,
                      m_world->player_count()));
    log_hash();
    return true;
}

void Host::settle_reset() {
    if (!m_reset_delivering)
        return;
    for (const auto& [player, session] : m_sessions)
        if (session.reset_wanted || (session.transfer && session.transfer->reset))
            return;
    m_reset_delivering = false;
    m_world->end_reset();
}

} // namespace brimlet_server
