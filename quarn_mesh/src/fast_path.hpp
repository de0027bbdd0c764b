#pragma once
// The fast path: the hot loops compiled again for processors with AVX2, BMI1/2 and POPCNT and
// entered only after the processor says it has them. Both paths give the same bytes.

// Clang (the fuzz builds) takes the plain path: its blend intrinsics want a constant mask before
// loops are unrolled.
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#define QUARN_MESH_HAS_FAST 1
#define QUARN_MESH_FAST __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt")))
#else
#define QUARN_MESH_HAS_FAST 0
#define QUARN_MESH_FAST
#endif

// Inlines everything a hot loop calls, the standard containers' appends included.
#if defined(__GNUC__)
#define QUARN_MESH_FLATTEN __attribute__((flatten))
#else
#define QUARN_MESH_FLATTEN
#endif

namespace quarn_mesh::detail {

/// Whether the fast path is taken: the processor has it and it is not switched off.
bool fast_path_enabled();
/// Switches the fast path off (or back on) for the whole process, so that tests can compare
/// both paths on one machine.
void force_portable_path(bool portable);

} // namespace quarn_mesh::detail
