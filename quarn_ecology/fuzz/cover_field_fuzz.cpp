// Any bytes as a run-length coded ground-cover field: the first two bytes give the side (up to
// 1023, past the limit of 512), the rest the runs. A field is refused whole or decodes to four
// planes of side x side cells that sample anywhere.

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <quarn_ecology/cover/cover_field.hpp>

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
    if (field->side >= 1) {
        constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        const std::int64_t columns[] = {kMin, -17, -1, 0, 8191, kMax};
        for (const std::int64_t x : columns)
            for (const std::int64_t z : columns) {
                (void)field->sample(x, z);
                (void)field->water_at(z, x);
            }
    }
    return 0;
}
