/*
 * Computes digests of a byte span in memory. MD5 and SHA-256 share evp_hex, which differs between
 * them only in the algorithm passed and returns lower-case hex, while crc32 returns a number from
 * zlib.
 */
#include "dfu/checksum.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace orvik::dfu {

namespace {

std::string hex(const unsigned char* bytes, unsigned len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    // High half first: 0xa5 becomes "a5".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string evp_hex(const EVP_MD* md, std::span<const std::uint8_t> data) {
  // The unique_ptr frees the context on the throwing path too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // These only fail when memory runs out; the image cannot be hashed then.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    throw std::runtime_error("digest computation failed");
  // len is set by the algorithm: 16 bytes give 32 characters for MD5, 32 give 64 for SHA-256.
  return hex(out, len);
}

}  // namespace

std::string md5_hex(std::span<const std::uint8_t> data) { return evp_hex(EVP_md5(), data); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return evp_hex(EVP_sha256(), data); }

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  // Fetches zlib's starting value, which is also the result for empty data: 0.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  // zlib takes the length as uInt: feed images above 4 GiB in pieces.
  while (left > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    // Passing the running value back in makes the pieces give the same sum as one call over all
    // the data.
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace orvik::dfu
