/*
 * Feeds bytes through one OpenSSL MD5 context from construction to finish; of does the whole round
 * for a single buffer.
 */
#include "content/md5_digest.h"

#include <openssl/evp.h>

#include <new>

namespace tracker {

Md5Digest::Md5Digest() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    // A throwing constructor gets no destructor call, so the context is freed here; null is
    // accepted.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(ctx_); }

void Md5Digest::update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_, data, size);
}

Md5Digest::Value Md5Digest::finish() {
  Value v{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, v.data(), &len);
  return v;
}

Md5Digest::Value Md5Digest::of(const void* data, size_t size) {
  Md5Digest d;
  d.update(data, size);
  return d.finish();
}

}  // namespace tracker
