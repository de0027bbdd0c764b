/*
 * Writes an admin command as a variant tag followed by the fields of the chosen alternative, and
 * reads it back. The tag is the alternative's index in value, so the case numbers of the decoder
 * must follow the order in which the variant declares its alternatives.
 */
#include <quarn_protocol/admin_records.hpp>

#include <type_traits>

namespace quarn_protocol {

void AdminCommand::encode_body(BodyWriter& w) const {
    w.variant(static_cast<std::uint32_t>(value.index()));
    // An alternative without a branch here is written as its tag alone, as happens for tag 0.
    std::visit(
        [&w](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, SetSpringLevel>) {
                w.u8(c.level);
            } else if constexpr (std::is_same_v<C, SetDamGate>) {
                w.boolean(c.open);
            } else if constexpr (std::is_same_v<C, Land>) {
                for (std::int64_t v : c.position_mm)
                    w.i64(v);
            } else if constexpr (std::is_same_v<C, SetWeather>) {
                // Kind and intensity each get their own presence tag, so either can be sent
                // without the other.
                w.option(c.kind, [](BodyWriter& ww, WeatherKind k) { ww.variant(static_cast<std::uint32_t>(k)); });
                w.option(c.intensity,
                         [](BodyWriter& ww, SnowIntensity i) { ww.variant(static_cast<std::uint32_t>(i)); });
            } else if constexpr (std::is_same_v<C, SetSeason>) {
                w.u8(c.season);
            }
        },
        value);
}

std::expected<AdminCommand, DecodeError> AdminCommand::decode_body(BodyReader& r) {
    AdminCommand c;
    // A new command needs a higher count here, a case below and a branch in the encoder.
    switch (r.variant(6)) {
    case 1:
        c.value = SetSpringLevel{r.u8()};
        break;
    case 2:
        c.value = SetDamGate{r.boolean()};
        break;
    case 3: {
        Land land;
        for (std::int64_t& v : land.position_mm)
            v = r.i64();
        c.value = land;
        break;
    }
    case 4: {
        SetWeather weather;
        if (r.option_tag())
            weather.kind = static_cast<WeatherKind>(r.variant(kWeatherKindCount));
        if (r.option_tag())
            weather.intensity = static_cast<SnowIntensity>(r.variant(kSnowIntensityCount));
        c.value = weather;
        break;
    }
    case 5:
        c.value = SetSeason{r.u8()};
        break;
    default:
        break;
    }
    return r.finish(std::move(c));
}

} // namespace quarn_protocol
