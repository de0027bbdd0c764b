/*
 * Pins the bytes, hashes and error texts of replay digests, attachment sets and bounded zstd
 * output. Small builders make a valid transaction, payload or set, and the table tests change a
 * fresh copy per case, so no case depends on the one before it. Most expected bytes are spelled
 * out by hand, so that an encoder change can't move both sides of a comparison at once. The bulk
 * builders are a pair: the transfer ids and volumes in bulk_set() answer the markers in
 * bulk_transaction(), and must be changed together.
 */
#include <quarn_protocol/attachments.hpp>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include <quarn_core/blake3.hpp>

#include "expected_bytes.hpp"

namespace {

using namespace quarn_protocol;
using quarn_core::VolumeId;
using AE = AttachmentError;

using quarn_protocol::testing::Bytes;

// Rebuilds the hashed stream independently of replay_hash(): a four-byte length of the domain
// text, the text, a four-byte body length, then the body. The 27 is the length of the text and has
// to change with it.
Digest32 replay_stream_hash(std::span<const std::uint8_t> body) {
    Bytes b;
    b.le(27, 4).text("quarn.transaction-replay.v1").le(body.size(), 4).raw(body);
    return quarn_core::blake3(b.v);
}

// Gives the bytes 0, 1, 2 up to 31, so a digest that is reversed, shifted or cut short in the
// encoding can't compare equal by chance.
std::array<std::uint8_t, 32> counting_digest() {
    std::array<std::uint8_t, 32> d{};
    for (int i = 0; i < 32; ++i)
        d[i] = static_cast<std::uint8_t>(i);
    return d;
}

// Fills every list and gives seq a value of its own, 9, so a seq that slipped into the digest
// would change it. The expected bytes in the first test spell out these same values, and the
// coordinates include negatives to exercise the signed encoding.
TopologyTransaction sample_transaction() {
    TopologyTransaction t;
    t.id = 5;
    t.tick = 300;
    t.seq = 9;
    t.aux = 3;
    t.dependencies = {7};
    t.before = {BrickRevision{VolumeId{2}, {1, -1, 0}, {4}}};
    t.after = {BrickRevision{VolumeId{2}, {1, -1, 0}, {5}}};
    t.ops = {TopologyOp{TopologyOp::CellRun{VolumeId{2}, {-3, 0, 2}, 3, 200}}};
    t.result_hashes = {VolumeHash{VolumeId{2}, counting_digest()}};
    return t;
}

TEST(ReplayDigest, HashesTheBodyWithoutSeqUnderItsDomain) {
    Bytes body;
    // Integers are varints: 300 is 0x2C in its low seven bits plus the continuation bit, giving
    // AC, then 2. The seq of 9 would sit between tick and aux and is left out.
    body.bytes({0x05, 0xAC, 0x02, 0x03});             // id 5, tick 300, aux 3
    body.bytes({0x01, 0x07});                         // dependencies [7]
    // Signed coordinates are zigzag coded, so 1 becomes 2, -1 becomes 1 and 0 stays 0. In the cell
    // run below, -3 becomes 5 in the same way.
    body.bytes({0x01, 0x02, 0x02, 0x01, 0x00, 0x04}); // before: volume 2, brick (1, -1, 0), revision 4
    body.bytes({0x01, 0x02, 0x02, 0x01, 0x00, 0x05}); // after: revision 5
    body.bytes({0x01, 0x01, 0x02, 0x05, 0x00, 0x04, 0x03, 0xC8, 0x01}); // CellRun v2 (-3,0,2) len 3 mat 200
    body.bytes({0x01, 0x02}).raw(counting_digest());  // result_hashes
    auto digest = replay_hash(sample_transaction());
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, replay_stream_hash(body.v));
}

// Changes one field at a time and compares with the unchanged digest. A field added to the
// transaction needs a row here, or its absence from the digest would go unnoticed.
TEST(ReplayDigest, CoversEveryFieldButSeq) {
    const auto base = *replay_hash(sample_transaction());
    struct Case {
        const char* name;
        // The change edits the transaction in place, and moves says whether the digest must then
        // differ from the base. Only the seq row expects it to stay the same.
        std::function<void(TopologyTransaction&)> change;
        bool moves;
    };
    const Case cases[] = {
        {"seq", [](auto& t) { t.seq = 10'000; }, false},
        {"aux", [](auto& t) { t.aux = 4; }, true},
        {"tick", [](auto& t) { t.tick = 301; }, true},
        {"id", [](auto& t) { t.id = 6; }, true},
        {"dependencies", [](auto& t) { t.dependencies.push_back(8); }, true},
        {"before", [](auto& t) { t.before[0].revision.value = 3; }, true},
        {"after", [](auto& t) { t.after.clear(); }, true},
        {"ops", [](auto& t) { std::get<TopologyOp::CellRun>(t.ops[0].value).material = 201; }, true},
        {"op added", [](auto& t) { t.ops.push_back(TopologyOp{TopologyOp::BulkSourcePatch{VolumeId{2}, 1}}); }, true},
        {"result_hashes", [](auto& t) { t.result_hashes[0].digest[31] ^= 1; }, true},
    };
    for (const auto& c : cases) {
        // Starting again from the sample keeps an earlier row's change from hiding that this one
        // has no effect.
        auto t = sample_transaction();
        c.change(t);
        auto digest = replay_hash(t);
        ASSERT_TRUE(digest) << c.name;
        EXPECT_EQ(*digest != base, c.moves) << c.name;
    }
}

// 4096 ten-byte dependencies and one SourcePatch blob: 40979 + blob bytes with the header.
TopologyTransaction sized_transaction(std::size_t blob) {
    TopologyTransaction t;
    t.id = 1;
    // With bit 63 set, a value needs ten varint bytes, since nine carry only 63 bits. That makes
    // 4096 x 10 = 40960 bytes of dependencies, and the remaining 19 bytes are the header, the
    // counts, the tag and the small fields.
    for (std::uint64_t i = 0; i < 4096; ++i)
        t.dependencies.push_back((std::uint64_t{1} << 63) + i);
    // The blob's own length takes three varint bytes from 16384 up to 2097151, so the fixed part
    // of the size holds only for blobs in that range. Both sizes used below are in it.
    t.ops = {TopologyOp{TopologyOp::SourcePatch{VolumeId{1}, std::vector<std::uint8_t>(blob, 0xEE)}}};
    return t;
}

TEST(ReplayDigest, RecordOfExactly65536BytesHasOneAndOneMoreDoesNot) {
    // 40979 + 24557 = 65536, exactly the record limit.
    auto fits = sized_transaction(24'557);
    ASSERT_EQ(*encoded_body_size(fits) + 4, 65'536u);
    auto digest = replay_hash(fits);
    ASSERT_TRUE(digest) << digest.error().message();
    // The full record body with its one-byte seq (offset 2) taken out.
    auto record = encode_record(fits, 65'536);
    ASSERT_TRUE(record);
    // Drops the four-byte record header, which the digest doesn't cover.
    std::vector<std::uint8_t> body(record->begin() + 4, record->end());
    // Id and tick take one byte each, so seq is at offset 2. It was never set and is therefore a
    // single zero; a wider id or tick would move it.
    ASSERT_EQ(body[2], 0x00);
    body.erase(body.begin() + 2);
    EXPECT_EQ(*digest, replay_stream_hash(body));

    // The limit counts the whole record, seq included, although seq isn't hashed: the error names
    // 65537 bytes, not the 65536 that the hashed body and header would come to.
    auto over = replay_hash(sized_transaction(24'558));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (FrameError{LimitError::encoded_bytes("control record", 65'537, 65'536)}));
    EXPECT_EQ(over.error().message(), "encoded control record is 65537 bytes; limit is 65536");
}

// Tells two failures apart: a broken transaction rule comes back as Invalid, while a value that
// the rules accept but the encoding can't hold comes back as a body error.
TEST(ReplayDigest, InvalidTransactionReturnsItsValidationError) {
    auto t = sample_transaction();
    t.ops.clear();
    auto digest = replay_hash(t);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(),
              (FrameError{FrameError::Invalid{RecordValidationError::inconsistent("transaction has no operations")}}));

    // Zero identifiers pass the rules but cannot be encoded.
    t = sample_transaction();
    t.after[0].volume = VolumeId{0};
    digest = replay_hash(t);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), FrameError::body(DecodeError::EncodeFieldRule));
}

// Checks the exact texts, including those of wrapped errors. Malformed can carry a decode error or
// a compression error, and the inner text must follow the outer one after a colon.
TEST(AttachmentError, Messages) {
    // Nested two levels deep below, so its text also shows that the "zstd: " prefix is added once.
    const quarn_core::ZstdError zstd{quarn_core::ZstdError::Corrupt{"Unsupported parameter"}};
    const std::pair<AttachmentError, std::string> cases[] = {
        {{AE::InvalidHeader{}}, "attachment-set schema or transaction id is invalid"},
        {{AE::CountMismatch{}}, "attachment count does not match transaction markers"},
        {{AE::Malformed{DecodeError::OutputBufferFull}}, "attachment encoding is malformed: The serialize buffer is full"},
        {{AE::Malformed{BoundedCompressError{BoundedCompressError::Zstd{zstd}}}},
         "attachment encoding is malformed: zstd: Unsupported parameter"},
        {{AE::Malformed{BoundedCompressError{BoundedCompressError::NoContext{}}}},
         "attachment encoding is malformed: zstd: cannot create a context"},
        {{AE::CompressedBudget{}}, "attachment compressed-byte budget exceeded"},
        {{AE::DecodedWorkBudget{}}, "attachment decoded-work budget exceeded"},
        {{AE::Correlation{}}, "attachment marker family, transfer id, or payload correlation differs"},
        {{AE::DuplicateOrUnreferenced{}}, "duplicate or unreferenced attachment"},
        {{AE::InvalidPayload{WorldWorkError{WorldWorkError::Kind::InvalidDenseCells, 0}}},
         "baseline payload is invalid: dense brick has an invalid cell count"},
    };
    for (const auto& [e, text] : cases)
        EXPECT_EQ(e.message(), text);
    // The commit message puts its own prefix in front of the plain text rather than replacing it.
    EXPECT_EQ(attachment_commit_message({AE::CountMismatch{}}),
              "typed transaction attachments: attachment count does not match transaction markers");
}

BaselineBrick uniform_brick(std::uint8_t material) {
    return BaselineBrick{{0, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{material}}};
}

// Volumes made here hold one brick and no bounds. In the expected bytes further down, owner 0 is
// written as a single zero byte, while owner 7 is a one followed by the 7.
BaselineVolume volume(std::uint64_t id, std::uint64_t owner) {
    return BaselineVolume{id, 0, VolumeOwner{owner}, std::nullopt, {uniform_brick(3)}};
}

// Schema 26 is the one the encoder accepts; the tests that need another schema or a late change
// set it on the finished value.
BaselineWorld world(std::uint64_t tick, std::vector<BaselineVolume> volumes) {
    return BaselineWorld{26, tick, std::move(volumes)};
}

// Transaction 9 at tick 300: transfer 5 splits volumes 10 (entity 100) and 11 (entity 101) off
// volume 1, whose patch also rides on 5; transfer 6 carries a lone patch of volume 2.
TopologyTransaction bulk_transaction() {
    TopologyTransaction t;
    t.id = 9;
    t.tick = 300;
    // Transfer 5 appears three times, which is allowed because two splits and the patch share
    // source volume 1. Despite the four operations there are only two distinct transfers, so a
    // matching set has two attachments.
    t.ops = {
        TopologyOp{TopologyOp::BulkSplitBaseline{VolumeId{1}, VolumeId{10}, 100, 5}},
        TopologyOp{TopologyOp::BulkSplitBaseline{VolumeId{1}, VolumeId{11}, 101, 5}},
        TopologyOp{TopologyOp::BulkSourcePatch{VolumeId{1}, 5}},
        TopologyOp{TopologyOp::BulkSourcePatch{VolumeId{2}, 6}},
    };
    return t;
}

// The payload for transfer 5 holds the source volume and both split children, with owners equal to
// the entities in the markers. Transfer 6 deliberately carries volumes 40 and 41 although its
// marker names volume 2, because a patch-only transfer isn't tied to the volumes it names.
AttachmentSet bulk_set() {
    return AttachmentSet{26, 9,
                         {Attachment{world(300, {volume(1, 0), volume(10, 100), volume(11, 101)}), 5},
                          Attachment{world(300, {volume(40, 7), volume(41, 0)}), 6}}};
}

TEST(AttachmentSet, EmptySetForTransactionWithoutBulkOps) {
    auto t = sample_transaction();
    // An id of 300 takes two bytes, AC 02, so the expected header also shows that the transaction
    // id is a varint. The last byte is the attachment count, zero.
    t.id = 300;
    auto out = encode_attachment_set(AttachmentSet{26, 300, {}}, t);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, (std::vector<std::uint8_t>{0x1A, 0xAC, 0x02, 0x00}));
}

// Walks the encoded set by hand: three header bytes, then for each attachment its transfer, a zero
// byte, a length and one zstd frame. The frames are decompressed instead of compared byte for
// byte, so the test doesn't depend on the exact output of the compressor.
TEST(AttachmentSet, EncodesOneFramePerPayloadInSetOrder) {
    auto set = bulk_set();
    std::swap(set.attachments[0], set.attachments[1]); // set order, not marker order
    auto out = encode_attachment_set(set, bulk_transaction());
    ASSERT_TRUE(out) << out.error().message();

    // Payload of transfer 6: schema 26, tick 300, two volumes, each: id, cell size 0, owner,
    // no bounds, one brick at (0,0,0) revision 1 not modified-air, uniform material 3.
    Bytes six;
    six.bytes({0x1A, 0xAC, 0x02, 0x02});
    six.bytes({40, 0x00, 0x01, 7, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x00, 3});
    six.bytes({41, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x00, 3});
    // After the swap, index 1 is transfer 5. Its expected bytes come from the payload's own
    // encode(), so the layout itself is checked only by the handwritten bytes of transfer 6.
    const std::vector<std::uint8_t> expected_raw[] = {six.v, set.attachments[1].payload.encode()};
    const std::uint64_t transfers[] = {6, 5};

    const auto& b = *out;
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[0], 0x1A);
    EXPECT_EQ(b[1], 9);
    EXPECT_EQ(b[2], 2);
    std::size_t pos = 3;
    for (int i = 0; i < 2; ++i) {
        ASSERT_LT(pos + 3, b.size());
        EXPECT_EQ(b[pos], transfers[i]);
        EXPECT_EQ(b[pos + 1], 0x00);
        std::size_t len = b[pos + 2];
        // The length is read as one byte, which is right only while the varint has no continuation
        // bit. A payload that compressed to 128 bytes or more would need a real varint read here.
        ASSERT_LT(len, 0x80u);
        pos += 3;
        ASSERT_LE(pos + len, b.size());
        EXPECT_EQ(ZSTD_findFrameCompressedSize(b.data() + pos, len), len) << "one whole frame";
        std::vector<std::uint8_t> raw(4096);
        const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), b.data() + pos, len);
        ASSERT_FALSE(ZSTD_isError(n));
        raw.resize(n);
        EXPECT_EQ(raw, expected_raw[i]) << i;
        pos += len;
    }
    // Ending exactly at the end rules out stray bytes after the last frame.
    EXPECT_EQ(pos, b.size());
}

// Breaks a valid set and transaction in one way per row and checks the refusal's text. Several
// rows share the correlation text, so the name printed on failure is what tells them apart.
TEST(AttachmentSet, RefusesWhatDoesNotMatchTheTransaction) {
    struct Case {
        const char* name;
        std::function<void(AttachmentSet&, TopologyTransaction&)> change;
        std::string expected; // the error's text
    };
    const Case cases[] = {
        {"schema 25", [](auto& s, auto&) { s.schema = 25; }, "attachment-set schema or transaction id is invalid"},
        {"other transaction", [](auto& s, auto&) { s.transaction = 8; }, "attachment-set schema or transaction id is invalid"},
        {"invalid transaction before the header",
         [](auto& s, auto& t) {
             // The wrong schema is set as well, so that the expected text shows the order: the
             // transaction is validated before the set's header. Transfer 6 would then serve
             // patches of volumes 2 and 3, which no split joins.
             s.schema = 25;
             t.ops.push_back(TopologyOp{TopologyOp::BulkSourcePatch{VolumeId{3}, 6}});
         },
         "attachment encoding is malformed: record is internally inconsistent: bulk transfer id is reused outside "
         "one geometry split group"},
        {"one fewer", [](auto& s, auto&) { s.attachments.pop_back(); }, "attachment count does not match transaction markers"},
        {"one more",
         [](auto& s, auto&) { s.attachments.push_back(s.attachments[1]); },
         "attachment count does not match transaction markers"},
        {"duplicate transfer", [](auto& s, auto&) { s.attachments[1].transfer = 5; },
         "duplicate or unreferenced attachment"},
        {"unreferenced transfer", [](auto& s, auto&) { s.attachments[1].transfer = 99; },
         "duplicate or unreferenced attachment"},
        {"split transfer 0",
         [](auto&, auto& t) { std::get<TopologyOp::BulkSplitBaseline>(t.ops[0].value).transfer = 0; },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"patch transfer 0",
         [](auto&, auto& t) { std::get<TopologyOp::BulkSourcePatch>(t.ops[3].value).transfer = 0; },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"tick differs", [](auto& s, auto&) { s.attachments[0].payload.tick = 301; }, "attachment marker family, transfer id, or payload correlation differs"},
        {"patch-only tick differs", [](auto& s, auto&) { s.attachments[1].payload.tick = 299; },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"volume no op names",
         [](auto& s, auto&) { s.attachments[0].payload.volumes[2].volume_id = 12; },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"volume missing", [](auto& s, auto&) { s.attachments[0].payload.volumes.pop_back(); },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"owner differs", [](auto& s, auto&) { s.attachments[0].payload.volumes[1].owner.entity = 101; },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"terrain owner for a split child",
         [](auto& s, auto&) { s.attachments[0].payload.volumes[2].owner = VolumeOwner::terrain(); },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"one volume split twice",
         [](auto& s, auto& t) {
             // Both splits now name volume 10. Removing volume 11 from the payload keeps it in
             // step with the names, so the refusal can't come from an extra volume.
             std::get<TopologyOp::BulkSplitBaseline>(t.ops[1].value).volume = VolumeId{10};
             s.attachments[0].payload.volumes.pop_back();
         },
         "attachment marker family, transfer id, or payload correlation differs"},
        {"dense brick of 32767 cells",
         [](auto& s, auto&) {
             // One cell short of the 32768 that a dense brick must hold.
             s.attachments[1].payload.volumes[0].bricks[0].payload.value =
                 BrickPayload::Dense{std::vector<quarn_voxel::MaterialId>(32'767, 1)};
         },
         "baseline payload is invalid: dense brick has an invalid cell count"},
        {"unsorted payload volumes",
         [](auto& s, auto&) { std::swap(s.attachments[1].payload.volumes[0], s.attachments[1].payload.volumes[1]); },
         "baseline payload is invalid: baseline volumes are not sorted / unique by id"},
        {"empty payload volume",
         [](auto& s, auto&) { s.attachments[1].payload.volumes[0].bricks.clear(); },
         "baseline payload is invalid: baseline volume 40 has no bricks"},
        {"payload schema 25", [](auto& s, auto&) { s.attachments[1].payload.schema = 25; },
         "baseline payload is invalid: baseline world schema 25 is not supported"},
    };
    for (const auto& c : cases) {
        // Both values are rebuilt per row, because a change may edit either or both.
        auto set = bulk_set();
        auto t = bulk_transaction();
        c.change(set, t);
        auto out = encode_attachment_set(set, t);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().message(), c.expected) << c.name;
    }
}

TEST(AttachmentPayload, PatchOnlyTransferAcceptsAnyVolumes) {
    const auto t = bulk_transaction();
    // An empty payload, the named volume and three unrelated volumes all pass for transfer 6. The
    // tick is still compared, so 301 against the transaction's 300 fails.
    EXPECT_TRUE(check_attachment_payload(t, 6, world(300, {})));
    EXPECT_TRUE(check_attachment_payload(t, 6, world(300, {volume(2, 0)})));
    EXPECT_TRUE(check_attachment_payload(t, 6, world(300, {volume(3, 9), volume(4, 0), volume(5, 1)})));
    EXPECT_FALSE(check_attachment_payload(t, 6, world(301, {volume(2, 0)})));
    // The patched source volume of a split group keeps whatever owner it has.
    EXPECT_TRUE(check_attachment_payload(t, 5, world(300, {volume(1, 55), volume(10, 100), volume(11, 101)})));
    // Volume 1 is patched through transfer 5, so the payload must include it even though its owner
    // is free.
    EXPECT_FALSE(check_attachment_payload(t, 5, world(300, {volume(10, 100), volume(11, 101)})));
}

// Checks that work is added up over the attachments rather than judged one payload at a time.
TEST(AttachmentSet, DecodedWorkBudgetCoversTheWholeSet) {
    // 2048 dense bricks cost 2048 x 131072 = 268435456 on their own: over the budget in one payload.
    std::vector<BaselineBrick> bricks(2048);
    // Distinct, rising x coordinates keep the bricks in order, so that the budget is what fails
    // and not the form of the payload.
    for (std::size_t i = 0; i < bricks.size(); ++i) {
        bricks[i].coord = {static_cast<std::int64_t>(i), 0, 0};
        bricks[i].payload.value = BrickPayload::Dense{std::vector<quarn_voxel::MaterialId>(32'768, 1)};
    }
    TopologyTransaction t;
    t.id = 9;
    t.tick = 300;
    t.ops = {TopologyOp{TopologyOp::BulkSourcePatch{VolumeId{1}, 5}},
             TopologyOp{TopologyOp::BulkSourcePatch{VolumeId{2}, 6}}};

    AttachmentSet one{26, 9, {}};
    one.attachments.push_back({world(300, {BaselineVolume{1, 0, {}, std::nullopt, std::move(bricks)}}), 5});
    one.attachments.push_back({world(300, {volume(2, 0)}), 6});
    auto out = encode_attachment_set(one, t);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), AttachmentError{AE::DecodedWorkBudget{}});

    // Half each fits alone (134381816 units), but the two and their serialized bytes do not.
    auto& all = one.attachments[0].payload.volumes[0].bricks;
    BaselineVolume second{2, 0, {}, std::nullopt, {}};
    // The second half has to be moved out before the resize below, which destroys what is left
    // there. Each half then costs 1024 x (131072 + 160) + 248 = 134381816 units, and the two
    // together 268763632.
    second.bricks.assign(std::make_move_iterator(all.begin() + 1024), std::make_move_iterator(all.end()));
    all.resize(1024);
    one.attachments[1].payload.volumes = {std::move(second)};
    out = encode_attachment_set(one, t);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), AttachmentError{AE::DecodedWorkBudget{}});
}

// Measures the frame with no effective limit first, then uses that size as the limit, so the test
// needs no fixed compressed size.
TEST(BoundedCompression, FrameOfExactlyTheLimitPassesOneByteLessFails) {
    std::vector<std::uint8_t> input(400'000);
    std::uint64_t x = 1;
    for (auto& byte : input) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Keeping the top five bits leaves 32 possible byte values, so the data shrinks somewhat
        // but still gives a frame larger than one output block.
        byte = static_cast<std::uint8_t>(x >> 59); // some redundancy, far from trivial
    }
    // The byte already present shows that the frame is appended, and it is why the frame size
    // below is the output size less one.
    std::vector<std::uint8_t> out{0xAB};
    ASSERT_TRUE(zstd_compress_bounded(input, 0, UINT64_MAX, out));
    const std::uint64_t frame = out.size() - 1;
    ASSERT_GT(frame, ZSTD_CStreamOutSize()); // spans several sink blocks
    std::vector<std::uint8_t> raw(input.size());
    ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), out.data() + 1, frame), input.size());
    EXPECT_EQ(raw, input);

    std::vector<std::uint8_t> exact{0xAB};
    EXPECT_TRUE(zstd_compress_bounded(input, 0, frame, exact));
    EXPECT_EQ(exact, out);

    std::vector<std::uint8_t> short_by_one{0xAB};
    auto refused = zstd_compress_bounded(input, 0, frame - 1, short_by_one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "compressed attachment exceeds remaining budget");
    // A refusal takes back whatever was written before the limit was reached, leaving the caller's
    // earlier bytes as they were.
    EXPECT_EQ(short_by_one, std::vector<std::uint8_t>{0xAB});
}

} // namespace
