// The Base64 coder's kernels (see fastpath.hpp): a table coder for every
// processor and, on x86-64, vector coders chosen once by what the processor
// offers: SSSE3 (encoding, twelve bytes a step), AVX2 (24 bytes / 32
// characters a step) and AVX-512 VBMI (48 bytes / 64 characters a step,
// byte permutes doing the alphabet lookups). They write the same text and
// accept exactly the same text: the standard alphabet, "=" padding only in
// the last group, no other characters.
#include "fastpath.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#if __cplusplus > 202002L && __has_include(<bit>)
#include <bit>
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define GLUE_B64_X86 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define GLUE_TARGET_SSSE3
#define GLUE_TARGET_AVX2
#define GLUE_TARGET_AVX512
#else
#define GLUE_TARGET_SSSE3 __attribute__((target("ssse3")))
#define GLUE_TARGET_AVX2 __attribute__((target("avx2")))
#define GLUE_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#endif
#endif

namespace glue::fast {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---------------------------------------------------------------------------
// The table coder
// ---------------------------------------------------------------------------

// The two characters of every 12-bit value: one lookup per half group.
struct PairTable {
    char v[4096][2];
    constexpr PairTable() : v() {
        for (int i = 0; i < 4096; ++i) {
            v[i][0] = kAlphabet[i >> 6];
            v[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

// The value of a character already moved to its place in a group of four
// (shifted by 18, 12, 6 or 0 bits); bit 24 marks a character outside the
// alphabet ("=" included), so one test covers a whole group.
constexpr uint32_t kBad = 1u << 24;
struct PlacedTable {
    uint32_t v[4][256];
    constexpr PlacedTable() : v() {
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 256; ++i) v[k][i] = kBad;
        for (int i = 0; i < 64; ++i)
            for (int k = 0; k < 4; ++k)
                v[k][static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint32_t>(i) << (18 - 6 * k);
    }
};
constexpr PlacedTable kPlaced;

// The value of each ASCII character, 0x80 for those outside the alphabet:
// the table the AVX-512 decoder looks characters up in.
struct ValueTable {
    unsigned char v[128];
    constexpr ValueTable() : v() {
        for (int i = 0; i < 128; ++i) v[i] = 0x80;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr ValueTable kValues;

// The byte permutes of the AVX-512 coder: `spread` lays each group of three
// bytes b0 b1 b2 out as b1 b0 b2 b1 in a 32-bit lane; `pack` takes the
// three bytes of each lane that decoding leaves there as b2 b1 b0 in order;
// `iota` is 0 to 63.
struct IndexTables {
    unsigned char spread[64], pack[64], iota[64];
    constexpr IndexTables() : spread(), pack(), iota() {
        for (int j = 0; j < 16; ++j) {
            spread[4 * j] = static_cast<unsigned char>(3 * j + 1);
            spread[4 * j + 1] = static_cast<unsigned char>(3 * j);
            spread[4 * j + 2] = static_cast<unsigned char>(3 * j + 2);
            spread[4 * j + 3] = static_cast<unsigned char>(3 * j + 1);
        }
        for (int b = 0; b < 48; ++b) pack[b] = static_cast<unsigned char>(4 * (b / 3) + 2 - b % 3);
        for (int t = 0; t < 64; ++t) iota[t] = static_cast<unsigned char>(t);
    }
};
constexpr IndexTables kIndexes;

// The eight bytes of w in the opposite order.
inline uint64_t byteswap64(uint64_t w) {
#if defined(__cpp_lib_byteswap)
    return std::byteswap(w);
#elif defined(_MSC_VER)
    return _byteswap_uint64(w);
#else
    // Compilers turn this into their byte-swap instruction.
    w = ((w & 0x00FF00FF00FF00FFull) << 8) | ((w >> 8) & 0x00FF00FF00FF00FFull);
    w = ((w & 0x0000FFFF0000FFFFull) << 16) | ((w >> 16) & 0x0000FFFF0000FFFFull);
    return (w << 32) | (w >> 32);
#endif
}

// The eight bytes at p as a big-endian number.
inline uint64_t load_be64(const unsigned char* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    if constexpr (PY_BIG_ENDIAN) return w;
    return byteswap64(w);
}

inline uint32_t group(const unsigned char* s) {
    return kPlaced.v[0][s[0]] | kPlaced.v[1][s[1]] | kPlaced.v[2][s[2]] | kPlaced.v[3][s[3]];
}

// Whole groups of three bytes from in[0..n) (n a multiple of three);
// everything is read before it is written, a step at a time.
void encode_groups_table(const unsigned char* in, Py_ssize_t n, char* out) {
    Py_ssize_t i = 0;
    // Six bytes at a time from one eight-byte load.
    for (; i + 8 <= n; i += 6) {
        const uint64_t w = load_be64(in + i);
        std::memcpy(out, kPairs.v[(w >> 52) & 0xFFF], 2);
        std::memcpy(out + 2, kPairs.v[(w >> 40) & 0xFFF], 2);
        std::memcpy(out + 4, kPairs.v[(w >> 28) & 0xFFF], 2);
        std::memcpy(out + 6, kPairs.v[(w >> 16) & 0xFFF], 2);
        out += 8;
    }
    for (; i + 3 <= n; i += 3) {
        uint32_t w = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, kPairs.v[w >> 12], 2);
        std::memcpy(out + 2, kPairs.v[w & 0xFFF], 2);
        out += 4;
    }
}

// The last one or two bytes and their padding.
void encode_last(const unsigned char* in, Py_ssize_t rest, char* out) {
    if (rest == 1) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[(in[0] & 3) << 4];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
        out[2] = kAlphabet[(in[1] & 15) << 2];
        out[3] = '=';
    }
}

// Whole groups of four alphabet characters s[0..n) (n a multiple of four);
// false when any is outside the alphabet.
bool decode_groups_table(const unsigned char* s, Py_ssize_t n, unsigned char* out) {
    uint32_t bad = 0;
    for (Py_ssize_t i = 0; i < n; i += 4) {
        const uint32_t w = group(s + i);
        bad |= w;
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
        out[2] = static_cast<unsigned char>(w);
        out += 3;
    }
    return (bad & kBad) == 0;
}

// ---------------------------------------------------------------------------
// Which coder: asked once
// ---------------------------------------------------------------------------

// The highest of 0 (tables), 1 (SSSE3), 2 (AVX2), 3 (AVX-512 F, BW and
// VBMI) that the processor and the system offer.
int processor_isa() {
#if GLUE_B64_X86
#if defined(_MSC_VER) && !defined(__clang__)
    int r[4];
    __cpuid(r, 0);
    const int top = r[0];
    __cpuid(r, 1);
    const bool ssse3 = (r[2] >> 9) & 1, osxsave = (r[2] >> 27) & 1, avx = (r[2] >> 28) & 1;
    if (!ssse3) return 0;
    if (!osxsave || !avx || top < 7) return 1;
    const unsigned long long xcr0 = _xgetbv(0);
    if ((xcr0 & 0x6) != 0x6) return 1;  // the system keeps no YMM state
    __cpuidex(r, 7, 0);
    const bool avx2 = (r[1] >> 5) & 1, f = (r[1] >> 16) & 1, bw = (r[1] >> 30) & 1, vbmi = (r[2] >> 1) & 1;
    if (!avx2) return 1;
    if (f && bw && vbmi && (xcr0 & 0xE6) == 0xE6) return 3;  // and ZMM state
    return 2;
#elif defined(__GNUC__)
    // The checks include the system's saving of the vector state.
    __builtin_cpu_init();  // may run before the library's own initialiser
    if (!__builtin_cpu_supports("ssse3")) return 0;
    if (!__builtin_cpu_supports("avx2")) return 1;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return 3;
    return 2;
#else
    return 0;
#endif
#else
    return 0;
#endif
}

// HALVORA_B64_ISA (scalar, ssse3, avx2, avx512) lowers the choice, so that
// every coder can be checked on one machine; it never raises it.
int chosen_isa() {
    int isa = processor_isa();
    const char* cap = nullptr;
#if defined(_MSC_VER)
    char* copy = nullptr;
    size_t len = 0;
    if (_dupenv_s(&copy, &len, "HALVORA_B64_ISA") == 0 && copy) {
        static char kept[16];
        for (size_t i = 0; i + 1 < sizeof kept && copy[i]; ++i) kept[i] = copy[i];
        std::free(copy);
        cap = kept;
    }
#else
    cap = std::getenv("HALVORA_B64_ISA");
#endif
    if (cap) {
        int limit = isa;
        if (std::strcmp(cap, "scalar") == 0) limit = 0;
        else if (std::strcmp(cap, "ssse3") == 0) limit = 1;
        else if (std::strcmp(cap, "avx2") == 0) limit = 2;
        else if (std::strcmp(cap, "avx512") == 0) limit = 3;
        if (limit < isa) isa = limit;
    }
    return isa;
}

const int kIsa = chosen_isa();

#if GLUE_B64_X86

// How far ahead of its loads the decoders ask for the text: a text larger
// than the caches is read from memory about a third faster when the
// processor is told well ahead (the hardware's own prefetching stays much
// closer), and the request costs nothing for text already in the caches.
constexpr Py_ssize_t kAhead = 16 * 1024;

inline void prefetch(const unsigned char* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

// ---------------------------------------------------------------------------
// SSSE3
// ---------------------------------------------------------------------------

// Twelve bytes at `in` as sixteen characters at `out`: each group of
// three bytes spread over four lanes of six bits, then each six-bit value
// moved into its range of the alphabet by one shuffled offset.
GLUE_TARGET_SSSE3 inline __m128i encode12(__m128i v) {
    v = _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12
    __m128i sel = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    sel = _mm_or_si128(sel, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, sel), idx);
}

// The whole groups of twelve bytes of in[0..n) that sixteen-byte loads
// reach; the number of bytes done.
GLUE_TARGET_SSSE3 Py_ssize_t encode_ssse3(const unsigned char* in, Py_ssize_t n, char* out) {
    Py_ssize_t i = 0;
    for (; i + 16 <= n; i += 12, out += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         encode12(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    return i;
}

// ---------------------------------------------------------------------------
// AVX2
// ---------------------------------------------------------------------------

// The SSSE3 step on both halves: v holds in its lanes the two groups of
// twelve bytes laid out as four-byte groups (b1 b0 b2 b1); the result is
// their 32 characters.
GLUE_TARGET_AVX2 inline __m256i encode_lanes(__m256i v) {
    const __m256i h =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i l =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(h, l);
    __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    sel = _mm256_or_si256(sel, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, sel), idx);
}

// 24 bytes at `in` (in >= start + 4) from one load of the 32 bytes from
// in - 4: the low lane holds the first twelve at its bytes 4 to 15, the
// high lane the next twelve at its bytes 0 to 11.
GLUE_TARGET_AVX2 inline __m256i encode24(const unsigned char* in) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in - 4));
    return encode_lanes(_mm256_shuffle_epi8(v, _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15,
                                                                14, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11,
                                                                10)));
}

// Whole steps of 24 bytes that the loads reach (up to 28 bytes ahead); the
// bytes done.
GLUE_TARGET_AVX2 Py_ssize_t encode_avx2(const unsigned char* in, Py_ssize_t n, char* out) {
    if (n < 28) return 0;
    // The first step from two loads: nothing before `in` is read.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    const __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        encode_lanes(_mm256_shuffle_epi8(
                            first, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                                    3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10))));
    Py_ssize_t i = 24;
    out += 32;
    for (; i + 52 <= n; i += 48, out += 64) {
        const __m256i a = encode24(in + i), b = encode24(in + i + 24);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
    }
    for (; i + 28 <= n; i += 24, out += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encode24(in + i));
    return i;
}

// The tables of the AVX2 decoder: a character is in the alphabet when the
// class of its low nibble (lo) and that of its high nibble (hi) share no
// bit; its value is the character plus the offset (roll) its high nibble
// chooses ('/', whose high nibble '+' shares, one below).
struct Avx2Tables {
    unsigned char lo[32], hi[32], roll[32], pack[32];
    constexpr Avx2Tables() : lo(), hi(), roll(), pack() {
        constexpr unsigned char kLo[16] = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
        constexpr unsigned char kHi[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
        constexpr signed char kRoll[16] = {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};
        for (int k = 0; k < 32; ++k) {
            lo[k] = kLo[k % 16];
            hi[k] = kHi[k % 16];
            roll[k] = static_cast<unsigned char>(kRoll[k % 16]);
            // Each lane's twelve bytes first, in order (b2 b1 b0 of each
            // 32-bit group); the rest cleared.
            const int b = k % 16;
            pack[k] = b < 12 ? static_cast<unsigned char>(4 * (b / 3) + 2 - b % 3) : 0x80;
        }
    }
};
constexpr Avx2Tables kAvx2;

// 32 characters at s as 24 bytes in the low 24 bytes of the result; `err`
// gathers a nonzero byte when a character is not in the alphabet.
GLUE_TARGET_AVX2 inline __m256i decode32(const unsigned char* s, const __m256i* t, __m256i& err) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    err = _mm256_or_si256(err, _mm256_and_si256(_mm256_shuffle_epi8(t[0], lo), _mm256_shuffle_epi8(t[1], hi)));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(v, _mm256_shuffle_epi8(t[2], _mm256_add_epi8(slash, hi)));
    __m256i m = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    m = _mm256_madd_epi16(m, _mm256_set1_epi32(0x00011000));
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(m, t[3]), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

// Whole groups of four alphabet characters s[0..n) as bytes, 32 characters
// a step: each character classified by its two nibbles, moved to its value
// by the offset of its high nibble, and four values packed into three bytes
// by two multiply-adds. The number of characters done; `bad` is set when
// one was not in the alphabet.
GLUE_TARGET_AVX2 Py_ssize_t decode_avx2(const unsigned char* s, Py_ssize_t n, unsigned char* out, bool& bad) {
    const __m256i t[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAvx2.lo)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAvx2.hi)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAvx2.roll)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAvx2.pack))};
    __m256i err = _mm256_setzero_si256();
    Py_ssize_t i = 0;
    // Two steps a turn, each stored whole (its last eight bytes are the
    // next step's to overwrite) while another step's bytes follow.
    auto pair = [&]() GLUE_TARGET_AVX2 {
        const __m256i a = decode32(s + i, t, err), b = decode32(s + i + 32, t, err);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), b);
    };
    for (; i + kAhead + 96 <= n; i += 64, out += 48) {
        prefetch(s + i + kAhead);
        pair();
    }
    for (; i + 96 <= n; i += 64, out += 48) pair();
    for (; i + 32 <= n; i += 32, out += 24) {
        const __m256i m = decode32(s + i, t, err);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(m));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(m, 1));
    }
    bad = !_mm256_testz_si256(err, err);
    return i;
}

// ---------------------------------------------------------------------------
// AVX-512 VBMI
// ---------------------------------------------------------------------------

// 48 bytes (in the low 48 bytes of v) as 64 characters: a byte permute
// lays each group of three bytes out as four (b1 b0 b2 b1), a multishift
// takes the four six-bit fields from them, and a permute of the 64-character
// alphabet by those fields gives the characters.
GLUE_TARGET_AVX512 inline __m512i encode48(__m512i v, __m512i spread, __m512i alphabet) {
    const __m512i fields = _mm512_maskz_multishift_epi64_epi8(
        ~0ull, _mm512_set1_epi64(0x3036242a1016040aLL), _mm512_maskz_permutexvar_epi8(~0ull, spread, v));
    return _mm512_maskz_permutexvar_epi8(~0ull, fields, alphabet);
}

// Masks of the low k bytes (k at most 64).
inline uint64_t low_bytes(Py_ssize_t k) { return k >= 64 ? ~0ull : (1ull << k) - 1; }

// Whole groups of three of in[0..n); the bytes done (n rounded down to a
// multiple of three). Every step loads before it stores.
GLUE_TARGET_AVX512 Py_ssize_t encode_avx512(const unsigned char* in, Py_ssize_t n, char* out) {
    const __m512i alphabet = _mm512_loadu_si512(kAlphabet), spread = _mm512_loadu_si512(kIndexes.spread);
    Py_ssize_t i = 0;
    for (; i + 64 <= n; i += 48, out += 64)
        _mm512_storeu_si512(out, encode48(_mm512_loadu_si512(in + i), spread, alphabet));
    // The rest, through masks: no byte outside in[0..n) or the text is touched.
    while (n - i >= 3) {
        const Py_ssize_t take = n - i >= 48 ? 48 : (n - i) / 3 * 3;
        const __m512i v = _mm512_maskz_loadu_epi8(low_bytes(take), in + i);
        _mm512_mask_storeu_epi8(out, low_bytes(take / 3 * 4), encode48(v, spread, alphabet));
        i += take;
        out += take / 3 * 4;
    }
    return i;
}

// The same text, written past the caches: every whole 64-byte line of the
// text with a streaming store. The blocks of 64 characters fall across the
// lines wherever `out` lies; each line is put together from the ends of two
// neighbouring blocks by one two-table permute.
GLUE_TARGET_AVX512 Py_ssize_t encode_avx512_stream(const unsigned char* in, Py_ssize_t n, char* out) {
    const Py_ssize_t blocks = n / 48;
    // The last block's load must stay inside the input.
    const Py_ssize_t full = n - 48 * blocks >= 16 ? blocks : blocks - 1;
    if (full < 2) return encode_avx512(in, n, out);
    const __m512i alphabet = _mm512_loadu_si512(kAlphabet), spread = _mm512_loadu_si512(kIndexes.spread);
    const unsigned d = static_cast<unsigned>((0u - reinterpret_cast<uintptr_t>(out)) & 63);
    // Byte t of a line is byte d + t of the pair (block j, block j + 1).
    const __m512i join = _mm512_add_epi8(_mm512_set1_epi8(static_cast<char>(d)), _mm512_loadu_si512(kIndexes.iota));
    char* line = out + d;
    __m512i prev = encode48(_mm512_loadu_si512(in), spread, alphabet);
    _mm512_mask_storeu_epi8(out, low_bytes(d), prev);
    for (Py_ssize_t j = 1; j < full; ++j) {
        const __m512i cur = encode48(_mm512_loadu_si512(in + 48 * j), spread, alphabet);
        _mm512_stream_si512(reinterpret_cast<__m512i*>(line), _mm512_permutex2var_epi8(prev, join, cur));
        line += 64;
        prev = cur;
    }
    _mm512_mask_storeu_epi8(line - d, ~low_bytes(d), prev);
    _mm_sfence();
    const Py_ssize_t done = 48 * full;
    return done + encode_avx512(in + done, n - done, out + 64 * full);
}

// Whole groups of four alphabet characters s[0..n) as bytes, 64 characters
// a step: a two-table byte permute looks up the value of each character
// (0x80 outside the alphabet, and any character from 0x80 on is refused by
// its own top bit), two multiply-adds pack four values into three bytes and
// a permute gathers the 48 bytes. False when a character was not in the
// alphabet.
GLUE_TARGET_AVX512 bool decode_avx512(const unsigned char* s, Py_ssize_t n, unsigned char* out) {
    const __m512i lut0 = _mm512_loadu_si512(kValues.v), lut1 = _mm512_loadu_si512(kValues.v + 64);
    const __m512i pack = _mm512_loadu_si512(kIndexes.pack);
    const __m512i pairs = _mm512_set1_epi32(0x01400140), quads = _mm512_set1_epi32(0x00011000);
    __m512i err = _mm512_setzero_si512();
    Py_ssize_t i = 0;
    // 64 characters as 48 bytes, stored whole while the next step's bytes
    // (which overwrite the last 16) are sure to follow: stores under a mask
    // cost more.
    auto step = [&](bool whole) GLUE_TARGET_AVX512 {
        const __m512i v = _mm512_loadu_si512(s + i);
        const __m512i values = _mm512_permutex2var_epi8(lut0, v, lut1);
        err = _mm512_ternarylogic_epi32(err, v, values, 0xFE);  // err | v | values
        const __m512i m = _mm512_madd_epi16(_mm512_maddubs_epi16(values, pairs), quads);
        const __m512i bytes = _mm512_maskz_permutexvar_epi8(~0ull, pack, m);
        if (whole) {
            _mm512_storeu_si512(out, bytes);
        } else {
            _mm512_mask_storeu_epi8(out, low_bytes(48), bytes);
        }
    };
    for (; i + kAhead + 64 <= n; i += 64, out += 48) {
        prefetch(s + i + kAhead);
        step(true);
    }
    for (; i + 128 <= n; i += 64, out += 48) step(true);
    for (; i + 64 <= n; i += 64, out += 48) step(false);
    if (i < n) {
        const uint64_t mask = low_bytes(n - i);
        const __m512i v = _mm512_maskz_loadu_epi8(mask, s + i);
        const __m512i values = _mm512_maskz_permutex2var_epi8(mask, lut0, v, lut1);
        err = _mm512_ternarylogic_epi32(err, v, values, 0xFE);
        const __m512i m = _mm512_madd_epi16(_mm512_maddubs_epi16(values, pairs), quads);
        _mm512_mask_storeu_epi8(out, low_bytes((n - i) / 4 * 3), _mm512_maskz_permutexvar_epi8(~0ull, pack, m));
    }
    return _mm512_movepi8_mask(err) == 0;
}

#endif  // GLUE_B64_X86

// Whole groups of three of in[0..n) by the best coder; the bytes done.
inline Py_ssize_t encode_vector(const unsigned char* in, Py_ssize_t n, char* out) {
#if GLUE_B64_X86
    if (kIsa >= 3) return encode_avx512(in, n, out);
    if (kIsa == 2) return encode_avx2(in, n, out);
    if (kIsa == 1) return encode_ssse3(in, n, out);
#endif
    (void)in;
    (void)n;
    (void)out;
    return 0;
}

void encode_rest(const unsigned char* in, Py_ssize_t n, char* out, Py_ssize_t done) {
    const Py_ssize_t whole = n / 3 * 3;
    out += done / 3 * 4;
    encode_groups_table(in + done, whole - done, out);
    encode_last(in + whole, n - whole, out + (whole - done) / 3 * 4);
}

}  // namespace

int b64_isa() { return kIsa; }

void b64_encode_into(const unsigned char* in, Py_ssize_t n, char* out) {
    encode_rest(in, n, out, encode_vector(in, n, out));
}

void b64_encode_past_cache(const unsigned char* in, Py_ssize_t n, char* out) {
#if GLUE_B64_X86
    if (kIsa >= 3) {
        encode_rest(in, n, out, encode_avx512_stream(in, n, out));
        return;
    }
#endif
    b64_encode_into(in, n, out);
}

Py_ssize_t b64_decode_into(const unsigned char* s, Py_ssize_t n, unsigned char* out) {
    if (n % 4) return -1;
    if (n == 0) return 0;
    const Py_ssize_t body = n - 4;
    bool ok = true;
    Py_ssize_t i = 0;
#if GLUE_B64_X86
    if (kIsa >= 3) {
        ok = decode_avx512(s, body, out);
        i = body;
    } else if (kIsa == 2) {
        bool bad = false;
        i = decode_avx2(s, body, out, bad);
        ok = !bad;
    }
#endif
    if (!ok || !decode_groups_table(s + i, body - i, out + i / 4 * 3)) return -1;
    out += body / 4 * 3;
    const unsigned char* g = s + body;
    if (g[3] != '=') {
        const uint32_t w = group(g);
        if (w & kBad) return -1;
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
        out[2] = static_cast<unsigned char>(w);
        return body / 4 * 3 + 3;
    }
    if (g[2] != '=') {
        const uint32_t w = kPlaced.v[0][g[0]] | kPlaced.v[1][g[1]] | kPlaced.v[2][g[2]];
        if (w & kBad) return -1;
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
        return body / 4 * 3 + 2;
    }
    const uint32_t w = kPlaced.v[0][g[0]] | kPlaced.v[1][g[1]];
    if (w & kBad) return -1;
    out[0] = static_cast<unsigned char>(w >> 16);
    return body / 4 * 3 + 1;
}

}  // namespace glue::fast
