#pragma once
// Keyed SipHash over a byte stream, and the hash inputs of the key types the
// containers are used with. Hashes never leave the process: they pick shards and
// table slots under run-time keys.
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quelt_sync {

static_assert(std::endian::native == std::endian::little,
              "hash inputs feed integers as their little-endian bytes");

// SipHash-C-D with a 128-bit key (k0, k1), fed incrementally, finished to 64 bits.
template <int CRounds, int DRounds>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += len;
    // Top up a partial word left by the previous write.
    while (ntail_ != 0 && len != 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
      --len;
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
    for (; len >= 8; len -= 8, p += 8) {
      std::uint64_t m;
      std::memcpy(&m, p, 8);
      compress(m);
    }
    for (; len != 0; --len) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_++);
  }

  std::uint64_t finish() const {
    SipHasher h = *this;
    std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | h.tail_;
    h.compress(b);
    h.v2_ ^= 0xff;
    for (int i = 0; i < DRounds; ++i) h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CRounds; ++i) round();
    v0_ ^= m;
  }

  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;

// SipHash-1-3 of one byte string.
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) {
  SipHasher13 h(k0, k1);
  h.write(data, len);
  return h.finish();
}

// Hash inputs. A key type T of the concurrent map provides
// `void hash_input(SipHasher13&, const T&)` next to T (found by argument-dependent
// lookup), feeding the same bytes for equal keys.
template <std::integral T>
void hash_input(SipHasher13& h, T value) {
  h.write(&value, sizeof value);
}

// A terminator keeps ("ab", "c") apart from ("a", "bc") when strings are chained.
inline void hash_input(SipHasher13& h, std::string_view text) {
  h.write(text.data(), text.size());
  const unsigned char end = 0xff;
  h.write(&end, 1);
}

}  // namespace quelt_sync
