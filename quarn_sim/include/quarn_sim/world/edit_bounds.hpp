#pragma once
// Where a committed transaction edited one volume, in world metres, for the phases of the same
// tick that react to terrain edits.

#include <array>
#include <optional>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_protocol/topology_transaction.hpp>

namespace quarn_sim {

/// A world-space box, metres.
struct EditBox {
    std::array<double, 3> min{};
    std::array<double, 3> max{};
    friend constexpr bool operator==(const EditBox&, const EditBox&) = default;
};

/// One box per brush and cell-run operation aimed at `volume`, in operation order; other
/// operations give none. `cell_size` is the volume's metres per cell. A brush of radius r
/// (1/256 cell) at centre k reaches r / 256 + 1 cells around k / 256; a run covers its cells.
std::vector<EditBox> edit_boxes_in_volume(const quarn_protocol::TopologyTransaction& transaction,
                                          quarn_core::VolumeId volume, double cell_size);

/// The union of edit_boxes_in_volume; a NaN component of one box gives way to the others'.
/// Nothing when there is no box.
std::optional<EditBox> edit_bounds_in_volume(const quarn_protocol::TopologyTransaction& transaction,
                                             quarn_core::VolumeId volume, double cell_size);

} // namespace quarn_sim
