// Any bytes as a run-length coded ground-cover field: the first two bytes give the side (up to
// 1023, past the limit of 512), the rest the runs. A field is refused whole or decodes to four
// planes of side x side cells that sample anywhere.

#include <cstdint>
#include <cstdlib>

#include <quarn_ecology/cover/cover_field.hpp>

#include "sample_extremes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_ecology::cover;
    if (size < 2)
        return 0;
    EncodedCoverField encoded;
    encoded.side = (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8) & 1023;
    encoded.bytes.assign(data + 2, data + size);
    auto field = decode_cover_field(encoded);
    if (!field) {
        (void)to_string(field.error());
        return 0;
    }
    const std::uint64_t cells = field->side * field->side;
    if (field->side != encoded.side || field->terrain_class.size() != cells || field->moisture.size() != cells ||
        field->temperature.size() != cells || field->water.size() != cells)
        std::abort();
    sample_cover_field_extremes(*field);
    return 0;
}
