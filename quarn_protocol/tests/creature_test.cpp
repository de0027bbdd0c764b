/*
 * Checks which creature spawn, motion and despawn records validate accepts, and that a spawn body
 * with bad values still decodes. The table tests start each case from a valid record, change it,
 * and compare the full error text, where an empty text means the record passed. Cases with two
 * faults at once pin down which rule is checked first.
 */
#include <quarn_protocol/creature.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quarn_protocol {
namespace {

std::string outcome(const Validation& v) { return v ? std::string() : v.error().message(); }

// The valid starting point for the spawn cases; its rotation has length one, which the rotation
// rule needs.
CreatureRecord deer() {
    CreatureRecord c;
    c.id = 3;
    c.species = "deer";
    c.position = {1.5, 20.0, -3.25};
    c.rotation = {0, 0, 0, 1};
    return c;
}

TEST(CreatureRecordValidate, Rules) {
    const std::string invalid = "record is internally inconsistent: invalid creature record";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(CreatureRecord&)> change;
        std::string error;
    };
    // Schema 25 comes with id 0 and must report the schema, so that check runs first. For
    // rotations, 1.0004 squared is about 1.0008, within 0.001 of one, while 1.01 squared is 1.0201
    // and fails. NaN needs care because every ordered comparison with it is false: a check that
    // only refuses differences above the tolerance would let it through.
    const Case cases[] = {
        {"base", [](CreatureRecord&) {}, ""},
        {"schema 25", [](CreatureRecord& c) { c.schema = 25; c.id = 0; },
         "record is internally inconsistent: unsupported creature schema"},
        {"id 0", [](CreatureRecord& c) { c.id = 0; }, invalid},
        {"63-byte species", [](CreatureRecord& c) { c.species.assign(63, 'x'); }, ""},
        {"64-byte species", [](CreatureRecord& c) { c.species.assign(64, 'x'); }, invalid},
        {"empty species", [](CreatureRecord& c) { c.species.clear(); }, invalid},
        {"infinite position", [](CreatureRecord& c) { c.position[1] = INFINITY; }, invalid},
        {"rotation length 1.0201", [](CreatureRecord& c) { c.rotation = {0, 0, 0, 1.01f}; }, invalid},
        {"zero rotation", [](CreatureRecord& c) { c.rotation = {0, 0, 0, 0}; }, invalid},
        {"NaN rotation", [nan](CreatureRecord& c) { c.rotation = {nan, 0, 0, 1}; }, invalid},
        {"rotation within 0.001", [](CreatureRecord& c) { c.rotation = {0, 0, 0, 1.0004f}; }, ""},
        {"half-turn rotation", [](CreatureRecord& c) { c.rotation = {0, 0.70710678f, 0, 0.70710678f}; }, ""},
    };
    for (const Case& c : cases) {
        CreatureRecord r = deer();
        c.change(r);
        EXPECT_EQ(outcome(r.validate()), c.error) << c.name;
        // The spawn message wraps the record and must give exactly the record's verdict.
        EXPECT_EQ(outcome(CreatureSpawn{r}.validate()), c.error) << c.name;
    }
}

// The rotation keeps its default, which has to be valid since frames built from these entries are
// expected to pass.
CreatureMotionEntry entry(std::uint64_t id) {
    CreatureMotionEntry e;
    e.id = id;
    e.position = {1, 2, 3};
    e.velocity = {0.5f, 0, -1};
    return e;
}

TEST(CreatureMotionFrameValidate, Rules) {
    const std::string sorted =
        "record is internally inconsistent: creature motion entries must be sorted by id without duplicates";
    const std::string bad = "record is internally inconsistent: invalid creature motion entry";
    struct Case {
        const char* name;
        std::function<void(CreatureMotionFrame&)> change;
        std::string error;
    };
    // The 257 entries are sorted and valid one by one, so only their count can be at fault; ids
    // start at 1 because 0 is refused. Equal neighbours fail like descending ones, so ids must
    // strictly rise.
    const Case cases[] = {
        {"no entries", [](CreatureMotionFrame& f) { f.entries.clear(); }, ""},
        {"schema", [](CreatureMotionFrame& f) { f.schema = 27; },
         "record is internally inconsistent: unsupported creature motion schema"},
        {"256 entries",
         [](CreatureMotionFrame& f) {
             f.entries.clear();
             for (std::uint64_t id = 1; id <= 256; ++id)
                 f.entries.push_back(entry(id));
         },
         ""},
        {"257 entries",
         [](CreatureMotionFrame& f) {
             f.entries.clear();
             for (std::uint64_t id = 1; id <= 257; ++id)
                 f.entries.push_back(entry(id));
         },
         "field CreatureMotionFrame.entries is out of range: more than 256 entries"},
        {"5 then 5", [](CreatureMotionFrame& f) { f.entries = {entry(5), entry(5)}; }, sorted},
        {"6 then 5", [](CreatureMotionFrame& f) { f.entries = {entry(6), entry(5)}; }, sorted},
        {"unsorted with a NaN velocity",
         [](CreatureMotionFrame& f) {
             // The order is already broken between the first two entries, yet the NaN in the third
             // is what must be reported: the values of all entries are checked before their order.
             f.entries = {entry(6), entry(5), entry(9)};
             f.entries[2].velocity[1] = NAN;
         },
         bad},
        {"id 0", [](CreatureMotionFrame& f) { f.entries[0].id = 0; }, bad},
        {"infinite position", [](CreatureMotionFrame& f) { f.entries[1].position[0] = -INFINITY; }, bad},
        {"zero rotation", [](CreatureMotionFrame& f) { f.entries[1].rotation = {0, 0, 0, 0}; }, bad},
    };
    for (const Case& c : cases) {
        CreatureMotionFrame f;
        f.tick = 10;
        // Two entries let a case spoil the second one and show that checking goes past the first.
        f.entries = {entry(1), entry(2)};
        c.change(f);
        EXPECT_EQ(outcome(f.validate()), c.error) << c.name;
    }
}

TEST(CreatureDespawnValidate, SchemaFirstThenId) {
    // Both fields are wrong here, and the schema is the one reported.
    EXPECT_EQ(outcome(CreatureDespawn{25, 0}.validate()),
              "record is internally inconsistent: unsupported creature schema");
    EXPECT_EQ(outcome(CreatureDespawn{26, 0}.validate()), "record is internally inconsistent: creature id is zero");
    EXPECT_EQ(outcome(CreatureDespawn{26, 1}.validate()), "");
}

TEST(CreatureSpawnDecode, ZeroIdDecodesAndIsRefusedByValidation) {
    // A zero id (and a zero rotation) is a validation failure, not a body error: u16 26, u64 0, text "a", 24 + 16 bytes
    // of zeros, behaviour 0, animation ticks 0.
    std::vector<std::uint8_t> body = {0x1A, 0x00, 0x01, 'a'};
    // The first four bytes are varints and text: 26 fits in one byte, the id is 0, and the text
    // has length 1. The 40 zeros are three doubles and four floats.
    body.resize(body.size() + 40, 0);
    body.push_back(0);
    body.push_back(0);
    BodyReader r(body);
    auto spawn = CreatureSpawn::decode_body(r);
    ASSERT_TRUE(spawn);
    // Nothing may be left over, which shows that the decoder reads exactly this layout.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(spawn->record.id, 0u);
    EXPECT_EQ(outcome(spawn->validate()), "record is internally inconsistent: invalid creature record");
}

} // namespace
} // namespace quarn_protocol
