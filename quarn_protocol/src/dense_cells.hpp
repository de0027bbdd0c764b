#pragma once
// Dense cell lists of baseline bricks, the bulk of baseline decoding.

#include <quarn_protocol/baseline.hpp>

namespace quarn_protocol::detail {

/// Reads a dense brick's cell list: into the arena of the segment being decoded on this thread,
/// or into storage of its own outside one (and for any count but a brick's).
void decode_dense_cells(BodyReader& r, DenseCellList& cells);

} // namespace quarn_protocol::detail
