/*
 * Checks the rules and wire forms of player health, world item updates and game events. The
 * validation tests change a valid record in one way per case and compare the resulting message,
 * with an empty string standing for success. The decode tests feed hand-written bodies to a
 * BodyReader, so they test the reader without relying on the encoder.
 */
#include <quarn_protocol/game_event.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_protocol/world_item.hpp>

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quarn_protocol {
namespace {

// Folds success and failure into one string, so a table needs a single expected column.
std::string player_outcome(const Validation& v) { return v ? std::string() : v.error().message(); }

TEST(PlayerHealthValidate, HealthWithinOneToMax) {
    const std::string bad = "field health is out of range: must be 1..=max_health";
    struct Case {
        std::uint16_t health, max_health;
        std::string error;
    };
    // Both ends of the range are allowed. A maximum of zero leaves no valid health at all, so 0/0
    // fails as well as 1/0.
    const Case cases[] = {
        {0, 100, bad}, {1, 1, ""}, {100, 100, ""}, {101, 100, bad}, {0, 0, bad}, {1, 0, bad}, {65535, 65535, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(player_outcome(PlayerHealth{c.health, c.max_health, 255, 0}.validate()), c.error)
            << c.health << "/" << c.max_health;
}

// A valid item with no fuel set; the cases below break one of its fields at a time.
WorldItem log_item() {
    WorldItem i;
    i.id = 1;
    i.item = 7;
    i.position = {1, 2, 3};
    i.facing = 0.5f;
    return i;
}

TEST(WorldItemUpdateValidate, Rules) {
    const std::string invalid = "record is internally inconsistent: invalid world item";
    const std::string too_many = "field WorldItemUpdate is out of range: too many items in one update";
    struct Case {
        const char* name;
        std::function<void(WorldItemUpdate&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"base", [](WorldItemUpdate&) {}, ""},
        {"schema", [](WorldItemUpdate& u) { u.schema = 1; },
         "record is internally inconsistent: unsupported world item schema"},
        {"1000 items and 24 removed",
         [](WorldItemUpdate& u) {
             // Items and removed ids share one limit: 1000 + 24 = 1024 passes, while one more of
             // either kind is refused.
             u.items.assign(1000, log_item());
             u.removed.assign(24, 9);
         },
         ""},
        {"1001 items and 24 removed",
         [](WorldItemUpdate& u) {
             u.items.assign(1001, log_item());
             u.removed.assign(24, 9);
         },
         too_many},
        {"1000 items and 25 removed",
         [](WorldItemUpdate& u) {
             u.items.assign(1000, log_item());
             // The zero ids would be invalid too, so this also fixes the order: the count is
             // checked before the entries.
             u.removed.assign(25, 0);
         },
         too_many},
        {"fuel -0.0", [](WorldItemUpdate& u) { u.items[0].fuel = -0.0f; }, ""},
        {"fuel 12", [](WorldItemUpdate& u) { u.items[0].fuel = 12.0f; }, ""},
        {"fuel -0.5", [](WorldItemUpdate& u) { u.items[0].fuel = -0.5f; }, invalid},
        {"fuel NaN", [](WorldItemUpdate& u) { u.items[0].fuel = NAN; }, invalid},
        {"fuel infinite", [](WorldItemUpdate& u) { u.items[0].fuel = INFINITY; }, invalid},
        {"item 0", [](WorldItemUpdate& u) { u.items[0].item = 0; }, invalid},
        {"id 0", [](WorldItemUpdate& u) { u.items[0].id = 0; }, invalid},
        {"NaN position", [](WorldItemUpdate& u) { u.items[0].position[2] = NAN; }, invalid},
        {"infinite facing", [](WorldItemUpdate& u) { u.items[0].facing = -INFINITY; }, invalid},
        {"removed id 0", [](WorldItemUpdate& u) { u.removed = {4, 0}; }, invalid},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh update with one item and one removed id, so the lambdas
        // may index items[0] and no change leaks into the next case.
        WorldItemUpdate u;
        u.items = {log_item()};
        u.removed = {5};
        c.change(u);
        EXPECT_EQ(player_outcome(u.validate()), c.error) << c.name;
    }
}

TEST(WorldItemUpdateDecode, FuelTagMustBeZeroOrOne) {
    // u16 26, one item {id 1, item 2, 24 zero bytes, facing 0.0, fuel tag 02}, no removed ids.
    std::vector<std::uint8_t> body = {0x1A, 0x01, 0x01, 0x02};
    // 28 zero bytes cover the 24 and the four of the facing.
    body.resize(body.size() + 28, 0);
    body.push_back(0x02);
    body.push_back(0x00);
    BodyReader r(body);
    auto u = WorldItemUpdate::decode_body(r);
    ASSERT_FALSE(u);
    EXPECT_EQ(to_string(u.error()), "Found an Option discriminant that wasn't 0 or 1");

    // The last byte is the removed count, so the fuel tag is second from the end. With tag 0 the
    // same body must decode to its last byte.
    body[body.size() - 2] = 0x00;
    BodyReader ok(body);
    auto decoded = WorldItemUpdate::decode_body(ok);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(ok.remaining(), 0u);
    EXPECT_EQ(decoded->items.at(0).fuel, std::nullopt);
}

TEST(GameEventDecode, AnyKindAndValue) {
    // The first three bytes are the varint 65535. The other five are 0xFFFFFFFF, which zigzag
    // decoding turns into INT32_MIN, so both fields sit at an extreme of their type.
    const std::vector<std::uint8_t> body = {0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    BodyReader r(body);
    auto e = GameEvent::decode_body(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, 65535);
    EXPECT_EQ(e->value, INT32_MIN);
    EXPECT_EQ(player_condition_name(PlayerCondition::Exhaustion), "Exhaustion");
    EXPECT_EQ(player_condition_name(PlayerCondition::Wet), "Wet");
}

} // namespace
} // namespace quarn_protocol
