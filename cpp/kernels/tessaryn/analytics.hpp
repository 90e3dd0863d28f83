// Kernels of the estimator export (tessaryn.services.coreset_tree.analytics):
// number texts written by Python's own rules, MD5 (RFC 1321), sampling
// levels, the top-k selection and the fixed-width text cells of a NumPy
// '<U' array.  No Python here: callers release the GIL around them.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace tessaryn::analytics {

// ------------------------------------------------------------------ texts

// `x` as Python's repr writes a double, or NumPy's str a float32: the
// shortest digits that read back to the same value of its type, positional
// for 1e-4 <= |x| < 1e16 (1e6 for a float32; with ".0" on integral values),
// scientific otherwise ("1e-05", "1.5e+16"), and "nan", "inf", "-inf".
// `out` needs 32 chars.
template <typename T>
inline std::size_t float_text(T x, char *out) {
    // The NaN test comes first and never looks at the sign bit, so a NaN with its sign set also
    // prints as plain "nan".
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::isinf(x)) {
        if (x < 0) {
            std::memcpy(out, "-inf", 4);
            return 4;
        }
        std::memcpy(out, "inf", 3);
        return 3;
    }
    char *p = out;
    // signbit rather than x < 0, because -0.0 is not below zero yet has to print as "-0.0". From
    // here on x is not negative and p stands after the sign.
    if (std::signbit(x)) {
        *p++ = '-';
        x = -x;
    }
    if (x == 0) {
        std::memcpy(p, "0.0", 3);
        return std::size_t(p - out) + 3;
    }
    // Integral values below the switch to exponents: their digits and ".0".
    constexpr double kIntegralLimit = std::is_same_v<T, float> ? 1e6 : 1e16;
    // Zero has already returned, so the smallest integral value here is 1. Below the limit the
    // value fits an int64 with room to spare, and its integer digits are written directly: 250.0
    // gives "250.0". The limit itself is excluded and goes on to the exponent form, so a float32
    // of 1e6 becomes "1e+06".
    if (double(x) < kIntegralLimit && double(x) >= 1.0 && std::trunc(x) == x) {
        p = std::to_chars(p, p + 20, static_cast<std::int64_t>(x)).ptr;
        *p++ = '.';
        *p++ = '0';
        return std::size_t(p - out);
    }
    char buf[48];
    // With no precision given, to_chars yields the shortest digits that round-trip for T itself. A
    // float32 0.1 therefore gives "1e-01" and not the long tail it would show if it were widened
    // to double first.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // buf: d[.ddd]e(+|-)XX
    char digits[40];
    int nd = 0;
    const char *q = buf;
    // Collects the significant digits without the point and leaves q on the 'e'. For 123.45 buf is
    // "1.2345e+02", so digits becomes 12345 and nd is 5.
    for (; q < res.ptr && *q != 'e'; ++q)
        if (*q != '.') digits[nd++] = *q;
    int e = 0;
    // from_chars accepts a leading minus but not a plus, so a '+' is stepped over; otherwise
    // parsing would fail and e would stay 0.
    std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), res.ptr, e);
    const int decpt = e + 1;  // value = 0.d1d2... * 10^decpt
    // Python decides on the digits of a double; NumPy decides on the value
    // of a float32 and switches to exponents from 1e6 upward.
    bool scientific;
    // The value and its digits can disagree at the lower edge. The float32 nearest to 0.0001 is
    // slightly below 1e-4, so it prints as "1e-04", while the double 0.0001 has e = -4 and decpt =
    // -3, and stays positional as "0.0001".
    if constexpr (std::is_same_v<T, float>)
        scientific = double(x) < 1e-4 || double(x) >= 1e6;
    else
        scientific = decpt <= -4 || decpt > 16;
    if (scientific) {
        *p++ = digits[0];
        // A single digit gets no point: 1e-05 rather than 1.0e-05.
        if (nd > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, std::size_t(nd - 1));
            p += nd - 1;
        }
        *p++ = 'e';
        // decpt counts from before the first digit, while the written exponent counts from after
        // it, hence the minus one. This restores the value of e.
        int ex = decpt - 1;
        *p++ = ex < 0 ? '-' : '+';
        if (ex < 0) ex = -ex;
        // The exponent has at least two digits: 5 becomes "05", while 100 stays "100".
        if (ex < 10) *p++ = '0';
        p = std::to_chars(p, p + 8, ex).ptr;
        return std::size_t(p - out);
    }
    // The value is below 0.1 here or has its first digit right after the point. For 0.00123 the
    // digits are 123 and decpt is -2, so two zeros follow "0." and the result is "0.00123".
    if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -decpt; ++i) *p++ = '0';
        std::memcpy(p, digits, std::size_t(nd));
        p += nd;
    } else if (decpt >= nd) {
        std::memcpy(p, digits, std::size_t(nd));
        p += nd;
        for (int i = nd; i < decpt; ++i) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
    } else {
        // The point falls inside the digits: 12345 with decpt 3 is split into "123" and "45".
        std::memcpy(p, digits, std::size_t(decpt));
        p += decpt;
        *p++ = '.';
        std::memcpy(p, digits + decpt, std::size_t(nd - decpt));
        p += nd - decpt;
    }
    return std::size_t(p - out);
}

template <typename T>
inline std::size_t int_text(T v, char *out) {
    // Writes no terminating NUL; the returned length is the only end mark. `out` needs 24 chars,
    // and the longest 64-bit integer takes 20 with its sign, so the conversion cannot run out of
    // room.
    return std::size_t(std::to_chars(out, out + 24, v).ptr - out);
}

// ------------------------------------------------------------------ MD5

class Md5 {
  public:
    Md5() { reset(); }
    // Starts a new message. buf_ need not be cleared, because fill_ = 0 marks all of its bytes as
    // stale. Call this before reusing the object after hex(), which leaves the padding mixed into
    // the state.
    void reset() {
        a_ = 0x67452301u;
        b_ = 0xefcdab89u;
        c_ = 0x98badcfeu;
        d_ = 0x10325476u;
        len_ = 0;
        fill_ = 0;
    }
    void update(const unsigned char *p, std::size_t n) {
        len_ += n;
        // A partly filled block must be completed first, since the blocks have to be hashed in
        // message order. If the new bytes do not complete it, they are only stored and no block is
        // processed.
        if (fill_) {
            const std::size_t take = std::min(n, std::size_t(64) - fill_);
            std::memcpy(buf_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ < 64) return;
            block(buf_);
            fill_ = 0;
        }
        // Whole blocks are hashed straight from the caller's memory without a copy. buf_ is empty
        // at this point, so the remaining 0 to 63 bytes can go to its start.
        for (; n >= 64; p += 64, n -= 64) block(p);
        if (n) {
            std::memcpy(buf_, p, n);
            fill_ = n;
        }
    }
    void update(const char *p, std::size_t n) {
        update(reinterpret_cast<const unsigned char *>(p), n);
    }
    // 32 lowercase hexadecimal characters.
    void hex(char *out) {
        // The bit length is taken before padding, because the update() calls below also add to
        // len_. This method finishes the message: further updates would continue after the
        // padding.
        const std::uint64_t bits = len_ * 8;
        static const unsigned char pad[64] = {0x80};
        // Pads with 0x80 and zeros until 8 bytes are left in a block. With 3 bytes pending padlen
        // is 53, and 3 + 53 + 8 = 64. With 60 pending the length no longer fits, so padlen is 60
        // and the padding runs into a second block: 60 + 60 + 8 = 128. The result is between 1 and
        // 64, so pad is long enough.
        const std::size_t padlen = fill_ < 56 ? 56 - fill_ : 120 - fill_;
        update(pad, padlen);
        unsigned char lb[8];
        for (int i = 0; i < 8; ++i) lb[i] = static_cast<unsigned char>(bits >> (8 * i));
        // These 8 bytes fill the block exactly, which makes update() process it at once. The state
        // words may be read only after this call.
        update(lb, 8);
        const std::uint32_t words[4] = {a_, b_, c_, d_};
        static const char hx[] = "0123456789abcdef";
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i) {
                // Each word is written from its lowest byte up, but each byte has its high half
                // first: the word 0x67452301 would print as "01234567".
                const unsigned byte = (words[w] >> (8 * i)) & 0xffu;
                *out++ = hx[byte >> 4];
                *out++ = hx[byte & 15];
            }
    }

  private:
    // c must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The steps
    // use 4 to 23.
    static std::uint32_t rol(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    // One 64-byte block, the 64 steps written out (RFC 1321, 3.4).
    void block(const unsigned char *p) {
        std::uint32_t M[16];
        // Words are assembled byte by byte, lowest first, so the result depends neither on the
        // machine's byte order nor on the alignment of p.
        for (int i = 0; i < 16; ++i)
            M[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) |
                   (std::uint32_t(p[4 * i + 2]) << 16) | (std::uint32_t(p[4 * i + 3]) << 24);
        std::uint32_t A = a_, B = b_, C = c_, D = d_;
// A bitwise choice: where a bit of x is set the result takes y, otherwise z. This form needs one
// operation fewer than (x & y) | (~x & z). MD5_G is the same choice with z as the selector between
// x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to three statements, so it must not be the unbraced body of an if or a loop. Parameter f
// is pasted onto MD5_ to pick the round function.
#define MD5_STEP(f, a, b, c, d, x, t, s)       \
    (a) += MD5_##f((b), (c), (d)) + (x) + (t); \
    (a) = rol((a), (s));                       \
    (a) += (b);
        // Instead of moving values between registers after each step, the calls rotate the names
        // A, D, C, B. Each step depends on the one before it, so the order is fixed.
        MD5_STEP(F, A, B, C, D, M[0], 0xd76aa478u, 7);
        MD5_STEP(F, D, A, B, C, M[1], 0xe8c7b756u, 12);
        MD5_STEP(F, C, D, A, B, M[2], 0x242070dbu, 17);
        MD5_STEP(F, B, C, D, A, M[3], 0xc1bdceeeu, 22);
        MD5_STEP(F, A, B, C, D, M[4], 0xf57c0fafu, 7);
        MD5_STEP(F, D, A, B, C, M[5], 0x4787c62au, 12);
        MD5_STEP(F, C, D, A, B, M[6], 0xa8304613u, 17);
        MD5_STEP(F, B, C, D, A, M[7], 0xfd469501u, 22);
        MD5_STEP(F, A, B, C, D, M[8], 0x698098d8u, 7);
        MD5_STEP(F, D, A, B, C, M[9], 0x8b44f7afu, 12);
        MD5_STEP(F, C, D, A, B, M[10], 0xffff5bb1u, 17);
        MD5_STEP(F, B, C, D, A, M[11], 0x895cd7beu, 22);
        MD5_STEP(F, A, B, C, D, M[12], 0x6b901122u, 7);
        MD5_STEP(F, D, A, B, C, M[13], 0xfd987193u, 12);
        MD5_STEP(F, C, D, A, B, M[14], 0xa679438eu, 17);
        MD5_STEP(F, B, C, D, A, M[15], 0x49b40821u, 22);
        // The second round reads the words in steps of five modulo 16: 1, 6, 11, 0 and so on.
        MD5_STEP(G, A, B, C, D, M[1], 0xf61e2562u, 5);
        MD5_STEP(G, D, A, B, C, M[6], 0xc040b340u, 9);
        MD5_STEP(G, C, D, A, B, M[11], 0x265e5a51u, 14);
        MD5_STEP(G, B, C, D, A, M[0], 0xe9b6c7aau, 20);
        MD5_STEP(G, A, B, C, D, M[5], 0xd62f105du, 5);
        MD5_STEP(G, D, A, B, C, M[10], 0x02441453u, 9);
        MD5_STEP(G, C, D, A, B, M[15], 0xd8a1e681u, 14);
        MD5_STEP(G, B, C, D, A, M[4], 0xe7d3fbc8u, 20);
        MD5_STEP(G, A, B, C, D, M[9], 0x21e1cde6u, 5);
        MD5_STEP(G, D, A, B, C, M[14], 0xc33707d6u, 9);
        MD5_STEP(G, C, D, A, B, M[3], 0xf4d50d87u, 14);
        MD5_STEP(G, B, C, D, A, M[8], 0x455a14edu, 20);
        MD5_STEP(G, A, B, C, D, M[13], 0xa9e3e905u, 5);
        MD5_STEP(G, D, A, B, C, M[2], 0xfcefa3f8u, 9);
        MD5_STEP(G, C, D, A, B, M[7], 0x676f02d9u, 14);
        MD5_STEP(G, B, C, D, A, M[12], 0x8d2a4c8au, 20);
        // The third round starts at word 5 and advances by three modulo 16.
        MD5_STEP(H, A, B, C, D, M[5], 0xfffa3942u, 4);
        MD5_STEP(H, D, A, B, C, M[8], 0x8771f681u, 11);
        MD5_STEP(H, C, D, A, B, M[11], 0x6d9d6122u, 16);
        MD5_STEP(H, B, C, D, A, M[14], 0xfde5380cu, 23);
        MD5_STEP(H, A, B, C, D, M[1], 0xa4beea44u, 4);
        MD5_STEP(H, D, A, B, C, M[4], 0x4bdecfa9u, 11);
        MD5_STEP(H, C, D, A, B, M[7], 0xf6bb4b60u, 16);
        MD5_STEP(H, B, C, D, A, M[10], 0xbebfbc70u, 23);
        MD5_STEP(H, A, B, C, D, M[13], 0x289b7ec6u, 4);
        MD5_STEP(H, D, A, B, C, M[0], 0xeaa127fau, 11);
        MD5_STEP(H, C, D, A, B, M[3], 0xd4ef3085u, 16);
        MD5_STEP(H, B, C, D, A, M[6], 0x04881d05u, 23);
        MD5_STEP(H, A, B, C, D, M[9], 0xd9d4d039u, 4);
        MD5_STEP(H, D, A, B, C, M[12], 0xe6db99e5u, 11);
        MD5_STEP(H, C, D, A, B, M[15], 0x1fa27cf8u, 16);
        MD5_STEP(H, B, C, D, A, M[2], 0xc4ac5665u, 23);
        // The fourth round starts at word 0 and advances by seven modulo 16.
        MD5_STEP(I, A, B, C, D, M[0], 0xf4292244u, 6);
        MD5_STEP(I, D, A, B, C, M[7], 0x432aff97u, 10);
        MD5_STEP(I, C, D, A, B, M[14], 0xab9423a7u, 15);
        MD5_STEP(I, B, C, D, A, M[5], 0xfc93a039u, 21);
        MD5_STEP(I, A, B, C, D, M[12], 0x655b59c3u, 6);
        MD5_STEP(I, D, A, B, C, M[3], 0x8f0ccc92u, 10);
        MD5_STEP(I, C, D, A, B, M[10], 0xffeff47du, 15);
        MD5_STEP(I, B, C, D, A, M[1], 0x85845dd1u, 21);
        MD5_STEP(I, A, B, C, D, M[8], 0x6fa87e4fu, 6);
        MD5_STEP(I, D, A, B, C, M[15], 0xfe2ce6e0u, 10);
        MD5_STEP(I, C, D, A, B, M[6], 0xa3014314u, 15);
        MD5_STEP(I, B, C, D, A, M[13], 0x4e0811a1u, 21);
        MD5_STEP(I, A, B, C, D, M[4], 0xf7537e82u, 6);
        MD5_STEP(I, D, A, B, C, M[11], 0xbd3af235u, 10);
        MD5_STEP(I, C, D, A, B, M[2], 0x2ad7d2bbu, 15);
        MD5_STEP(I, B, C, D, A, M[9], 0xeb86d391u, 21);
#undef MD5_STEP
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F
        // The block's result is added to the state it started from, modulo 2^32; this chains it to
        // the blocks before.
        a_ += A;
        b_ += B;
        c_ += C;
        d_ += D;
    }
    std::uint32_t a_, b_, c_, d_;
    // Counts bytes, not bits, and includes those still waiting in buf_.
    std::uint64_t len_;
    unsigned char buf_[64];
    // Number of valid bytes at the start of buf_. Between calls it is 0 to 63, as a full block is
    // hashed immediately.
    std::size_t fill_;
};

// ------------------------------------------------------------------ MD5, 8 at once

// Eight short messages (at most 55 bytes each: one block) hashed side by
// side, one message per vector lane.
constexpr std::size_t kMd5Lanes = 8;
// The 0x80 mark and the 8-byte length must share the block with the message: 55 + 1 + 8 = 64.
constexpr std::size_t kMd5ShortMax = 55;
// A GCC/Clang vector type of 32 bytes. Arithmetic and shifts on it work lane by lane, and a scalar
// operand is applied to all lanes.
typedef std::uint32_t Md5Vec __attribute__((vector_size(4 * kMd5Lanes)));

// Needs count <= kMd5Lanes and every len at most kMd5ShortMax; neither is checked. Digests are 32
// characters without a NUL, and only the first count entries of hex are written.
inline void md5_short_lanes(const char *const *msg, const std::size_t *len, std::size_t count,
                            char (*hex)[32]) {
    alignas(32) unsigned char blocks[kMd5Lanes][64];
    for (std::size_t l = 0; l < kMd5Lanes; ++l) {
        unsigned char *b = blocks[l];
        // Unused lanes hash an empty message, so that the vectors hold defined values. Their msg
        // and len entries are not read.
        const std::size_t n = l < count ? len[l] : 0;
        if (n) std::memcpy(b, msg[l], n);
        b[n] = 0x80;
        // Clears up to the length field. At n = 55 the size is 0; a longer message would make the
        // unsigned size wrap around to a huge number.
        std::memset(b + n + 1, 0, 56 - n - 1);
        const std::uint64_t bits = std::uint64_t(n) * 8;
        for (int i = 0; i < 8; ++i) b[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    Md5Vec M[16];
    // Transposes the blocks: M[j] holds word j of all eight messages, so one vector step advances
    // every message together.
    for (int j = 0; j < 16; ++j)
        for (std::size_t l = 0; l < kMd5Lanes; ++l) {
            const unsigned char *q = blocks[l] + 4 * j;
            M[j][l] = std::uint32_t(q[0]) | (std::uint32_t(q[1]) << 8) |
                      (std::uint32_t(q[2]) << 16) | (std::uint32_t(q[3]) << 24);
        }
    Md5Vec A, B, C, D;
    for (std::size_t l = 0; l < kMd5Lanes; ++l) {
        A[l] = 0x67452301u;
        B[l] = 0xefcdab89u;
        C[l] = 0x98badcfeu;
        D[l] = 0x10325476u;
    }
    // Kept for the final addition. All messages are a single block, so the starting state is the
    // initial constants and no chaining is needed.
    const Md5Vec A0 = A, B0 = B, C0 = C, D0 = D;
#define MD5V_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5V_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5V_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5V_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Same step as the scalar MD5_STEP, but the rotation is written out because Md5::rol takes a
// single 32-bit word. The tables of words, constants and shifts below must stay the same as in
// Md5::block, or short and long messages would be hashed differently.
#define MD5V_STEP(f, a, b, c, d, x, t, s)       \
    (a) += MD5V_##f((b), (c), (d)) + (x) + (t); \
    (a) = ((a) << (s)) | ((a) >> (32 - (s)));   \
    (a) += (b);
    MD5V_STEP(F, A, B, C, D, M[0], 0xd76aa478u, 7);
    MD5V_STEP(F, D, A, B, C, M[1], 0xe8c7b756u, 12);
    MD5V_STEP(F, C, D, A, B, M[2], 0x242070dbu, 17);
    MD5V_STEP(F, B, C, D, A, M[3], 0xc1bdceeeu, 22);
    MD5V_STEP(F, A, B, C, D, M[4], 0xf57c0fafu, 7);
    MD5V_STEP(F, D, A, B, C, M[5], 0x4787c62au, 12);
    MD5V_STEP(F, C, D, A, B, M[6], 0xa8304613u, 17);
    MD5V_STEP(F, B, C, D, A, M[7], 0xfd469501u, 22);
    MD5V_STEP(F, A, B, C, D, M[8], 0x698098d8u, 7);
    MD5V_STEP(F, D, A, B, C, M[9], 0x8b44f7afu, 12);
    MD5V_STEP(F, C, D, A, B, M[10], 0xffff5bb1u, 17);
    MD5V_STEP(F, B, C, D, A, M[11], 0x895cd7beu, 22);
    MD5V_STEP(F, A, B, C, D, M[12], 0x6b901122u, 7);
    MD5V_STEP(F, D, A, B, C, M[13], 0xfd987193u, 12);
    MD5V_STEP(F, C, D, A, B, M[14], 0xa679438eu, 17);
    MD5V_STEP(F, B, C, D, A, M[15], 0x49b40821u, 22);
    MD5V_STEP(G, A, B, C, D, M[1], 0xf61e2562u, 5);
    MD5V_STEP(G, D, A, B, C, M[6], 0xc040b340u, 9);
    MD5V_STEP(G, C, D, A, B, M[11], 0x265e5a51u, 14);
    MD5V_STEP(G, B, C, D, A, M[0], 0xe9b6c7aau, 20);
    MD5V_STEP(G, A, B, C, D, M[5], 0xd62f105du, 5);
    MD5V_STEP(G, D, A, B, C, M[10], 0x02441453u, 9);
    MD5V_STEP(G, C, D, A, B, M[15], 0xd8a1e681u, 14);
    MD5V_STEP(G, B, C, D, A, M[4], 0xe7d3fbc8u, 20);
    MD5V_STEP(G, A, B, C, D, M[9], 0x21e1cde6u, 5);
    MD5V_STEP(G, D, A, B, C, M[14], 0xc33707d6u, 9);
    MD5V_STEP(G, C, D, A, B, M[3], 0xf4d50d87u, 14);
    MD5V_STEP(G, B, C, D, A, M[8], 0x455a14edu, 20);
    MD5V_STEP(G, A, B, C, D, M[13], 0xa9e3e905u, 5);
    MD5V_STEP(G, D, A, B, C, M[2], 0xfcefa3f8u, 9);
    MD5V_STEP(G, C, D, A, B, M[7], 0x676f02d9u, 14);
    MD5V_STEP(G, B, C, D, A, M[12], 0x8d2a4c8au, 20);
    MD5V_STEP(H, A, B, C, D, M[5], 0xfffa3942u, 4);
    MD5V_STEP(H, D, A, B, C, M[8], 0x8771f681u, 11);
    MD5V_STEP(H, C, D, A, B, M[11], 0x6d9d6122u, 16);
    MD5V_STEP(H, B, C, D, A, M[14], 0xfde5380cu, 23);
    MD5V_STEP(H, A, B, C, D, M[1], 0xa4beea44u, 4);
    MD5V_STEP(H, D, A, B, C, M[4], 0x4bdecfa9u, 11);
    MD5V_STEP(H, C, D, A, B, M[7], 0xf6bb4b60u, 16);
    MD5V_STEP(H, B, C, D, A, M[10], 0xbebfbc70u, 23);
    MD5V_STEP(H, A, B, C, D, M[13], 0x289b7ec6u, 4);
    MD5V_STEP(H, D, A, B, C, M[0], 0xeaa127fau, 11);
    MD5V_STEP(H, C, D, A, B, M[3], 0xd4ef3085u, 16);
    MD5V_STEP(H, B, C, D, A, M[6], 0x04881d05u, 23);
    MD5V_STEP(H, A, B, C, D, M[9], 0xd9d4d039u, 4);
    MD5V_STEP(H, D, A, B, C, M[12], 0xe6db99e5u, 11);
    MD5V_STEP(H, C, D, A, B, M[15], 0x1fa27cf8u, 16);
    MD5V_STEP(H, B, C, D, A, M[2], 0xc4ac5665u, 23);
    MD5V_STEP(I, A, B, C, D, M[0], 0xf4292244u, 6);
    MD5V_STEP(I, D, A, B, C, M[7], 0x432aff97u, 10);
    MD5V_STEP(I, C, D, A, B, M[14], 0xab9423a7u, 15);
    MD5V_STEP(I, B, C, D, A, M[5], 0xfc93a039u, 21);
    MD5V_STEP(I, A, B, C, D, M[12], 0x655b59c3u, 6);
    MD5V_STEP(I, D, A, B, C, M[3], 0x8f0ccc92u, 10);
    MD5V_STEP(I, C, D, A, B, M[10], 0xffeff47du, 15);
    MD5V_STEP(I, B, C, D, A, M[1], 0x85845dd1u, 21);
    MD5V_STEP(I, A, B, C, D, M[8], 0x6fa87e4fu, 6);
    MD5V_STEP(I, D, A, B, C, M[15], 0xfe2ce6e0u, 10);
    MD5V_STEP(I, C, D, A, B, M[6], 0xa3014314u, 15);
    MD5V_STEP(I, B, C, D, A, M[13], 0x4e0811a1u, 21);
    MD5V_STEP(I, A, B, C, D, M[4], 0xf7537e82u, 6);
    MD5V_STEP(I, D, A, B, C, M[11], 0xbd3af235u, 10);
    MD5V_STEP(I, C, D, A, B, M[2], 0x2ad7d2bbu, 15);
    MD5V_STEP(I, B, C, D, A, M[9], 0xeb86d391u, 21);
#undef MD5V_STEP
#undef MD5V_I
#undef MD5V_H
#undef MD5V_G
#undef MD5V_F
    A += A0;
    B += B0;
    C += C0;
    D += D0;
    static const char hx[] = "0123456789abcdef";
    // Only the used lanes are written out, in the same byte order as Md5::hex.
    for (std::size_t l = 0; l < count; ++l) {
        const std::uint32_t words[4] = {A[l], B[l], C[l], D[l]};
        char *out = hex[l];
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i) {
                const unsigned byte = (words[w] >> (8 * i)) & 0xffu;
                *out++ = hx[byte >> 4];
                *out++ = hx[byte & 15];
            }
    }
}

// Hashes messages as they come: short ones eight at a time, longer ones
// one by one; each digest goes to put(i, hex) under the index it came with.
template <typename Put>
class Md5Batch {
  public:
    explicit Md5Batch(Put put) : put_(put) {}
    // Destruction does not flush, so flush() must be called after the last add(), or up to seven
    // waiting messages never reach put.
    ~Md5Batch() = default;
    // `msg` must stay valid until the next flush().
    void add(std::size_t i, const char *msg, std::size_t n) {
        // A long message is reported before add() returns, while short ones wait. Adding a short
        // message 0 and then a long message 1 can therefore call put for 1 first, so put must rely
        // on the index and not on the order of calls.
        if (n > kMd5ShortMax) {
            char h[32];
            one_.reset();
            one_.update(msg, n);
            one_.hex(h);
            put_(i, h);
            return;
        }
        // Only the pointer is stored, not the text. A full batch is flushed by the add() that
        // completes it, so count_ is below kMd5Lanes whenever add() is entered.
        msg_[count_] = msg;
        len_[count_] = n;
        idx_[count_] = i;
        if (++count_ == kMd5Lanes) flush();
    }
    void flush() {
        // Calling this with nothing waiting does nothing, so a final flush() is fine even if the
        // last add() has just emptied the batch.
        if (!count_) return;
        md5_short_lanes(msg_, len_, count_, hex_);
        // put must not call add() or flush() on this object: count_ is reset only after the loop,
        // so a nested add() could write past the arrays. The digest lives in hex_ and is
        // overwritten by a later batch, so put has to copy what it keeps.
        for (std::size_t l = 0; l < count_; ++l) put_(idx_[l], hex_[l]);
        count_ = 0;
    }

  private:
    Put put_;
    Md5 one_;
    const char *msg_[kMd5Lanes];
    std::size_t len_[kMd5Lanes];
    std::size_t idx_[kMd5Lanes];
    std::size_t count_ = 0;
    char hex_[kMd5Lanes][32];
};

// ------------------------------------------------------------------ levels

// The sampling level of `freq`: thresholds in storage (descending) order;
// the first one that `freq` exceeds at position idx gives n - idx - 1, none 0.
inline int sampling_level(double freq, const std::vector<double> &thresholds) {
    // With thresholds {8, 4, 2}, a freq of 9 gives level 2 and 5 gives level 1. A freq of 3
    // exceeds only the last one and gives 0, the same as exceeding none. The comparison is strict,
    // so exactly 8 falls to level 1, and NaN gives 0.
    const std::size_t n = thresholds.size();
    for (std::size_t idx = 0; idx < n; ++idx)
        if (freq > thresholds[idx]) return int(n - idx - 1);
    return 0;
}

// Positions of the weights strictly above `threshold`, in order; when more
// than `cap` pass, the `cap` heaviest, heaviest first.
inline std::vector<std::int64_t> select_rows(const double *adjusted, std::size_t n,
                                             double threshold, std::size_t cap) {
    std::vector<std::int64_t> keep;
    // A NaN weight fails the comparison and is dropped, which also keeps NaN out of the ordering
    // used below.
    for (std::size_t i = 0; i < n; ++i)
        if (adjusted[i] > threshold) keep.push_back(std::int64_t(i));
    // The order of the result depends on this branch. For weights {1, 5, 3, 4} and threshold 2, a
    // cap of 3 returns rows 1, 2, 3 in row order, while a cap of 2 returns rows 1, 3 by weight.
    if (keep.size() > cap) {
        auto heavier = [adjusted](std::int64_t a, std::int64_t b) {
            return adjusted[a] > adjusted[b];
        };
        // Moves the cap heaviest rows to the front without sorting the others, so only those kept
        // are sorted afterwards. Among equal weights at the cut, which rows stay is unspecified,
        // and so is the order of ties in the result.
        std::nth_element(keep.begin(), keep.begin() + std::ptrdiff_t(cap), keep.end(), heavier);
        keep.resize(cap);
        std::sort(keep.begin(), keep.end(), heavier);
    }
    return keep;
}

// ------------------------------------------------------------------ cells

// Write the ASCII text `s` (length n <= width) into a UCS4 cell of `width`
// characters, NUL-padded.
inline void put_cell(std::uint32_t *cell, std::size_t width, const char *s, std::size_t n) {
    std::size_t i = 0;
    // Text beyond width is cut off. The cast to unsigned char keeps a byte of 0x80 or above from
    // being sign-extended into a huge code point.
    for (; i < n && i < width; ++i) cell[i] = static_cast<unsigned char>(s[i]);
    // Overwrites whatever the cell held before. A text that fills the cell exactly has no NUL
    // after it, so readers must also stop at width.
    for (; i < width; ++i) cell[i] = 0;
}

// Append the UTF-8 form of a UCS4 cell (up to its first NUL); false when a
// code point cannot be encoded (a surrogate or beyond U+10FFFF).
inline bool append_utf8(std::string &out, const std::uint32_t *cell, std::size_t width) {
    // On failure, the characters before the bad one have already been appended to out, so a caller
    // that goes on using out must cut it back itself.
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint32_t c = cell[i];
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            // The leading byte carries the top bits and each following byte six more. U+00E9 gives
            // 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // The surrogate range lies within the three-byte range, so it has to be ruled out
            // before any byte of this character is written.
            if (c >= 0xD800 && c <= 0xDFFF) return false;
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace tessaryn::analytics
