#include "internal/base/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TESSARON_BASE64_AVX2 1
#endif

namespace tessaron::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;
// Set in a quad's decoded word when one of its four characters is not in the
// alphabet (CR, LF and '=' included), which sends the quad to the slow path.
constexpr std::uint32_t kBadQuad = 0x80000000u;

struct DecodeTables {
  std::array<std::uint8_t, 256> value{};
  // shifted[k][c]: the 6 bits of c already moved to their place for position k
  // of a quad, so that a whole quad decodes with four loads and three ORs.
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr DecodeTables makeDecodeTables() {
  DecodeTables t;
  for (auto& v : t.value) v = kNotInAlphabet;
  for (std::uint8_t i = 0; i < 64; ++i) t.value[static_cast<unsigned char>(kAlphabet[i])] = i;
  for (int c = 0; c < 256; ++c) {
    for (int k = 0; k < 4; ++k) {
      t.shifted[k][c] =
          t.value[c] == kNotInAlphabet ? kBadQuad : std::uint32_t{t.value[c]} << (6 * (3 - k));
    }
  }
  return t;
}

constexpr DecodeTables kTables = makeDecodeTables();

enum class FailureKind { kCharacter, kMissingPadding, kPadding, kAfterPadding };

struct Failure {
  FailureKind kind;
  std::size_t offset;
};

Error describe(const Failure& f) {
  switch (f.kind) {
    case FailureKind::kCharacter:
      return Error("invalid base64 character at offset " + std::to_string(f.offset));
    case FailureKind::kMissingPadding:
      return Error("base64 text is not padded to a multiple of 4 characters");
    case FailureKind::kPadding:
      return Error("misplaced base64 padding at offset " + std::to_string(f.offset));
    case FailureKind::kAfterPadding:
      break;
  }
  return Error("base64 data after the padding at offset " + std::to_string(f.offset));
}

inline void putWord(unsigned char* out, std::uint32_t word) {
  out[0] = static_cast<unsigned char>(word >> 16);
  out[1] = static_cast<unsigned char>(word >> 8);
  out[2] = static_cast<unsigned char>(word);
}

// The vector path writes 32 bytes for every 24 it decodes.
constexpr std::size_t kOutputSlack = 8;

#ifdef TESSARON_BASE64_AVX2
// Decodes whole blocks of 32 alphabet characters (no CR, LF or padding) and
// stops before the first block holding anything else; returns the number of
// characters consumed, always a multiple of 32, having written 3/4 as many
// bytes (plus kOutputSlack bytes of scratch after them).
//
// Each character is classified by its two nibbles: hiClass[high nibble] names
// the group of rows the high nibble belongs to, loRows[low nibble] the groups
// in which that low nibble is a letter of the alphabet; a character is valid
// when the two share a bit. The value is the character plus an offset chosen by
// the high nibble ('/' shares its nibble with '+' and gets its own entry).
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const unsigned char* in, std::size_t n,
                                                             unsigned char* out) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Groups: 0x01 '+' '/' (0x2_), 0x02 digits (0x3_), 0x04 0x4_ and 0x6_, 0x08 0x5_ and 0x7_.
  const __m256i hiClass =
      _mm256_setr_epi8(0, 0, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                       0x02, 0x04, 0x08, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i loRows = _mm256_setr_epi8(0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E,
                                          0x0E, 0x0C, 0x05, 0x04, 0x04, 0x04, 0x05,  //
                                          0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E,
                                          0x0E, 0x0C, 0x05, 0x04, 0x04, 0x04, 0x05);
  // Indexed by high nibble, minus one for '/': 1 '/', 2 '+', 3 digits, 4-5 upper, 6-7 lower case.
  const __m256i offsets =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                       0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pairWeights = _mm256_set1_epi32(0x01400140);  // a*64 + b, c*64 + d
  const __m256i quadWeights = _mm256_set1_epi32(0x00011000);  // ab*4096 + cd
  const __m256i toBigEndian =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i joinLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

  std::size_t done = 0;
  while (n - done >= 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_and_si256(text, nibble);
    const __m256i valid =
        _mm256_and_si256(_mm256_shuffle_epi8(loRows, lo), _mm256_shuffle_epi8(hiClass, hi));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(valid, _mm256_setzero_si256())) != 0) break;
    const __m256i index = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(text, slash));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, index));
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairWeights), quadWeights);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, toBigEndian), joinLanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), bytes);
    done += 32;
  }
  return done;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// One pass of decoding over text into out. Whole quads go through the table
// (and the AVX2 path where the processor has it); a quad holding a line break,
// padding or a character outside the alphabet is read character by character,
// which also finds every error.
class Decoder {
 public:
  // out has room for text.size() / 4 * 3 + kOutputSlack bytes.
  Decoder(std::string_view text, unsigned char* out)
      : in_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), out_(out) {}

  // The number of bytes decoded, or where and why the text is not base64.
  std::expected<std::size_t, Failure> Run() {
    const unsigned char* start = out_;
    for (;;) {
      fastQuads();
      std::uint32_t word = 0;
      TESSARON_ASSIGN_OR_RETURN(const int have, slowQuad(word));
      if (have == 0) break;  // the end of the text, between two quads
      if (have == 4) {
        putWord(out_, word);
        out_ += 3;
        continue;
      }
      TESSARON_TRY(finishPadding(word, have));
      break;
    }
    return static_cast<std::size_t>(out_ - start);
  }

 private:
  // Decodes quads without CR, LF or padding, as many as come in a row.
  void fastQuads() {
#ifdef TESSARON_BASE64_AVX2
    if (n_ - i_ >= 32 && haveAvx2()) {
      const std::size_t used = decodeBlocksAvx2(in_ + i_, n_ - i_, out_);
      i_ += used;
      out_ += used / 4 * 3;
    }
#endif
    const auto& shifted = kTables.shifted;
    while (n_ - i_ >= 4) {
      const std::uint32_t word = shifted[0][in_[i_]] | shifted[1][in_[i_ + 1]] |
                                 shifted[2][in_[i_ + 2]] | shifted[3][in_[i_ + 3]];
      if ((word & kBadQuad) != 0) return;
      putWord(out_, word);
      out_ += 3;
      i_ += 4;
    }
  }

  // Reads one quad character by character into word, skipping CR and LF.
  // Returns how many alphabet characters it holds: 4 for a whole quad, 0 at the
  // end of the text, 2 or 3 when padding follows (consumed by finishPadding).
  std::expected<int, Failure> slowQuad(std::uint32_t& word) {
    int have = 0;
    while (have < 4) {
      if (i_ == n_) {
        if (have == 0) return 0;
        return std::unexpected(Failure{FailureKind::kMissingPadding, n_});
      }
      const unsigned char c = in_[i_];
      if (c == '\r' || c == '\n') {
        ++i_;
        continue;
      }
      const std::uint8_t v = kTables.value[c];
      if (v == kNotInAlphabet) {
        if (c != '=') return std::unexpected(Failure{FailureKind::kCharacter, i_});
        if (have < 2) return std::unexpected(Failure{FailureKind::kPadding, i_});
        return have;
      }
      word = (word << 6) | v;
      ++have;
      ++i_;
    }
    return have;
  }

  // At the first '=' after have (2 or 3) characters of the last quad: checks
  // that the padding completes the quad and ends the text (line breaks aside),
  // and writes the quad's bytes ("xx==" carries one, "xxx=" two; the bits left
  // over are dropped).
  std::expected<void, Failure> finishPadding(std::uint32_t word, int have) {
    ++i_;
    if (have == 2) {
      skipLineBreaks();
      if (i_ == n_) return std::unexpected(Failure{FailureKind::kMissingPadding, n_});
      if (in_[i_] != '=') {
        const bool inAlphabet = kTables.value[in_[i_]] != kNotInAlphabet;
        return std::unexpected(
            Failure{inAlphabet ? FailureKind::kPadding : FailureKind::kCharacter, i_});
      }
      ++i_;
    }
    skipLineBreaks();
    if (i_ != n_) return std::unexpected(Failure{FailureKind::kAfterPadding, i_});
    if (have == 2) {
      *out_++ = static_cast<unsigned char>(word >> 4);
    } else {
      *out_++ = static_cast<unsigned char>(word >> 10);
      *out_++ = static_cast<unsigned char>(word >> 2);
    }
    return {};
  }

  void skipLineBreaks() {
    while (i_ < n_ && (in_[i_] == '\r' || in_[i_] == '\n')) ++i_;
  }

  const unsigned char* in_;
  std::size_t n_;
  std::size_t i_ = 0;
  unsigned char* out_;
};

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string text;
  const std::size_t full = data.size() / 3;
  const std::size_t rest = data.size() % 3;
  const std::size_t size = (full + (rest != 0 ? 1 : 0)) * 4;
  // The second argument is not used: GCC 12's library passes the capacity there.
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t k = 0; k < full; ++k, in += 3, out += 4) {
      const std::uint32_t word = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      out[0] = kAlphabet[word >> 18];
      out[1] = kAlphabet[(word >> 12) & 0x3F];
      out[2] = kAlphabet[(word >> 6) & 0x3F];
      out[3] = kAlphabet[word & 0x3F];
    }
    if (rest != 0) {
      const std::uint32_t word =
          (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
      out[0] = kAlphabet[word >> 18];
      out[1] = kAlphabet[(word >> 12) & 0x3F];
      out[2] = rest == 2 ? kAlphabet[(word >> 6) & 0x3F] : '=';
      out[3] = '=';
    }
    return size;
  });
  return text;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string bytes;
  std::expected<std::size_t, Failure> decoded;
  bytes.resize_and_overwrite(text.size() / 4 * 3 + kOutputSlack, [&](char* out, std::size_t) {
    decoded = Decoder(text, reinterpret_cast<unsigned char*>(out)).Run();
    return decoded ? *decoded : 0;
  });
  if (!decoded) return Fail(describe(decoded.error()));
  return bytes;
}

}  // namespace tessaron::base
