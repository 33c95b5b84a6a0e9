// The lane kernels for each instruction set, and the choice between them at
// run time. The library is built for generic x86-64: the AVX2 and AVX-512
// copies are compiled under target options of their own and only run when
// the CPU reports the extensions.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <string>

#include "batch.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic push
// The vector arguments of the forced-inline helpers never cross a call.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace morvek::collision::batch {

// Per path two namespaces: double lanes, and the float screen with twice
// as many lanes (it also needs W/2 doubles D and their masks DM, and W/2
// floats HF and ints HI, for the angles it reduces in double).
#define MORVEK_FLOAT_TYPES(W)                                 \
    typedef float S;                                          \
    typedef float V __attribute__((vector_size(4 * W)));      \
    typedef int M __attribute__((vector_size(4 * W)));        \
    typedef double D __attribute__((vector_size(4 * W)));     \
    typedef long long DM __attribute__((vector_size(4 * W))); \
    typedef float HF __attribute__((vector_size(2 * W)));     \
    typedef int HI __attribute__((vector_size(2 * W)));

// Obstacles' bounds are tested in the widest double registers the target
// has: `GW` of them side by side (`GV`, with the mask `GM`), whose lane l
// `group_bits` reads as bit l.
#define MORVEK_GROUP_LANES(lanes, movemask, cast)                          \
    constexpr int GW = lanes;                                              \
    typedef double GV __attribute__((vector_size(8 * lanes)));             \
    typedef long long GM __attribute__((vector_size(8 * lanes)));          \
    inline __attribute__((always_inline)) std::uint32_t group_bits(GM m) { \
        return static_cast<std::uint32_t>(movemask((cast)m));              \
    }

#if defined(__x86_64__)
// On x86-64 the SSE2 movemask reads the sign bit of each of the two doubles, and a comparison
// leaves a lane all ones or all zeros, so lane l of the group mask becomes bit l.
#define MORVEK_GROUP_LANES_GENERIC MORVEK_GROUP_LANES(2, _mm_movemask_pd, __m128d)
#else
// Without SSE2 the same two bits come from testing each 64-bit lane for nonzero, which matches the
// sign-bit reading for comparison masks (0 or all ones).
inline std::uint32_t two_lane_bits(const long long __attribute__((vector_size(16))) & m) {
    return static_cast<std::uint32_t>(m[0] != 0) | static_cast<std::uint32_t>(m[1] != 0) << 1;
}
#define MORVEK_GROUP_LANES_GENERIC MORVEK_GROUP_LANES(2, two_lane_bits, GM)
#endif

namespace generic {
// Two double lanes, the count lanes(Path::generic) reports, so each kernel call of this copy
// checks two configurations.
constexpr int W = 2;
typedef double S;
typedef double V __attribute__((vector_size(8 * W)));
typedef long long M __attribute__((vector_size(8 * W)));
// Bit l is set exactly when lane l of the comparison mask is set; hit and unsure in LaneResult are
// built from these bits.
inline __attribute__((always_inline)) std::uint32_t bits(M m) {
#if defined(__x86_64__)
    return static_cast<std::uint32_t>(_mm_movemask_pd((__m128d)m));
#else
    return static_cast<std::uint32_t>(m[0] != 0) | static_cast<std::uint32_t>(m[1] != 0) << 1;
#endif
}
MORVEK_GROUP_LANES_GENERIC
#include "kernels.inc"
}  // namespace generic

#define MORVEK_FLOAT_LANES 1
namespace generic_float {
// Four float lanes, twice the generic double lanes: screen_lanes(Path::generic) = 2 * 2 = 4.
constexpr int W = 4;
// With W = 4 a V holds four floats and a D two doubles (16 bytes each), and HF and HI hold two
// values, so angles reduced in double come back in two halves.
MORVEK_FLOAT_TYPES(4)
inline __attribute__((always_inline)) V join(HF a, HF b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3); }
inline __attribute__((always_inline)) M join(HI a, HI b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3); }
// The SSE movemask on four floats gives bits 0 to 3, one per screen lane.
inline __attribute__((always_inline)) std::uint32_t bits(M m) {
#if defined(__x86_64__)
    return static_cast<std::uint32_t>(_mm_movemask_ps((__m128)m));
#else
    std::uint32_t out = 0;
    for (int l = 0; l < W; ++l) out |= static_cast<std::uint32_t>(m[l] != 0) << l;
    return out;
#endif
}
// The screen still tests obstacle bounds two doubles at a time, the same group width as the
// generic double kernel.
MORVEK_GROUP_LANES_GENERIC
#include "kernels.inc"
}  // namespace generic_float
#undef MORVEK_FLOAT_LANES

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Set only for GCC on x86-64; otherwise the AVX copies are not built, supported() answers false
// for them and both dispatchers run the generic copy.
#define MORVEK_BATCH_X86 1

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
// Four double lanes in 256 bits, as lanes(Path::avx2) reports.
constexpr int W = 4;
typedef double S;
typedef double V __attribute__((vector_size(8 * W)));
typedef long long M __attribute__((vector_size(8 * W)));
inline __attribute__((always_inline)) std::uint32_t bits(M m) {
    return static_cast<std::uint32_t>(_mm256_movemask_pd((__m256d)m));
}
MORVEK_GROUP_LANES(4, _mm256_movemask_pd, __m256d)
#include "kernels.inc"
}  // namespace avx2
#define MORVEK_FLOAT_LANES 1
namespace avx2_float {
// Eight float lanes, screen_lanes(Path::avx2) = 2 * 4.
constexpr int W = 8;
MORVEK_FLOAT_TYPES(8)
inline __attribute__((always_inline)) V join(HF a, HF b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }
inline __attribute__((always_inline)) M join(HI a, HI b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }
inline __attribute__((always_inline)) std::uint32_t bits(M m) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps((__m256)m));
}
// Bound groups stay four doubles wide, the widest double register AVX2 has.
MORVEK_GROUP_LANES(4, _mm256_movemask_pd, __m256d)
#include "kernels.inc"
}  // namespace avx2_float
#undef MORVEK_FLOAT_LANES
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma")
namespace avx512 {
constexpr int W = 8;
typedef double S;
typedef double V __attribute__((vector_size(8 * W)));
typedef long long M __attribute__((vector_size(8 * W)));
inline __attribute__((always_inline)) std::uint32_t bits(M m) {
    // Packs the top bit of each of the eight 64-bit lanes into a mask; this instruction needs
    // AVX-512DQ, which the target list and supported() include.
    return static_cast<std::uint32_t>(_mm512_movepi64_mask((__m512i)m));
}
MORVEK_GROUP_LANES(8, _mm512_movepi64_mask, __m512i)
#include "kernels.inc"
}  // namespace avx512
#define MORVEK_FLOAT_LANES 1
namespace avx512_float {
constexpr int W = 16;
MORVEK_FLOAT_TYPES(16)
inline __attribute__((always_inline)) V join(HF a, HF b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
inline __attribute__((always_inline)) M join(HI a, HI b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
inline __attribute__((always_inline)) std::uint32_t bits(M m) {
    // Sixteen lanes give bits 0 to 15, which fit the 32-bit fields of LaneResult.
    return static_cast<std::uint32_t>(_mm512_movepi32_mask((__m512i)m));
}
MORVEK_GROUP_LANES(8, _mm512_movepi64_mask, __m512i)
#include "kernels.inc"
}  // namespace avx512_float
#undef MORVEK_FLOAT_LANES
#pragma GCC pop_options

#endif

namespace {

// Entry points (not inline: the function pointers of the validator).
LaneResult run_generic(const Model& model, const double* q, double* scratch, const double* grow,
                       const double* pair_grow) {
    return generic::check(model, q, scratch, grow, pair_grow);
}
LaneResult screen_generic(const Model& model, const double* q, double* scratch, const double* grow,
                          const double* pair_grow) {
    return generic_float::check(model, q, scratch, grow, pair_grow);
}

#ifdef MORVEK_BATCH_X86
// The target attribute lets this function inline the AVX2 kernel although the rest of the library
// is compiled for generic x86-64.
__attribute__((target("avx2,fma"))) LaneResult run_avx2(const Model& model, const double* q, double* scratch,
                                                         const double* grow, const double* pair_grow) {
    return avx2::check(model, q, scratch, grow, pair_grow);
}
__attribute__((target("avx2,fma"))) LaneResult screen_avx2(const Model& model, const double* q, double* scratch,
                                                            const double* grow, const double* pair_grow) {
    return avx2_float::check(model, q, scratch, grow, pair_grow);
}
__attribute__((target("avx512f,avx512dq,avx2,fma"))) LaneResult run_avx512(const Model& model, const double* q,
                                                                           double* scratch, const double* grow,
                                                                           const double* pair_grow) {
    return avx512::check(model, q, scratch, grow, pair_grow);
}
__attribute__((target("avx512f,avx512dq,avx2,fma"))) LaneResult screen_avx512(const Model& model, const double* q,
                                                                              double* scratch, const double* grow,
                                                                              const double* pair_grow) {
    return avx512_float::check(model, q, scratch, grow, pair_grow);
}
#endif

// Can only lower the path: with widest = avx2 and the variable set to "avx512", wanted stays
// avx512 and the comparison keeps avx2; any unknown name, and "avx512" itself, leaves wanted =
// widest. The comparison relies on the enum's order generic < avx2 < avx512.
Path capped_by_environment(Path widest) {
    const char* value = std::getenv("MORVEK_BATCH_PATH");
    if (!value) return widest;
    const std::string name(value);
    Path wanted = widest;
    if (name == "generic") wanted = Path::generic;
    if (name == "avx2") wanted = Path::avx2;
    return static_cast<int>(wanted) < static_cast<int>(widest) ? wanted : widest;
}

}  // namespace

// Any value outside the enum also falls through to "generic".
const char* to_string(Path path) {
    switch (path) {
        case Path::avx2: return "avx2";
        case Path::avx512: return "avx512";
        case Path::generic: break;
    }
    return "generic";
}

// Double lanes per call; the screen doubles them through screen_lanes.
int lanes(Path path) {
    switch (path) {
        case Path::avx2: return 4;
        case Path::avx512: return 8;
        case Path::generic: break;
    }
    return 2;
}

// Each AVX path also requires FMA because its kernels are compiled with "fma" enabled; the AVX-512
// path requires every extension in its target list.
bool supported(Path path) {
    switch (path) {
        case Path::generic: return true;
#ifdef MORVEK_BATCH_X86
        case Path::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Path::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
        default: return false;
#endif
    }
    // Reached only for a value outside the enum on builds that have the AVX cases.
    return false;
}

// The static local is initialised once, on the first call and safely across threads, so later
// changes to MORVEK_BATCH_PATH have no effect.
Path best_path() {
    // Tried from narrowest to widest, so the last supported path wins before the environment cap.
    static const Path chosen = [] {
        Path widest = Path::generic;
        if (supported(Path::avx2)) widest = Path::avx2;
        if (supported(Path::avx512)) widest = Path::avx512;
        return capped_by_environment(widest);
    }();
    return chosen;
}

LaneResult run_kernel(Path path, const Model& model, const double* q, double* scratch, const double* grow,
                      const double* pair_grow) {
#ifdef MORVEK_BATCH_X86
    // No support check here: the Validator's constructor rejects a path this CPU cannot run.
    if (path == Path::avx512) return run_avx512(model, q, scratch, grow, pair_grow);
    if (path == Path::avx2) return run_avx2(model, q, scratch, grow, pair_grow);
#endif
    (void)path;
    return run_generic(model, q, scratch, grow, pair_grow);
}

LaneResult run_screen(Path path, const Model& model, const double* q, double* scratch, const double* grow,
                      const double* pair_grow) {
#ifdef MORVEK_BATCH_X86
    // Same dispatch for the screen, whose generic copy has four float lanes.
    if (path == Path::avx512) return screen_avx512(model, q, scratch, grow, pair_grow);
    if (path == Path::avx2) return screen_avx2(model, q, scratch, grow, pair_grow);
#endif
    (void)path;
    return screen_generic(model, q, scratch, grow, pair_grow);
}

}  // namespace morvek::collision::batch

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
