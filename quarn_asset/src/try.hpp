#pragma once
// Early return of the error of a std::expected, keeping the readers linear.

#define QA_CONCAT_INNER(a, b) a##b
#define QA_CONCAT(a, b) QA_CONCAT_INNER(a, b)

/// QA_TRY(auto x, reader.read_u8()); binds the value or returns the error.
#define QA_TRY(decl, expr) QA_TRY_IMPL(QA_CONCAT(qa_try_, __LINE__), decl, expr)
#define QA_TRY_IMPL(tmp, decl, expr)                                                               \
    auto tmp = (expr);                                                                             \
    if (!tmp) [[unlikely]]                                                                         \
        return std::unexpected(std::move(tmp).error());                                           \
    decl = std::move(*tmp)

/// QA_CHECK(expr); for std::expected<void, E>.
#define QA_CHECK(expr)                                                                             \
    do {                                                                                           \
        auto qa_check_ = (expr);                                                                   \
        if (!qa_check_) [[unlikely]]                                                               \
            return std::unexpected(std::move(qa_check_).error());                                 \
    } while (0)

/// QA_FAIL("voxel runs overlap"); refuses with a broken rule's fixed text.
#define QA_FAIL(text) return std::unexpected(::quarn_asset::AssetError::rule(text))
/// QA_REFUSE(AssetError::MajorVersion{major}); refuses with a case that carries its numbers.
#define QA_REFUSE(error) return std::unexpected(::quarn_asset::AssetError{error})
