/*
 * Checks how a base colour shifts with the seasons and how a material name selects its seasonal
 * class. The colour tests go through two levels: one takes four season weights and blends, the
 * other returns the colour for a single season. Expected values are recomputed here from the
 * winter grass colour, so a change to that constant must be made in both places.
 */
#include <quarn_client/window/seasonal_tint.hpp>

#include <gtest/gtest.h>

namespace qw = quarn_client::window;
using qw::SeasonalClass;

namespace {

// Equal channels make this grey's luminance equal the channel value, so the winter colour is used
// at scale 1 and red becomes 0.1 * 0.16857 + 0.9 * 0.25084 = 0.24261.
constexpr qw::LinearColour kTintGrassAtReference{0.1685713f, 0.1685713f, 0.1685713f};  // luminance 0.1685713
constexpr qw::LinearColour kTintWinterGrass{0.25084025f, 0.19751643f, 0.073827766f};

void tint_expect_near(const qw::LinearColour& got, const qw::LinearColour& want) {
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], 1e-6f) << "channel " << i;
}

} // namespace

TEST(SeasonalTint, SummerKeepsEveryColour) {
    for (auto cls : {SeasonalClass::Grass, SeasonalClass::Moss, SeasonalClass::Foliage, SeasonalClass::WinterDarkened})
        for (const qw::LinearColour base : {qw::LinearColour{0.1f, 0.5f, 0.05f}, qw::LinearColour{0.9f, 0.8f, 0.7f}})
            EXPECT_EQ(qw::seasonal_tint(cls, base, {0, 1, 0, 0}), base);
}

TEST(SeasonalTint, WinterGrassAtReferenceLuminance) {
    const qw::LinearColour base = kTintGrassAtReference;
    qw::LinearColour want{};
    for (std::size_t i = 0; i < 3; ++i)
        want[i] = 0.1f * base[i] + 0.9f * kTintWinterGrass[i];
    tint_expect_near(qw::seasonal_tint(SeasonalClass::Grass, base, {0, 0, 0, 1}), want);
}

TEST(SeasonalTint, LuminanceScaleIsClamped) {
    struct Row {
        qw::LinearColour base;
        float k;
    };
    // The dark base is held at scale 0.75 and the bright one at 1.3. For the dark red channel that
    // gives 0.001 + (0.75 * 0.25084 - 0.001) * 0.9, about 0.1694.
    for (const Row& r : {Row{{0.001f, 0.002f, 0.001f}, 0.75f}, Row{{0.95f, 0.98f, 0.9f}, 1.3f}}) {
        const qw::LinearColour got = qw::season_variant(SeasonalClass::Grass, r.base, qw::kWinter);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(got[i], r.base[i] + (r.k * kTintWinterGrass[i] - r.base[i]) * 0.9f, 1e-6f);
    }
}

TEST(SeasonalTint, WinterDarkenedOnlyInWinter) {
    const qw::LinearColour grey{0.5f, 0.5f, 0.5f};
    EXPECT_EQ(qw::seasonal_tint(SeasonalClass::WinterDarkened, grey, {0, 0, 1, 0}), grey);
    tint_expect_near(qw::seasonal_tint(SeasonalClass::WinterDarkened, grey, {0, 0, 0, 1}), {0.31f, 0.37f, 0.43f});
}

TEST(SeasonalTint, WeightsAreNotNormalised) {
    const qw::LinearColour base{0.2f, 0.3f, 0.4f};
    // Two full weights double the base, 0.2 to 0.4, because the sum is not divided by 2.
    tint_expect_near(qw::seasonal_tint(SeasonalClass::Moss, base, {1, 1, 0, 0}), {0.4f, 0.6f, 0.8f});
    // Negative and zero weights contribute nothing.
    tint_expect_near(qw::seasonal_tint(SeasonalClass::Moss, base, {-1, 0.5f, 0, 0}), {0.1f, 0.15f, 0.2f});
}

TEST(SeasonalTint, OtherSeasonsLeaveTheVariantAtBase) {
    const qw::LinearColour base{0.2f, 0.3f, 0.4f};
    for (std::size_t season : {0u, 1u, 4u})
        EXPECT_EQ(qw::season_variant(SeasonalClass::Foliage, base, season), base);
}

TEST(SeasonalTint, ClassFromName) {
    struct Row {
        const char* name;
        SeasonalClass cls;
    };
    // Only the text before the first dot counts, and it must match exactly, including case.
    for (const Row& r : {Row{"moss", SeasonalClass::Moss}, Row{"moss.", SeasonalClass::Moss},
                         Row{"moss.wet", SeasonalClass::Moss}, Row{"grass.tall", SeasonalClass::Grass},
                         Row{"grass", SeasonalClass::Grass}, Row{"foliage.oak.dark", SeasonalClass::Foliage},
                         Row{"Moss", SeasonalClass::NotSeasonal}, Row{"mossy", SeasonalClass::NotSeasonal},
                         Row{"grasses", SeasonalClass::NotSeasonal}, Row{"", SeasonalClass::NotSeasonal},
                         Row{".moss", SeasonalClass::NotSeasonal}})
        EXPECT_EQ(qw::seasonal_class_of(r.name), r.cls) << r.name;
}
