// The world-space boxes of a transaction's terrain edits.

#include <quarn_sim/world/edit_bounds.hpp>

#include <cmath>
#include <variant>

namespace quarn_sim {

// Gives one box per matching brush or cell run, in the order of the operations. Other operations
// and other volumes add nothing, so the result may be empty.
std::vector<EditBox> edit_boxes_in_volume(const quarn_protocol::TopologyTransaction& transaction,
                                          quarn_core::VolumeId volume, double cell_size) {
    // Everything in f64 from the integer fields: x + len never overflows an integer type.
    std::vector<EditBox> boxes;
    for (const quarn_protocol::TopologyOp& op : transaction.ops) {
        if (const auto* brush = std::get_if<quarn_protocol::TopologyOpBrush>(&op.value)) {
            if (brush->volume != volume)
                continue;
            // Centre and radius are in 1/256 of a cell, and one extra cell is added on every side.
            // A centre of 2560 and a radius of 512 give 10 and a reach of 3, so the box spans
            // cells 7 to 13, or 1.75 to 3.25 at a cell size of 0.25.
            const double reach = static_cast<double>(brush->radius) / 256.0 + 1.0;
            EditBox box;
            for (std::size_t a = 0; a < 3; ++a) {
                const double centre = static_cast<double>(brush->centre[a]) / 256.0;
                box.min[a] = (centre - reach) * cell_size;
                box.max[a] = (centre + reach) * cell_size;
            }
            boxes.push_back(box);
        } else if (const auto* run = std::get_if<quarn_protocol::TopologyOpCellRun>(&op.value)) {
            if (run->volume != volume)
                continue;
            const double x = static_cast<double>(run->start.x);
            const double y = static_cast<double>(run->start.y);
            const double z = static_cast<double>(run->start.z);
            // A run extends along x only and is one cell thick in y and z. Starting at x 4 with
            // length 3 and a cell size of 0.25, it spans x from 1.0 to 1.75.
            boxes.push_back(EditBox{{x * cell_size, y * cell_size, z * cell_size},
                                    {(x + static_cast<double>(run->len)) * cell_size, (y + 1.0) * cell_size,
                                     (z + 1.0) * cell_size}});
        }
    }
    return boxes;
}

std::optional<EditBox> edit_bounds_in_volume(const quarn_protocol::TopologyTransaction& transaction,
                                             quarn_core::VolumeId volume, double cell_size) {
    const std::vector<EditBox> boxes = edit_boxes_in_volume(transaction, volume, cell_size);
    // Without a matching edit there is no box at all, which callers can tell from a box at the
    // origin.
    if (boxes.empty())
        return std::nullopt;
    // Starting from the first box and not from zeros keeps the origin out of the bounds unless an
    // edit reaches it. Boxes spanning 1.0 to 1.75 and 1.75 to 3.25 on an axis join to 1.0 to 3.25.
    EditBox bounds = boxes.front();
    for (std::size_t n = 1; n < boxes.size(); ++n)
        for (std::size_t a = 0; a < 3; ++a) {
            // fmin and fmax take the other operand when one is NaN.
            bounds.min[a] = std::fmin(bounds.min[a], boxes[n].min[a]);
            bounds.max[a] = std::fmax(bounds.max[a], boxes[n].max[a]);
        }
    return bounds;
}

} // namespace quarn_sim
