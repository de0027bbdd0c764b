#pragma once
// Why the world could not fence what a prepared commit depends on.

#include <string>
#include <variant>

#include <quarn_core/ids.hpp>
#include <quarn_physics/body_fence.hpp>

namespace quarn_sim {

struct CommitFenceError {
    /// The target is neither the terrain nor a body's volume.
    struct MissingTarget {
        quarn_core::VolumeId volume;
        friend bool operator==(const MissingTarget&, const MissingTarget&) = default;
    };
    /// The region refused a body to fence.
    struct Bodies {
        quarn_physics::BodyFenceError error;
        friend bool operator==(const Bodies&, const Bodies&) = default;
    };

    std::variant<MissingTarget, Bodies> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "missing target volume VolumeId(9)", or the body fence's own text.
    std::string message() const;
    friend bool operator==(const CommitFenceError&, const CommitFenceError&) = default;
};

} // namespace quarn_sim
