#include <quarn_sim/intent_queue.hpp>

#include <fmt/format.h>

#include <quarn_sim/world.hpp>

namespace quarn_sim {

TargetKey TargetKey::of(quarn_core::VolumeId volume, const Brush& anchor) {
    const quarn_voxel::BrickCoord brick = anchor.centre_cell().split().brick;
    return TargetKey{{volume.value, static_cast<std::uint64_t>(brick.x), static_cast<std::uint64_t>(brick.y),
                      static_cast<std::uint64_t>(brick.z)}};
}

std::string SubmitError::message() const {
    struct Visitor {
        std::string operator()(const QueueFull& e) const {
            return fmt::format("intent queue is full ({} pending)", e.capacity);
        }
        std::string operator()(const AlreadyAccepted& e) const {
            return fmt::format("request id {} was already accepted", e.id);
        }
        std::string operator()(const NoSuchBody& e) const {
            return fmt::format("intent targets body {} which does not exist", e.entity);
        }
    };
    return std::visit(Visitor{}, value);
}

IntentQueue::IntentQueue(std::uint64_t capacity, std::uint32_t stale_limit)
    : labels(quarn_structure::SharedLabels::create()), m_capacity(capacity),
      m_stale_limit(stale_limit == 0 ? 1 : stale_limit) {}

IntentQueue IntentQueue::create(std::uint64_t capacity, std::uint32_t stale_limit) {
    return IntentQueue(capacity, stale_limit);
}

std::expected<IntentOutcome, SubmitError> IntentQueue::submit(IntentRequest request, const World& world) {
    return submit(std::move(request), world, std::chrono::steady_clock::now());
}

std::expected<IntentOutcome, SubmitError> IntentQueue::submit(IntentRequest request, const World& world,
                                                              MonotonicInstant now) {
    if (const auto known = m_outcomes.find(request.id); known != m_outcomes.end())
        return known->second;
    if (pending.size() >= m_capacity)
        return std::unexpected(SubmitError{SubmitError::QueueFull{m_capacity}});
    quarn_core::VolumeId volume = world.terrain().volume_id;
    if (request.target_body != 0) {
        const auto entity = quarn_core::EntityId::create(request.target_body);
        const auto body = world.bodies().find(*entity);
        if (body == world.bodies().end())
            return std::unexpected(SubmitError{SubmitError::NoSuchBody{*entity}});
        volume = body->second.volume_id;
    }
    const quarn_core::RequestId id = request.id;
    const TargetKey key = TargetKey::of(volume, request.anchor);
    pending.push_back(PendingIntent{std::move(request), now, std::nullopt, std::nullopt, volume, key, 0});
    m_outcomes.insert_or_assign(id, IntentOutcome{IntentOutcome::Accepted{}});
    return IntentOutcome{IntentOutcome::Accepted{}};
}

void IntentQueue::record_outcome(quarn_core::RequestId id, IntentOutcome outcome) {
    auto [it, inserted] = m_outcomes.try_emplace(id, outcome);
    const bool was_final = !inserted && it->second.is_final();
    if (!inserted)
        it->second = std::move(outcome);
    if (!was_final)
        m_retention.push_back(id);
    while (m_retention.size() > m_retention_limit) {
        m_outcomes.erase(m_retention.front());
        m_retention.pop_front();
    }
}

std::optional<IntentOutcome> IntentQueue::outcome(quarn_core::RequestId id) const {
    const auto it = m_outcomes.find(id);
    if (it == m_outcomes.end())
        return std::nullopt;
    return it->second;
}

} // namespace quarn_sim
