// Md5Digest computes an MD5 digest incrementally; it owns its OpenSSL context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tracker {

class Md5Digest {
 public:
  static constexpr int kSize = 16;
  using Value = std::array<uint8_t, kSize>;

  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything fed so far; the object must not be updated afterwards.
  Value finish();

  static Value of(const void* data, size_t size);

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace tracker
