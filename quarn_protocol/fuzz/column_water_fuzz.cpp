// Any bytes as the span payload of column water updates (or, by the first byte, the spans
// themselves): a full update followed by a delta on the same window is applied or refused whole.

#include <cstdint>
#include <cstdlib>

#include <quarn_protocol/column_water_wire.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_protocol;
    fuzz::Input in;
    if (!fuzz::split(data, size, in))
        return 0;
    ColumnWaterUpdate update;
    update.tick = 7;
    update.window = static_cast<std::uint8_t>((in.mode >> 1) & 7);
    update.payload = in.raw() ? fuzz::compressed(in.rest) : std::vector<std::uint8_t>(in.rest.begin(), in.rest.end());
    if (!update.validate())
        return 0; // the record codec refuses it before it is applied
    ColumnWaterWindows windows;
    for (std::uint64_t sequence : {1, 2}) {
        update.sequence = sequence;
        update.delta_base = sequence - 1;
        const auto spans = decode_column_water_spans(update);
        auto outcome = windows.apply_update(update);
        if (outcome.has_value() != spans.has_value())
            std::abort();
        if (!outcome) {
            (void)outcome.error().message();
            return 0;
        }
    }
    for (const auto& key : windows.tile_keys())
        (void)windows.sorted_columns(key.tile_x, key.tile_z);
    return 0;
}
