/*
 * Accepts edit requests into a bounded pending list and remembers what became of each id. A
 * submission passes the id check, the lookup of known ids, the capacity check, the target lookup
 * and the payload and impulse checks before anything is stored. An accepted intent then waits in
 * the shared work state until a scheduler takes it, and its final result comes back through
 * record_outcome. Final outcomes are kept up to a retention limit, after which an id counts as new
 * again.
 */
#include <quarn_sim/schedule/intent_queue.hpp>

#include <cmath>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

#include <quarn_sim/world/pipeline_world.hpp>

namespace quarn_sim {

// Intents whose brushes are centred in the same brick of the same volume share a key, even if the
// brushes differ in size. The casts keep distinct coordinates distinct: -1 becomes 2^64 - 1.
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
        std::string operator()(const UnknownKind& e) const {
            return fmt::format("intent kind {} is not carve, fill, door or replace", e.kind);
        }
        std::string operator()(const MissingDescription& e) const {
            return fmt::format("intent of kind {} carries no description of its kind", e.kind);
        }
        std::string operator()(const DoorTooLarge& e) const {
            return fmt::format("door of width {} and height {} is not below 2^63 cells", e.width, e.height);
        }
        std::string operator()(const ReplaceBoxCount& e) const {
            return fmt::format("replace intent uses {} boxes, not 1 to 8", e.count);
        }
        std::string operator()(const ReplaceOutOfRange&) const {
            return "replace boxes do not fit the cell range and the brush limit";
        }
        std::string operator()(const SystemRequestId& e) const {
            return fmt::format("request id {} carries the bit of the world's own requests", e.id);
        }
        std::string operator()(const ImpulseOutOfRange&) const {
            return fmt::format("split impulse must be finite with a magnitude of at most {}",
                               static_cast<std::uint64_t>(kSplitImpulseLimit));
        }
    };
    // The visitor needs an overload for every alternative, so a new error kind does not compile
    // until it has its text.
    return std::visit(Visitor{}, value);
}

std::optional<SubmitError> payload_refusal(const IntentPayload& payload) {
    // The largest accepted size is 2^63 - 1, which still fits a signed 64-bit integer.
    constexpr std::uint64_t kDoorSizeLimit = std::uint64_t{1} << 63;
    switch (payload.kind) {
    // Carve and fill need no description of their own, so the payload body is not looked at for
    // them.
    case kIntentCarve:
    case kIntentFill:
        return std::nullopt;
    case kIntentDoor: {
        const auto* door = std::get_if<DoorDescription>(&payload.body);
        if (door == nullptr)
            return SubmitError{SubmitError::MissingDescription{payload.kind}};
        if (door->width >= kDoorSizeLimit || door->height >= kDoorSizeLimit)
            return SubmitError{SubmitError::DoorTooLarge{door->width, door->height}};
        return std::nullopt;
    }
    case kIntentReplace: {
        const auto* replace = std::get_if<ReplaceIntent>(&payload.body);
        if (replace == nullptr)
            return SubmitError{SubmitError::MissingDescription{payload.kind}};
        // The count is checked first, so the bounding brush is only computed for a count within
        // the box array's limit.
        if (replace->count == 0 || replace->count > ReplaceIntent::kMaxBoxes)
            return SubmitError{SubmitError::ReplaceBoxCount{replace->count}};
        if (!replace->fitting_bounding_brush())
            return SubmitError{SubmitError::ReplaceOutOfRange{}};
        return std::nullopt;
    }
    default:
        return SubmitError{SubmitError::UnknownKind{payload.kind}};
    }
}

std::optional<SubmitError> impulse_refusal(const std::optional<SplitImpulse>& impulse) {
    if (!impulse)
        return std::nullopt;
    const auto& d = impulse->direction;
    const bool finite = std::isfinite(impulse->magnitude) && std::isfinite(d[0]) && std::isfinite(d[1]) &&
                        std::isfinite(d[2]);
    // Finiteness needs its own test, since a NaN magnitude would pass the comparison. The limit
    // itself is allowed, and so is a negative magnitude down to its opposite; the length of the
    // direction is not checked.
    if (!finite || std::abs(impulse->magnitude) > kSplitImpulseLimit)
        return SubmitError{SubmitError::ImpulseOutOfRange{}};
    return std::nullopt;
}

std::optional<SubmitError> caller_id_refusal(quarn_core::RequestId id) {
    if ((id.value & kSystemRequestBit) != 0)
        return SubmitError{SubmitError::SystemRequestId{id}};
    return std::nullopt;
}

// A stale limit of zero is raised to 1, so a target is marked contended at its first stale commit
// at the earliest.
IntentQueue::IntentQueue(std::uint64_t capacity, std::uint32_t stale_limit)
    : m_capacity(capacity), m_stale_limit(stale_limit == 0 ? 1 : stale_limit) {
    m_work.labels = quarn_structure::SharedLabels::create();
}

IntentQueue IntentQueue::create(std::uint64_t capacity, std::uint32_t stale_limit) {
    return IntentQueue(capacity, stale_limit);
}

void IntentQueue::attach_pool(std::size_t workers) { m_pool = std::make_unique<StagingPool>(workers); }

// The output must hold a staging result and a non-null pointer; a prewarm result here is a
// programming error. The result is moved out, so the caller's output is consumed.
StagingOutput take_pooled_staging(PooledOutput output) {
    auto* staging = std::get_if<std::unique_ptr<StagingOutput>>(&output);
    QUARN_EXPECT(staging != nullptr && *staging != nullptr,
                 "internal error: entered unreachable code: a prewarm result has no request");
    return std::move(**staging);
}

std::expected<IntentOutcome, SubmitError> IntentQueue::submit(IntentRequest request, const PipelineView& world,
                                                              MonotonicInstant now) {
    // The world's own ids carry the bit: a caller's id with it could take the outcome slot of a
    // request the world is about to make, or read the outcome of one it made.
    if (auto refused = caller_id_refusal(request.id))
        return std::unexpected(std::move(*refused));
    return submit_own(std::move(request), world, now);
}

// Skips the check for the system bit, so the world's own requests enter here. A refusal stores
// nothing, which leaves the id free to be submitted again.
std::expected<IntentOutcome, SubmitError> IntentQueue::submit_own(IntentRequest request, const PipelineView& world,
                                                                  MonotonicInstant now) {
    // A known id is answered before the capacity check, so repeating a request works even with a
    // full queue. The answer is the current outcome, perhaps already final, and the new request's
    // content is not compared with the first.
    if (const auto known = m_outcomes.find(request.id); known != m_outcomes.end())
        return known->second;
    // Only waiting intents count towards the capacity; those in flight have left the pending list.
    if (m_work.pending.size() >= m_capacity)
        return std::unexpected(SubmitError{SubmitError::QueueFull{m_capacity}});
    // A target body of zero means the terrain; otherwise the volume of the body is used.
    quarn_core::VolumeId volume = world.terrain().volume_id;
    if (request.target_body != 0) {
        const auto entity = quarn_core::EntityId::create(request.target_body);
        const BodyRecord* body = world.body(*entity);
        if (body == nullptr)
            return std::unexpected(SubmitError{SubmitError::NoSuchBody{*entity}});
        volume = body->volume_id;
    }
    if (auto refused = payload_refusal(request.payload))
        return std::unexpected(std::move(*refused));
    if (auto refused = impulse_refusal(request.impulse))
        return std::unexpected(std::move(*refused));
    // Id and key are taken before the request is moved into the pending entry.
    const quarn_core::RequestId id = request.id;
    const TargetKey key = TargetKey::of(volume, request.anchor);
    m_work.pending.push_back(PendingIntent{std::move(request), now, std::nullopt, std::nullopt, volume, key, 0});
    // Written directly instead of through record_outcome, so a waiting id does not enter the
    // retention list and cannot be trimmed from there before it has a result.
    m_outcomes.insert_or_assign(id, IntentOutcome{IntentOutcome::Accepted{}});
    return IntentOutcome{IntentOutcome::Accepted{}};
}

void IntentQueue::record_outcome(quarn_core::RequestId id, IntentOutcome outcome) {
    // The outcome is passed as a copy, so it is still whole for the assignment below when the id
    // is already present.
    auto [it, inserted] = m_outcomes.try_emplace(id, outcome);
    // Read before the old outcome is overwritten. An id whose outcome was already final is in the
    // retention list, and a second entry would use up another id's place and could later erase a
    // resubmitted request's outcome.
    const bool was_final = !inserted && it->second.is_final();
    if (!inserted)
        it->second = std::move(outcome);
    if (!was_final)
        m_retention.push_back(id);
    // A forgotten id is a new request when it comes again, so its commit record goes with its
    // outcome: kept for the queue's life, the records grew by one every commit.
    while (m_retention.size() > m_retention_limit) {
        m_outcomes.erase(m_retention.front());
        m_work.committed.erase(m_retention.front());
        m_retention.pop_front();
    }
}

// Returns a copy. Empty means the id was never accepted or recorded, or has been trimmed since.
std::optional<IntentOutcome> IntentQueue::outcome(quarn_core::RequestId id) const {
    const auto it = m_outcomes.find(id);
    if (it == m_outcomes.end())
        return std::nullopt;
    return it->second;
}

} // namespace quarn_sim
