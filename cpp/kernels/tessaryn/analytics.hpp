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
    if (std::isnan(x)) { std::memcpy(out, "nan", 3); return 3; }
    if (std::isinf(x)) {
        if (x < 0) { std::memcpy(out, "-inf", 4); return 4; }
        std::memcpy(out, "inf", 3); return 3;
    }
    char *p = out;
    if (std::signbit(x)) { *p++ = '-'; x = -x; }
    if (x == 0) { std::memcpy(p, "0.0", 3); return std::size_t(p - out) + 3; }
    // Integral values below the switch to exponents: their digits and ".0".
    constexpr double kIntegralLimit = std::is_same_v<T, float> ? 1e6 : 1e16;
    if (double(x) < kIntegralLimit && double(x) >= 1.0 && std::trunc(x) == x) {
        p = std::to_chars(p, p + 20, static_cast<std::int64_t>(x)).ptr;
        *p++ = '.';
        *p++ = '0';
        return std::size_t(p - out);
    }
    char buf[48];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // buf: d[.ddd]e(+|-)XX
    char digits[40];
    int nd = 0;
    const char *q = buf;
    for (; q < res.ptr && *q != 'e'; ++q)
        if (*q != '.') digits[nd++] = *q;
    int e = 0;
    std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), res.ptr, e);
    const int decpt = e + 1;  // value = 0.d1d2... * 10^decpt
    // Python decides on the digits of a double; NumPy decides on the value
    // of a float32 and switches to exponents from 1e6 upward.
    bool scientific;
    if constexpr (std::is_same_v<T, float>)
        scientific = double(x) < 1e-4 || double(x) >= 1e6;
    else
        scientific = decpt <= -4 || decpt > 16;
    if (scientific) {
        *p++ = digits[0];
        if (nd > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, std::size_t(nd - 1));
            p += nd - 1;
        }
        *p++ = 'e';
        int ex = decpt - 1;
        *p++ = ex < 0 ? '-' : '+';
        if (ex < 0) ex = -ex;
        if (ex < 10) *p++ = '0';
        p = std::to_chars(p, p + 8, ex).ptr;
        return std::size_t(p - out);
    }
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
    return std::size_t(std::to_chars(out, out + 24, v).ptr - out);
}

// ------------------------------------------------------------------ MD5

class Md5 {
  public:
    Md5() { reset(); }
    void reset() {
        a_ = 0x67452301u; b_ = 0xefcdab89u; c_ = 0x98badcfeu; d_ = 0x10325476u;
        len_ = 0; fill_ = 0;
    }
    void update(const unsigned char *p, std::size_t n) {
        len_ += n;
        if (fill_) {
            const std::size_t take = std::min(n, std::size_t(64) - fill_);
            std::memcpy(buf_ + fill_, p, take);
            fill_ += take; p += take; n -= take;
            if (fill_ < 64) return;
            block(buf_);
            fill_ = 0;
        }
        for (; n >= 64; p += 64, n -= 64) block(p);
        if (n) { std::memcpy(buf_, p, n); fill_ = n; }
    }
    void update(const char *p, std::size_t n) { update(reinterpret_cast<const unsigned char *>(p), n); }
    // 32 lowercase hexadecimal characters.
    void hex(char *out) {
        const std::uint64_t bits = len_ * 8;
        static const unsigned char pad[64] = {0x80};
        const std::size_t padlen = fill_ < 56 ? 56 - fill_ : 120 - fill_;
        update(pad, padlen);
        unsigned char lb[8];
        for (int i = 0; i < 8; ++i) lb[i] = static_cast<unsigned char>(bits >> (8 * i));
        update(lb, 8);
        const std::uint32_t words[4] = {a_, b_, c_, d_};
        static const char hx[] = "0123456789abcdef";
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i) {
                const unsigned byte = (words[w] >> (8 * i)) & 0xffu;
                *out++ = hx[byte >> 4];
                *out++ = hx[byte & 15];
            }
    }

  private:
    static std::uint32_t rol(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    void block(const unsigned char *p) {
        static const std::uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t M[16];
        for (int i = 0; i < 16; ++i)
            M[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) |
                   (std::uint32_t(p[4 * i + 2]) << 16) | (std::uint32_t(p[4 * i + 3]) << 24);
        std::uint32_t A = a_, B = b_, C = c_, D = d_;
        for (int i = 0; i < 64; ++i) {
            std::uint32_t F;
            int g;
            if (i < 16) { F = (B & C) | (~B & D); g = i; }
            else if (i < 32) { F = (D & B) | (~D & C); g = (5 * i + 1) & 15; }
            else if (i < 48) { F = B ^ C ^ D; g = (3 * i + 5) & 15; }
            else { F = C ^ (B | ~D); g = (7 * i) & 15; }
            F = F + A + K[i] + M[g];
            A = D; D = C; C = B;
            B = B + rol(F, S[i]);
        }
        a_ += A; b_ += B; c_ += C; d_ += D;
    }
    std::uint32_t a_, b_, c_, d_;
    std::uint64_t len_;
    unsigned char buf_[64];
    std::size_t fill_;
};

// ------------------------------------------------------------------ levels

// The sampling level of `freq`: thresholds in storage (descending) order;
// the first one that `freq` exceeds at position idx gives n - idx - 1, none 0.
inline int sampling_level(double freq, const std::vector<double> &thresholds) {
    const std::size_t n = thresholds.size();
    for (std::size_t idx = 0; idx < n; ++idx)
        if (freq > thresholds[idx]) return int(n - idx - 1);
    return 0;
}

// Positions of the weights strictly above `threshold`, in order; when more
// than `cap` pass, the `cap` heaviest, heaviest first.
inline std::vector<std::int64_t> select_rows(const double *adjusted, std::size_t n, double threshold,
                                             std::size_t cap) {
    std::vector<std::int64_t> keep;
    for (std::size_t i = 0; i < n; ++i)
        if (adjusted[i] > threshold) keep.push_back(std::int64_t(i));
    if (keep.size() > cap) {
        auto heavier = [adjusted](std::int64_t a, std::int64_t b) {
            return adjusted[a] > adjusted[b];
        };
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
    for (; i < n && i < width; ++i) cell[i] = static_cast<unsigned char>(s[i]);
    for (; i < width; ++i) cell[i] = 0;
}

// Append the UTF-8 form of a UCS4 cell (up to its first NUL); false when a
// code point cannot be encoded (a surrogate or beyond U+10FFFF).
inline bool append_utf8(std::string &out, const std::uint32_t *cell, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint32_t c = cell[i];
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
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
