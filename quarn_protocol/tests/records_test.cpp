/*
 * Checks the record codec from several sides: random records must survive a round trip,
 * hand-computed sizes and bytes must match, and broken records must fail with a given error. Rule
 * tables go through check_rules, which tries the encoder and then the decoder on the same change.
 * Bodies that no valid record can produce are written as bytes and wrapped by frame_of, while
 * unchecked_frame turns an invalid record into a frame for the decoder. The rest covers the
 * counted size of a transaction, handshake compatibility and reading an action's request id.
 * Several cases break two rules at once to fix which is reported first.
 */
#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/input_records.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_samples.hpp"
#include "test_frames.hpp"

namespace quarn_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::frame_of;
using testing::unchecked_frame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Size pass equals bytes written, and decode(encode(x)) == x.
template <typename T>
void expect_round_trip(const T& record, std::uint64_t cap) {
    auto size = encoded_body_size(record);
    ASSERT_TRUE(size);
    auto frame = encode_record(record, cap);
    ASSERT_TRUE(frame) << frame.error().message();
    // The frame is the body plus four header bytes, so a size pass that disagrees with the writer
    // fails here before anything is decoded.
    ASSERT_EQ(frame->size(), *size + 4);
    auto back = decode_record<T>(*frame, cap);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == record);
}

TEST(RecordRoundTrip, EveryCoreKind) {
    // Fixed seeds make a failing record come up again on the next run.
    samples::Gen g(0x5eed);
    for (int i = 0; i < 300; ++i) {
        expect_round_trip(samples::input_frame(g), kDatagramCap);
        expect_round_trip(samples::motion_snapshot(g), kDatagramCap);
        ControlRecord record = samples::control_record(g);
        // The visit encodes the concrete type, the calls below go through the variant. Both paths
        // are needed, because the variant's decoder must also pick the right type from the tag.
        std::visit([](const auto& r) { expect_round_trip(r, kControlRecordCap); }, record);
        auto frame = encode_control_record(record);
        ASSERT_TRUE(frame) << frame.error().message();
        auto back = decode_control_record(*frame);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(*back == record);
    }
    // Lists at their limit.
    samples::Gen big(7);
    TopologyTransaction tx = samples::topology_transaction(big);
    // 4096 entries is the most a list may hold. A brick revision can take 50 bytes, five varints
    // of up to ten, so the list alone may need 204,800 bytes and the cap is raised for it.
    tx.dependencies.assign(kMaxTransactionListEntries, 3);
    tx.before.assign(kMaxTransactionListEntries, samples::brick_revision(big));
    expect_round_trip(tx, kControlRecordCap * 4);
}

TEST(RecordRoundTrip, KnownSizes) {
    ControlProbe probe{1, false};
    // Four header bytes, one for the id and one for the flag. The larger probe below has a
    // ten-byte id, which makes 15.
    EXPECT_EQ(encode_control_record(probe)->size(), 6u);
    ControlProbe big_probe{UINT64_MAX, true};
    EXPECT_EQ(encode_control_record(big_probe)->size(), 15u);
    // A varint byte carries seven bits, so 127 takes one byte and 128 takes two.
    EXPECT_EQ(encode_control_record(CatalogueAck{5, 127})->size(), 4u + 1 + 1);
    EXPECT_EQ(encode_control_record(CatalogueAck{5, 128})->size(), 4u + 1 + 2);
    EXPECT_EQ(encode_control_record(DurableThrough{UINT64_MAX})->size(), 4u + 10);

    RepairRequest volume;
    volume.target.value = RepairTarget::Volume{quarn_core::VolumeId{300}};
    // After the header come target index 1, volume 300 as AC 02 and the two revisions. The 64
    // bytes added below are the two hashes.
    Bytes expected = {0x1a, 0x00, 0x0a, 0x00, 0x01, 0xac, 0x02, 0x00, 0x00};
    expected.resize(expected.size() + 64, 0);
    EXPECT_EQ(*encode_control_record(volume), expected);

    RepairRequest brick;
    brick.target.value = RepairTarget::Brick{quarn_core::VolumeId{2}, {-1, 1, 64}};
    // Signed coordinates are zigzag coded: -1 becomes 1, 1 becomes 2, and 64 becomes 128, which
    // needs the two bytes 80 01. A brick has target index 0.
    Bytes brick_expected = {0x1a, 0x00, 0x0a, 0x00, 0x00, 0x02, 0x01, 0x02, 0x80, 0x01, 0x00, 0x00};
    brick_expected.resize(brick_expected.size() + 64, 0);
    EXPECT_EQ(*encode_control_record(brick), brick_expected);

    // Small numbers: 1 + 1 + 1 (kind) + 1 + 24 + 12 + 1 (target) before the 4 brush bytes.
    ActionRequest a;
    EXPECT_EQ(*encoded_body_size(a), 41u + 4);
    EXPECT_EQ(encode_control_record(DurableThrough{0})->size(), 5u);
}

// One case: a change to a valid record and the text it must give (empty: still valid).
template <typename T>
struct RuleCase {
    // Printed when a check fails, since the line number alone is the same for all cases.
    const char* name;
    // Receives a copy of the base record and edits it in place.
    std::function<void(T&)> change;
    std::string message;
};

// Checks the rule on both sides: the encoder refuses to send it, the decoder refuses to accept it.
template <typename T>
void check_rules(const T& base, const std::vector<RuleCase<T>>& cases, std::uint64_t cap = kControlRecordCap) {
    for (const auto& c : cases) {
        // A fresh copy for each case, so changes do not add up.
        T record = base;
        c.change(record);
        auto encoded = encode_record(record, cap);
        // The encoder gives no bytes for a broken record, so the decoder is tested on a frame
        // written without the rules. That way its refusal is shown to be its own.
        auto decoded = decode_record<T>(unchecked_frame(record), cap);
        if (c.message.empty()) {
            EXPECT_TRUE(encoded) << c.name << ": " << encoded.error().message();
            EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().message();
            // The base record itself must be valid, or the cases with an empty message fail and
            // the others may report the wrong rule.
            continue;
        }
        // An assertion ends the whole table at the first wrongly accepted record, because reading
        // the error of a success is not allowed.
        ASSERT_FALSE(encoded) << c.name;
        // Validation failures have the kind Invalid. That sets them apart from the field rules,
        // which fail while the body is being written and come back as body errors.
        EXPECT_EQ(encoded.error().kind(), FrameError::Kind::Invalid) << c.name;
        EXPECT_EQ(encoded.error().message(), c.message) << c.name;
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().message(), c.message) << c.name;
    }
}

TEST(RecordRules, InputFrame) {
    // The bounds are inclusive. 1.0000001f is the next float above 1, so the case using it shows
    // that the check has no tolerance.
    const std::string axis = "field InputFrame.movement is out of range: each axis must be within -1.0..=1.0";
    check_rules<InputFrame>(InputFrame{},
                            {
                                {"three recent", [](auto& f) { f.recent.resize(3); }, ""},
                                {"four recent before any float",
                                 [](auto& f) {
                                     // Both the count and a float are wrong here, and the count
                                     // must win. A decoder can then refuse the list before it
                                     // reads any sample.
                                     f.recent.resize(4);
                                     f.movement[0] = kNaN;
                                 },
                                 "InputFrame.recent count is 4; limit is 3"},
                                {"movement at the bounds", [](auto& f) { f.movement = {1.0f, -1.0f, 0.0f}; }, ""},
                                {"movement just past 1", [](auto& f) { f.movement[0] = 1.0000001f; }, axis},
                                {"movement NaN", [](auto& f) { f.movement[2] = kNaN; },
                                 "field InputFrame.movement is not finite"},
                                {"movement infinite", [](auto& f) { f.movement[1] = -kInf; },
                                 "field InputFrame.movement is not finite"},
                                {"view_dir long", [](auto& f) { f.view_dir = {5.0f, 0.0f, 0.0f}; }, ""},
                                {"view_dir NaN", [](auto& f) { f.view_dir[1] = kNaN; },
                                 "field InputFrame.view_dir is not finite"},
                                {"recent movement",
                                 [](auto& f) {
                                     f.recent.resize(2);
                                     // The second sample is the bad one, so checking just the
                                     // first would not be enough.
                                     f.recent[1].movement[0] = -2.0f;
                                 },
                                 "field InputFrame.recent.movement is out of range: each axis must be within "
                                 "-1.0..=1.0"},
                                {"recent movement NaN",
                                 [](auto& f) {
                                     f.recent.resize(1);
                                     f.recent[0].movement[0] = kNaN;
                                 },
                                 "field InputFrame.recent.movement is not finite"},
                                {"recent view_dir",
                                 [](auto& f) {
                                     f.recent.resize(1);
                                     f.recent[0].view_dir[2] = kInf;
                                 },
                                 "field InputFrame.recent.view_dir is not finite"},
                            },
                            kDatagramCap);
}

TEST(RecordRules, InputFrameDatagramCap) {
    // Three samples is the largest allowed count, so filling all the integers afterwards gives the
    // largest frame there can be.
    InputFrame f;
    f.recent.resize(3);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_input_frame_datagram(f, out));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x1a, 0x00, 0x01, 0x00}));
    // Even a frame at its largest fits: 4 + 4 * 10 + 24 + 5 + 1 + 3 * 49 bytes.
    f.session_id = f.entity = f.seq = f.tick = UINT64_MAX;
    f.buttons = UINT32_MAX;
    for (auto& s : f.recent) {
        s.seq = s.tick = UINT64_MAX;
        s.buttons = UINT32_MAX;
    }
    ASSERT_TRUE(encode_input_frame_datagram(f, out));
    // Each sample takes 10 + 10 bytes for its integers, 24 for six floats and 5 for the buttons,
    // which makes 49. The whole frame comes to 221 bytes.
    EXPECT_EQ(out.size(), 4u + 40 + 24 + 5 + 1 + 3 * 49);
    // One byte below the exact size must be refused, so the cap is inclusive. The record name
    // passed in appears in the message.
    auto refused = encode_record(f, out.size() - 1, kDatagramName);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("encoded datagram is {} bytes; limit is {}", out.size(), out.size() - 1));
}

TEST(RecordRules, ActionRequestAndStatus) {
    // The tiny direction is valid although 1e-30 squared is zero as a float, so the rule cannot
    // rest on a length computed in floats. Negative zero, on the other hand, counts as zero.
    check_rules<ActionRequest>(
        ActionRequest{},
        {
            {"tiny direction", [](auto& a) { a.aim_dir = {1e-30f, 0.0f, 0.0f}; }, ""},
            {"zero direction either sign", [](auto& a) { a.aim_dir = {0.0f, -0.0f, 0.0f}; },
             "field ActionRequest.aim_dir is out of range: direction must be non-zero"},
            {"origin NaN", [](auto& a) { a.aim_origin_m[1] = std::nan(""); },
             "field ActionRequest.aim_origin_m is not finite"},
            {"direction infinite", [](auto& a) { a.aim_dir[0] = kInf; }, "field ActionRequest.aim_dir is not finite"},
            {"origin checked first",
             [](auto& a) {
                 // Infinite origin and zero direction together: the origin is reported.
                 a.aim_origin_m[0] = kInf;
                 a.aim_dir = {};
             },
             "field ActionRequest.aim_origin_m is not finite"},
            {"radius 65536", [](auto& a) { a.brush.radius = 65536; }, ""},
        });
    check_rules<ActionStatus>(
        ActionStatus{},
        {
            {"reason of 1024", [](auto& s) { s.outcome.value = ActionOutcome::Rejected{std::string(1024, 'x')}; }, ""},
            {"reason of 1025", [](auto& s) { s.outcome.value = ActionOutcome::Rejected{std::string(1025, 'x')}; },
             "ActionStatus.reason count is 1025; limit is 1024"},
        });
    // Whether a client may try again is read from the reason text, so these strings are part of
    // the behaviour and not just wording.
    ActionOutcome retry{ActionOutcome::Rejected{"throttled: try later"}};
    ActionOutcome overloaded{ActionOutcome::Rejected{"overloaded"}};
    ActionOutcome final_no{ActionOutcome::Rejected{"not allowed"}};
    EXPECT_TRUE(retry.is_retryable_rejection());
    EXPECT_TRUE(overloaded.is_retryable_rejection());
    EXPECT_FALSE(final_no.is_retryable_rejection());
}

TEST(RecordRules, MotionSnapshot) {
    MotionSnapshot base;
    // A single unit in one component is enough. The rule only refuses zero magnitude and does not
    // ask for a normalised quaternion.
    base.pose.rotation = {0, 0, 0, 1};
    check_rules<MotionSnapshot>(
        base,
        {
            {"one unit of w", [](auto&) {}, ""},
            {"zero rotation", [](auto& s) { s.pose.rotation = {0, 0, 0, 0}; },
             "field MotionSnapshot.pose.rotation is out of range: quaternion has zero magnitude"},
            {"translation", [](auto& s) { s.pose.translation[2] = -std::numeric_limits<double>::infinity(); },
             "field MotionSnapshot.pose.translation is not finite"},
            {"linear", [](auto& s) { s.linear_velocity[0] = kNaN; },
             "field MotionSnapshot.linear_velocity is not finite"},
            {"angular", [](auto& s) { s.angular_velocity[1] = kNaN; },
             "field MotionSnapshot.angular_velocity is not finite"},
            {"endurance", [](auto& s) { s.endurance = kInf; }, "field MotionSnapshot.endurance is not finite"},
        },
        kDatagramCap);
}

TEST(RecordRules, ProgressionAdminProbe) {
    ProgressionRequest req;
    // An id of zero is refused, so the base needs one before a case can test another rule.
    req.request_id = 1;
    check_rules<ProgressionRequest>(
        req,
        {
            {"inspect with zero catalogue", [](auto&) {}, ""},
            {"zero id", [](auto& p) { p.request_id = 0; },
             "record is internally inconsistent: progression request ID must be nonzero"},
            {"zero batch", [](auto& p) { p.action.value = ProgressionAction::Craft{3, 0}; },
             "record is internally inconsistent: craft recipe and batch must be nonzero"},
            {"zero recipe", [](auto& p) { p.action.value = ProgressionAction::Craft{0, 2}; },
             "record is internally inconsistent: craft recipe and batch must be nonzero"},
        });
    ProgressionResponse resp;
    resp.request_id = 1;
    // Both id and catalogue version must be nonzero in a response, whereas a request that only
    // inspects may leave the catalogue at zero.
    resp.catalog_version = 1;
    const std::string inventory = "record is internally inconsistent: inventory entries must have positive counts "
                                  "and sorted unique IDs";
    // Makes ids 1 to n with a count of one each: sorted, unique and positive, so that only the
    // number of stacks can be at fault.
    auto stacks = [](std::size_t n) {
        std::vector<InventoryStack> v;
        for (std::size_t i = 1; i <= n; ++i)
            v.push_back({static_cast<std::uint16_t>(i), 1});
        return v;
    };
    check_rules<ProgressionResponse>(
        resp,
        {
            {"empty", [](auto&) {}, ""},
            {"256 stacks", [&](auto& p) { p.inventory = stacks(256); }, ""},
            {"257 stacks", [&](auto& p) { p.inventory = stacks(257); },
             "field ProgressionResponse.inventory is out of range: more than 256 stacks"},
            {"zero catalogue", [](auto& p) { p.catalog_version = 0; },
             "record is internally inconsistent: progression response identity must be nonzero"},
            {"repeated id", [](auto& p) { p.inventory = {{2, 1}, {2, 1}}; }, inventory},
            {"descending", [](auto& p) { p.inventory = {{3, 1}, {1, 1}}; }, inventory},
            {"zero count", [](auto& p) { p.inventory = {{3, 0}}; }, inventory},
            {"zero item", [](auto& p) { p.inventory = {{0, 4}}; }, inventory},
        });
    // The message limit includes 512 itself.
    check_rules<AdminStatus>(AdminStatus{},
                             {
                                 {"512 bytes", [](auto& s) { s.message.assign(512, 'm'); }, ""},
                                 {"513 bytes", [](auto& s) { s.message.assign(513, 'm'); },
                                  "encoded AdminStatus.message is 513 bytes; limit is 512"},
                             });
}

TEST(RecordRules, TopologyTransaction) {
    TopologyTransaction base;
    // A transaction without operations is refused, so the base carries one default run. Cases that
    // change other lists rely on it.
    base.ops.push_back(TopologyOp{TopologyOp::CellRun{}});
    // Sets only start.x and the length. The run extends along x, and these two decide whether it
    // is valid.
    auto run = [](std::int64_t x, std::uint32_t len) {
        TopologyOp::CellRun r;
        r.start.x = x;
        r.len = len;
        return TopologyOp{r};
    };
    const quarn_core::VolumeId v{1};
    // The blob helpers take a length, because the rule looks at the size alone: 1 to 28,672 bytes,
    // the same for patches and splits.
    auto patch = [v](std::size_t n) { return TopologyOp{TopologyOp::SourcePatch{v, Bytes(n, 1)}}; };
    auto split = [v](std::size_t n) { return TopologyOp{TopologyOp::SplitBaseline{v, v, 1, Bytes(n, 1)}}; };
    // The argument is the transfer id. Several splits may share one, also with a single patch, but
    // two patches on the same id are refused.
    auto bulk_patch = [v](std::uint64_t t) { return TopologyOp{TopologyOp::BulkSourcePatch{v, t}}; };
    auto bulk_split = [v](std::uint64_t t) { return TopologyOp{TopologyOp::BulkSplitBaseline{v, v, 1, t}}; };
    const std::string len_error = "field TopologyOp.CellRun.len is out of range: run length must be 1..=MAX_CELL_RUN_LEN";
    const std::string start_error = "field TopologyOp.CellRun.start is out of range: last +X cell must fit i64";
    const std::string blob_error =
        "field TopologyOp split baseline blob is out of range: blob length must be 1..=MAX_SPLIT_BASELINE_BLOB";
    // A run's last cell is start + len - 1. From the largest x a length of 1 still fits, while 2
    // goes past the end of the 64-bit range.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    check_rules<TopologyTransaction>(
        base,
        {
            {"longest run", [&](auto& t) { t.ops = {run(0, 1'048'576)}; }, ""},
            {"run too long", [&](auto& t) { t.ops = {run(0, 1'048'577)}; }, len_error},
            {"empty run", [&](auto& t) { t.ops = {run(0, 0)}; }, len_error},
            {"run at the edge", [&](auto& t) { t.ops = {run(max, 1)}; }, ""},
            {"run past the edge", [&](auto& t) { t.ops = {run(max, 2)}; }, start_error},
            {"start before length", [&](auto& t) { t.ops = {run(max, 2'000'000)}; }, start_error},
            {"no ops", [](auto& t) { t.ops.clear(); },
             "record is internally inconsistent: transaction has no operations"},
            {"4096 entries",
             [](auto& t) {
                 // Each list has its own limit, so two full lists together are fine. The hashes
                 // alone need at least 33 bytes each, over 135,000 in all, which is why this table
                 // uses a raised cap.
                 t.dependencies.assign(4096, 1);
                 t.result_hashes.resize(4096);
             },
             ""},
            {"4097 dependencies", [](auto& t) { t.dependencies.assign(4097, 1); },
             "TopologyTransaction.dependencies count is 4097; limit is 4096"},
            {"first long list wins",
             [](auto& t) {
                 // Three faults at once: the overlong after list is reported ahead of the overlong
                 // hash list and the missing operations.
                 t.after.resize(4097);
                 t.result_hashes.resize(4097);
                 t.ops.clear();
             },
             "TopologyTransaction.after count is 4097; limit is 4096"},
            {"4097 before", [](auto& t) { t.before.resize(4097); },
             "TopologyTransaction.before count is 4097; limit is 4096"},
            {"4097 ops", [&](auto& t) { t.ops.assign(4097, run(0, 1)); },
             "TopologyTransaction.ops count is 4097; limit is 4096"},
            {"4097 hashes", [](auto& t) { t.result_hashes.resize(4097); },
             "TopologyTransaction.result_hashes count is 4097; limit is 4096"},
            {"blobs at the bounds", [&](auto& t) { t.ops = {patch(1), split(28'672)}; }, ""},
            {"empty patch", [&](auto& t) { t.ops = {patch(0)}; }, blob_error},
            {"split too big", [&](auto& t) { t.ops = {split(28'673)}; }, blob_error},
            {"one split group", [&](auto& t) { t.ops = {bulk_patch(9), bulk_split(9), bulk_split(9), bulk_split(9)}; },
             ""},
            {"splits alone share", [&](auto& t) { t.ops = {bulk_split(4), bulk_split(4)}; }, ""},
            {"two patches, two transfers", [&](auto& t) { t.ops = {bulk_patch(1), bulk_patch(2)}; }, ""},
            {"two patches, one transfer", [&](auto& t) { t.ops = {bulk_patch(5), bulk_split(5), bulk_patch(5)}; },
             "record is internally inconsistent: bulk transfer id is reused outside one geometry split group"},
        },
        kControlRecordCap * 8);
}

TEST(RecordRules, CatalogueChunkAndAck) {
    CatalogueChunk base;
    // A chunk with an empty payload is invalid, so one byte is the least the base can carry.
    base.payload = {1};
    check_rules<CatalogueChunk>(
        base,
        {
            {"full single chunk", [](auto&) {}, ""},
            {"full with resume basis", [](auto& c) { c.resume_basis = 0; },
             "record is internally inconsistent: only a delta catalogue can build on a partly received one"},
            {"delta without hash",
             [](auto& c) {
                 c.delta = true;
                 // The basis is also out of range here, which shows that the missing hash is
                 // reported first.
                 c.resume_basis = 99999;
             },
             "record is internally inconsistent: a delta catalogue must declare its expected world hash"},
            {"delta basis 8192",
             [](auto& c) {
                 c.delta = true;
                 // Presence is what the rule asks for, so an engaged optional is enough.
                 c.expected_world_hash.emplace();
                 // The basis may be 8192, the chunk limit itself. An index may not, since it has
                 // to stay below the count.
                 c.resume_basis = 8192;
             },
             ""},
            {"delta basis 8193",
             [](auto& c) {
                 c.delta = true;
                 c.expected_world_hash.emplace();
                 c.resume_basis = 8193;
             },
             "record is internally inconsistent: invalid catalogue resume basis"},
            {"last of 8192",
             [](auto& c) {
                 // The largest count with its last index: 8191 is the highest index that can
                 // exist.
                 c.count = 8192;
                 c.index = 8191;
             },
             ""},
            {"index equal count", [](auto& c) { c.index = 1; }, "record is internally inconsistent: invalid catalogue chunk"},
            {"count 0", [](auto& c) { c.count = 0; }, "record is internally inconsistent: invalid catalogue chunk"},
            {"count 8193",
             [](auto& c) { c.count = 8193; }, "record is internally inconsistent: invalid catalogue chunk"},
            {"empty payload", [](auto& c) { c.payload.clear(); },
             "record is internally inconsistent: invalid catalogue chunk"},
            {"payload 32768", [](auto& c) { c.payload.assign(32768, 2); }, ""},
            {"payload 32769", [](auto& c) { c.payload.assign(32769, 2); },
             "record is internally inconsistent: invalid catalogue chunk"},
        });
    // An ack carries no count to compare with, so its chunk is checked against the fixed limit
    // alone.
    check_rules<CatalogueAck>(CatalogueAck{},
                              {
                                  {"8191", [](auto& a) { a.chunk = 8191; }, ""},
                                  {"8192", [](auto& a) { a.chunk = 8192; },
                                   "record is internally inconsistent: invalid catalogue ack"},
                              });
}

// Body bytes that must fail with the given decode error.
struct BodyCase {
    const char* name;
    // Held as a closure so that bodies of different record types fit into one table.
    std::function<std::expected<ControlRecord, FrameError>()> decode;
    DecodeError error;
};

template <typename T>
std::function<std::expected<ControlRecord, FrameError>()> body_of(Bytes body) {
    // The body is captured by value because the closure runs later, after the argument is gone.
    // The type only supplies the tag; decoding goes through the variant entry point.
    return [body] { return decode_control_record(frame_of(T::kTag, body)); };
}

TEST(RecordDecode, FieldRuleRefusals) {
    // ActionRequest prefix: ids, kind Use, tool 0, origin, direction (0,0,1), then target and brush.
    Bytes action_prefix = {0x00, 0x00, 0x00, 0x00};
    action_prefix.resize(action_prefix.size() + 24 + 8, 0);
    // These four bytes are 1.0f in little-endian order, the third axis of the direction. Without
    // it the direction would be zero and break a rule of its own.
    action_prefix.insert(action_prefix.end(), {0x00, 0x00, 0x80, 0x3f});
    // The tail holds the target, then three centre coordinates and the radius, so five bytes are
    // the shortest complete one.
    auto action = [&](Bytes tail) {
        Bytes b = action_prefix;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    auto with_kind = [&](std::uint8_t kind) {
        Bytes b = action({0x00, 0x00, 0x00, 0x00, 0x00});
        // The kind follows the two one-byte ids.
        b[2] = kind;
        return b;
    };
    // TopologyTransaction: id, tick, seq, aux, empty lists, one op, no hashes.
    auto tx = [](Bytes id, Bytes op) {
        Bytes b = id;
        // Six zeros are tick, seq, aux and the three empty lists before the operations. The 1 is
        // the operation count.
        b.insert(b.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
        b.insert(b.end(), op.begin(), op.end());
        b.push_back(0x00);
        return b;
    };
    const Bytes brush_head = {0x00, 0x01, 0x00, 0x00, 0x00};  // Brush, volume 1, centre 0
    // The radius is passed as encoded bytes, so a case can hold values the encoder would refuse.
    auto brush = [&](Bytes radius) {
        Bytes op = brush_head;
        op.insert(op.end(), radius.begin(), radius.end());
        op.push_back(0x00);  // material
        return op;
    };

    // Signed values are zigzag coded first: radius 65537 becomes 131074, written 82 80 08, and -1
    // becomes 1. A material of FF FF 04 is 81919, which does not fit in 16 bits and so counts as a
    // bad varint, not as an invalid value.
    const std::vector<BodyCase> cases = {
        {"brush radius 65537", body_of<ActionRequest>(action({0x00, 0x00, 0x00, 0x00, 0x82, 0x80, 0x08})),
         DecodeError::InvalidValue},
        {"brush radius -1", body_of<ActionRequest>(action({0x00, 0x00, 0x00, 0x00, 0x01})), DecodeError::InvalidValue},
        {"target index 2", body_of<ActionRequest>(action({0x02, 0x00, 0x00, 0x00, 0x00})), DecodeError::InvalidValue},
        {"body target id 0", body_of<ActionRequest>(action({0x01, 0x00, 0x00, 0x00, 0x00, 0x00})),
         DecodeError::InvalidValue},
        {"action kind 4", body_of<ActionRequest>(with_kind(4)), DecodeError::InvalidValue},
        {"outcome 3", body_of<ActionStatus>({0x00, 0x03}), DecodeError::InvalidValue},
        {"committed id 0", body_of<ActionStatus>({0x00, 0x02, 0x00}), DecodeError::InvalidValue},
        {"reason cut short", body_of<ActionStatus>({0x00, 0x01, 0x05, 'a', 'b', 'c', 'd'}), DecodeError::EndOfInput},
        {"transaction id 0", body_of<TopologyTransaction>(tx({0x00}, brush({0x00}))), DecodeError::InvalidValue},
        {"op index 7", body_of<TopologyTransaction>(tx({0x01}, {0x07})), DecodeError::InvalidValue},
        {"op radius 65537", body_of<TopologyTransaction>(tx({0x01}, brush({0x82, 0x80, 0x08}))),
         DecodeError::InvalidValue},
        {"op radius -1", body_of<TopologyTransaction>(tx({0x01}, brush({0x01}))), DecodeError::InvalidValue},
        {"op volume 0", body_of<TopologyTransaction>(tx({0x01}, {0x06, 0x00, 0x00})), DecodeError::InvalidValue},
        {"material past u16", body_of<TopologyTransaction>(tx({0x01}, {0x01, 0x01, 0, 0, 0, 0x01, 0xff, 0xff, 0x04})),
         DecodeError::BadVarint},
        {"rejection 8", body_of<ProgressionResponse>({0x01, 0x01, 0x00, 0x02, 0x08, 0x00}), DecodeError::InvalidValue},
        {"progression outcome 3", body_of<ProgressionResponse>({0x01, 0x01, 0x00, 0x03, 0x00}),
         DecodeError::InvalidValue},
        {"admin command 6", body_of<AdminRequest>({0x00, 0x06}), DecodeError::InvalidValue},
        {"weather kind 6", body_of<AdminRequest>({0x00, 0x04, 0x01, 0x06, 0x00}), DecodeError::InvalidValue},
        {"intensity 3", body_of<AdminRequest>({0x00, 0x04, 0x00, 0x01, 0x03}), DecodeError::InvalidValue},
        {"weather option 2", body_of<AdminRequest>({0x00, 0x04, 0x02}), DecodeError::BadOption},
        {"dam gate 2", body_of<AdminRequest>({0x00, 0x02, 0x02}), DecodeError::BadBool},
        {"probe reply 2", body_of<ControlProbe>({0x00, 0x02}), DecodeError::BadBool},
        {"repair target 2", body_of<RepairRequest>({0x02, 0x01}), DecodeError::InvalidValue},
        {"repair volume 0", body_of<RepairRequest>({0x01, 0x00}), DecodeError::InvalidValue},
    };
    for (const auto& c : cases) {
        auto r = c.decode();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), FrameError::body(c.error)) << c.name << ": " << r.error().message();
    }

    // Bytes that do decode.
    EXPECT_TRUE(decode_control_record(frame_of(WireTag::AdminRequest, {0x00, 0x05, 200})));
    // Radius 65536 is 131072 after zigzag, or 80 80 08, and is the largest that decodes.
    EXPECT_TRUE(decode_control_record(frame_of(WireTag::ActionRequest, action({0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x08}))));
    EXPECT_TRUE(decode_control_record(frame_of(WireTag::DurableThrough, {0x00})));

    // A zero entity in an input frame or a snapshot.
    InputFrame f;
    Bytes input = unchecked_frame(f);
    // Patching one byte works because the ids before the entity are zero and take one byte each.
    // Nonzero defaults would move the offset.
    input[5] = 0x00;  // session 0 at [4], entity at [5]
    EXPECT_EQ(decode_record<InputFrame>(input, kDatagramCap).error(), FrameError::body(DecodeError::InvalidValue));
    MotionSnapshot s;
    // A full-scale w keeps the rotation valid, which leaves the entity as the only fault.
    s.pose.rotation = {0, 0, 0, 32767};
    Bytes snap = unchecked_frame(s);
    snap[7] = 0x00;  // three zero u64 then the entity
    EXPECT_EQ(decode_record<MotionSnapshot>(snap, kDatagramCap).error(), FrameError::body(DecodeError::InvalidValue));
}

// Long lists are read element by element without end checks while the body's end is far; a
// broken element must fail with the same error wherever it lies, and every kind must read back.
TEST(RecordDecode, LongListsFailAndRoundTripAlikeAnywhere) {
    // Volume 1, coordinates 2, 1 and 3 after zigzag, revision 5. Each value takes one byte, which
    // keeps the list length easy to follow.
    const Bytes good_brick = {0x01, 0x04, 0x02, 0x06, 0x05};
    const Bytes good_op = {0x01, 0x01, 0x02, 0x00, 0x00, 0x03, 0x2a};  // CellRun
    // Long enough for elements at the front and in the middle to lie far from the body's end, and
    // below 128 so that the count is a single byte.
    constexpr std::size_t kCount = 60;
    struct Case {
        const char* name;
        // Chooses the list that gets the broken element: the operations, or the before list if
        // false.
        bool in_ops;
        Bytes element;
        DecodeError error;
    };
    // In the x case the tenth varint byte is 02, which would be bit 64. The short patch claims FF
    // 7F, or 16,383 bytes, more than the whole body holds, so it runs out of input even as the
    // first element.
    const std::vector<Case> cases = {
        {"brick volume 0", false, {0x00, 0x00, 0x00, 0x00, 0x00}, DecodeError::InvalidValue},
        {"brick x past u64", false, {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0, 0, 0},
         DecodeError::BadVarint},
        {"op index 7", true, {0x07}, DecodeError::InvalidValue},
        {"op radius 65537", true, {0x00, 0x01, 0x00, 0x00, 0x00, 0x82, 0x80, 0x08, 0x00}, DecodeError::InvalidValue},
        {"material past u16", true, {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0x04}, DecodeError::BadVarint},
        {"split entity 0", true, {0x02, 0x01, 0x01, 0x00}, DecodeError::InvalidValue},
        {"patch cut short", true, {0x04, 0x01, 0xff, 0x7f}, DecodeError::EndOfInput},
    };
    // Builds a count followed by kCount elements, with the bad one at position `at`. A null
    // pointer gives a list with no fault.
    auto list = [&](const Bytes& good, const Bytes* bad, std::size_t at) {
        Bytes b = {static_cast<std::uint8_t>(kCount)};
        for (std::size_t i = 0; i < kCount; ++i) {
            const Bytes& e = bad != nullptr && i == at ? *bad : good;
            b.insert(b.end(), e.begin(), e.end());
        }
        return b;
    };
    for (const Case& c : cases) {
        // First, middle and last element: indexes 0, 30 and 59.
        for (std::size_t at : {std::size_t{0}, kCount / 2, kCount - 1}) {
            Bytes body = {0x01, 0x00, 0x00, 0x00, 0x00};  // id, tick, seq, aux, no dependencies
            // Just one of the two lists gets the bad element, so the expected error can come from
            // no other place.
            Bytes before = list(good_brick, c.in_ops ? nullptr : &c.element, at);
            Bytes ops = list(good_op, c.in_ops ? &c.element : nullptr, at);
            body.insert(body.end(), before.begin(), before.end());
            body.push_back(0x00);  // after
            body.insert(body.end(), ops.begin(), ops.end());
            body.push_back(0x00);  // result hashes
            auto r = decode_record<TopologyTransaction>(frame_of(WireTag::TopologyTransaction, body), kControlRecordCap);
            ASSERT_FALSE(r) << c.name << " at " << at;
            EXPECT_EQ(r.error(), FrameError::body(c.error)) << c.name << " at " << at << ": " << r.error().message();
        }
    }

    // With a bound of 300 the lists hold up to 299 entries, and the operations mix all kinds,
    // including blobs of varying length.
    samples::Gen g(0x10c5);
    for (int i = 0; i < 40; ++i)
        expect_round_trip(samples::topology_transaction(g, 300), kControlRecordCap);
}

TEST(RecordEncode, FieldRulesRefuseToWrite) {
    ActionRequest a;
    a.brush.radius = 65537;
    // This rule fails inside the body writer, so the error is a body error and carries no message
    // naming the field.
    EXPECT_EQ(encode_control_record(a).error(), FrameError::body(DecodeError::EncodeFieldRule));
    TopologyTransaction t;
    t.id = 0;
    // The operation keeps the list from being empty, which would be a fault of a different sort.
    t.ops.push_back(TopologyOp{TopologyOp::SplitChild{}});
    EXPECT_EQ(encode_control_record(t).error(), FrameError::body(DecodeError::EncodeFieldRule));
}

// The counted size of a transaction against the writer's own size pass of the same value: each
// op kind, varints at their width edges, and every field rule the encoder refuses.
TEST(RecordEncode, TransactionSizeIsCountedAsWritten) {
    // The table uses values next to varint width changes: -64 and 63 are the last to fit in one
    // byte after zigzag, 127 and 128 lie on either side of the same edge, and 16384 is the first
    // to need three.
    const quarn_core::VolumeId v{1};
    const quarn_core::VolumeId zero{0};
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::function<void(TopologyTransaction&)> change;
    };
    const std::vector<Case> cases = {
        {"brush", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::Brush{v, {-64, 63, 8191}, 65536, 65535}}}; }},
        {"run", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::CellRun{v, {min, max, -1}, 1'048'576, 128}}}; }},
        {"split child", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::SplitChild{v, {127}, 128}}}; }},
        {"split baseline", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::SplitBaseline{v, v, 1, Bytes(128, 2)}}}; }},
        {"patch", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::SourcePatch{{~0ull}, Bytes(16384, 2)}}}; }},
        {"bulk split", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::BulkSplitBaseline{v, v, 1, 0}}}; }},
        {"bulk patch", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::BulkSourcePatch{v, ~0ull}}}; }},
        {"every list",
         [&](auto& t) {
             // Mixes widths within one record: ten bytes for the id and the tick, one for seq and
             // five for aux. The lists of 128 or more entries also need a two-byte count, while
             // the list of three needs one.
             t.id = ~0ull;
             t.tick = 1ull << 63;
             t.seq = 127;
             t.aux = ~0u;
             t.dependencies.assign(200, 16384);
             t.before.assign(128, BrickRevision{v, {min, -65, 64}, quarn_voxel::Revision{1ull << 62}});
             t.after.assign(3, BrickRevision{{300}, {0, 0, 0}, quarn_voxel::Revision{0}});
             t.ops.assign(130, TopologyOp{TopologyOp::CellRun{}});
             t.result_hashes.assign(129, VolumeHash{{1ull << 35}, {}});
         }},
        {"transaction id 0", [](auto& t) { t.id = 0; }},
        {"dependency 0", [](auto& t) { t.dependencies = {3, 0}; }},
        {"before volume 0", [&](auto& t) { t.before = {BrickRevision{zero, {}, {}}}; }},
        {"after volume 0", [&](auto& t) { t.after = {BrickRevision{v, {}, {}}, BrickRevision{zero, {}, {}}}; }},
        {"hash volume 0", [&](auto& t) { t.result_hashes = {VolumeHash{zero, {}}}; }},
        {"brush radius -1", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::Brush{v, {}, -1, 1}}}; }},
        {"brush radius 65537", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::Brush{v, {}, 65537, 1}}}; }},
        {"brush volume 0", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::Brush{zero, {}, 1, 1}}}; }},
        {"run volume 0", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::CellRun{zero, {}, 1, 1}}}; }},
        {"split child entity 0", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::SplitChild{v, v, 0}}}; }},
        {"split baseline source 0",
         [&](auto& t) { t.ops = {TopologyOp{TopologyOp::SplitBaseline{zero, v, 1, Bytes(1, 2)}}}; }},
        {"patch volume 0", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::SourcePatch{zero, Bytes(1, 2)}}}; }},
        {"bulk split volume 0", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::BulkSplitBaseline{v, zero, 1, 4}}}; }},
        {"bulk patch volume 0", [&](auto& t) { t.ops = {TopologyOp{TopologyOp::BulkSourcePatch{zero, 4}}}; }},
    };
    for (const Case& c : cases) {
        TopologyTransaction t;
        // Cases that change only ids or the other lists keep this operation; those about
        // operations replace it.
        t.ops.push_back(TopologyOp{TopologyOp::SplitChild{}});
        c.change(t);
        // The size pass runs the real encoder without storing bytes, so it serves as the reference
        // that body_size has to match.
        BodyWriter pass = BodyWriter::size_pass();
        t.encode_body(pass);
        const auto counted = t.body_size();
        // Where the encoder refuses, body_size must refuse with the same error and not return a
        // size for something that cannot be written.
        if (pass.error()) {
            EXPECT_EQ(counted, std::unexpected(*pass.error())) << c.name;
        } else {
            EXPECT_EQ(counted, pass.size()) << c.name;
        }
    }
}

Handshake valid_handshake() {
    Handshake h;
    // Sets only what the tests need. The version, world and rates appear in the expected mismatch
    // messages, so changing them here means changing those texts.
    h.protocol_version = 4;
    h.world_id = 1;
    h.tick_hz = {60, 20};
    h.cell_size_codes = {0};
    // 3600 is the shortest day allowed, which lets the cases step just past the bound in either
    // field.
    h.day_clock = {3600, 0};
    return h;
}

TEST(HandshakeRules, Validate) {
    check_rules<Handshake>(
        valid_handshake(),
        {
            {"ceilings", [](auto& h) { h.limits = HandshakeLimits::ceilings(); }, ""},
            {"control one higher", [](auto& h) { h.limits.max_control_record = 65537; },
             "field Handshake.limits is out of range: limits must be non-zero and within protocol ceilings"},
            {"bulk one higher", [](auto& h) { h.limits.max_bulk_part = 1048577; },
             "field Handshake.limits is out of range: limits must be non-zero and within protocol ceilings"},
            {"transfer one higher", [](auto& h) { h.limits.max_transfer_bytes = 67108865; },
             "field Handshake.limits is out of range: limits must be non-zero and within protocol ceilings"},
            {"datagram one higher", [](auto& h) { h.limits.max_datagram = 1101; },
             "field Handshake.limits is out of range: limits must be non-zero and within protocol ceilings"},
            {"zero limit and zero rate",
             [](auto& h) {
                 // Both faults are present and the limits must be reported before the rates.
                 h.limits.max_datagram = 0;
                 h.tick_hz[0] = 0;
             },
             "field Handshake.limits is out of range: limits must be non-zero and within protocol ceilings"},
            {"short day", [](auto& h) { h.day_clock = {3599, 0}; },
             "field Handshake.day_clock is out of range: day length or start offset out of range"},
            {"offset at day length", [](auto& h) { h.day_clock = {3600, 3600}; },
             "field Handshake.day_clock is out of range: day length or start offset out of range"},
            {"eight codes", [](auto& h) { h.cell_size_codes.assign(8, 0); }, ""},
            {"no codes", [](auto& h) { h.cell_size_codes.clear(); }, ""},
            {"nine codes", [](auto& h) { h.cell_size_codes.assign(9, 0); },
             "Handshake.cell_size_codes count is 9; limit is 8"},
            {"zero second rate", [](auto& h) { h.tick_hz[1] = 0; },
             "field Handshake.tick_hz is out of range: rates must be non-zero"},
        });
}

TEST(HandshakeRules, Compatibility) {
    struct Case {
        const char* name;
        // Both sides are passed so that a case can alter either one; they start out equal.
        std::function<void(Handshake& client, Handshake& server)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"same", [](auto&, auto&) {}, ""},
        {"only session and clock differ",
         [](auto& c, auto& s) {
             // Session id and clock may differ between the sides, so they take no part in the
             // comparison.
             c.session_id = 5;
             s.day_clock = {7200, 100};
         },
         ""},
        {"invalid client", [](auto& c, auto&) { c.tick_hz[1] = 0; },
         "handshake record failed validation: field Handshake.tick_hz is out of range: rates must be non-zero"},
        {"invalid server before protocol",
         [](auto&, auto& s) {
             // The server record is invalid and also has another version. Validation of both
             // records comes first, so the version mismatch is not reached.
             s.cell_size_codes.assign(9, 0);
             s.protocol_version = 9;
         },
         "handshake record failed validation: Handshake.cell_size_codes count is 9; limit is 8"},
        {"protocol", [](auto&, auto& s) { s.protocol_version = 5; },
         "protocol version mismatch: client 4, server 5"},
        {"manifest", [](auto&, auto& s) { s.content_manifest_hash[31] = 1; }, "content manifest hash mismatch"},
        {"world",
         [](auto&, auto& s) { s.world_id = (quarn_core::u128{0xabc} << 64) | 2; },
         "world id mismatch: client 00000000000000000000000000000001, server 0000000000000abc0000000000000002"},
        {"generator", [](auto& c, auto&) { c.generator_version = 3; },
         "generator version mismatch: client 3, server 0"},
        {"algorithms", [](auto&, auto& s) { s.algorithm_versions[2] = 1; }, "algorithm version mismatch"},
        {"second rate", [](auto&, auto& s) { s.tick_hz = {60, 30}; },
         "server tick rate mismatch: client 20, server 30"},
        {"first rate first", [](auto&, auto& s) { s.tick_hz = {30, 30}; },
         "server tick rate mismatch: client 60, server 30"},
        {"server serves more",
         [](auto& c, auto& s) {
             // Codes are compared as sets: each one the client names must be served. Repeats and
             // order make no difference, and the server may offer more.
             c.cell_size_codes = {0, 0};
             s.cell_size_codes = {1, 0};
         },
         ""},
        {"client asks a code the server lacks",
         [](auto& c, auto& s) {
             c.cell_size_codes = {0, 1};
             s.cell_size_codes = {0};
         },
         "client requested cell-size codes the server does not serve"},
        {"server datagram smaller",
         [](auto&, auto& s) { s.limits.max_datagram = 1000; },
         "client requested limits above the server ceiling"},
        {"server offers more",
         [](auto& c, auto&) {
             // A client may ask for less than the server allows. Only a request above the server's
             // limit is refused, as in the case before.
             c.limits.max_datagram = 900;
             c.limits.max_transfer_bytes = 1;
         },
         ""},
    };
    for (const auto& c : cases) {
        Handshake client = valid_handshake();
        Handshake server = valid_handshake();
        c.change(client, server);
        // Both arguments have the same type, so swapping them would compile, yet codes and limits
        // are judged in one direction only.
        auto r = Handshake::check_compatible(client, server);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

TEST(RecordDecode, TheRequestIdOfAnActionIsReadWhereTheRestDoesNotDecode) {
    // The id comes first in the body and stays readable when a later field breaks a rule. This
    // allows a refusal to be matched to its request.
    ActionRequest nan_aim;
    nan_aim.request_id = 300;
    nan_aim.aim_origin_m[1] = std::numeric_limits<double>::quiet_NaN();
    ActionRequest infinite_dir;
    infinite_dir.request_id = 7;
    infinite_dir.aim_dir[2] = -std::numeric_limits<float>::infinity();
    ActionRequest plain;
    // Needs 41 bits and so a six-byte varint, which shows that a long id is read whole.
    plain.request_id = 1ull << 40;
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<std::uint64_t> id;
        // Whether the full record decodes, which is separate from the id: the last case decodes
        // but has none, as it is not an action.
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"NaN origin", unchecked_frame(nan_aim), 300, false},
        {"infinite direction", unchecked_frame(infinite_dir), 7, false},
        {"a plain action", unchecked_frame(plain), 1ull << 40, true},
        // 300 as a varint is 0xac 0x02: cut after its first byte.
        {"cut inside the id", frame_of(WireTag::ActionRequest, {0xac}), std::nullopt, false},
        {"no body", frame_of(WireTag::ActionRequest, {}), std::nullopt, false},
        {"another kind", unchecked_frame(ActionStatus{300, {}}), std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Having no id is a normal result here, reported as an empty optional for a cut id, an
        // empty body or another kind of record.
        EXPECT_EQ(action_request_id(c.frame), c.id) << c.name;
        EXPECT_EQ(decode_control_record(c.frame).has_value(), c.decodes) << c.name;
    }
}

} // namespace
} // namespace quarn_protocol
