#include "platform/core/blockcipher.h"

#include <openssl/evp.h>

namespace ovl::platform {

struct Aes128Cbc::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

Aes128Cbc::Aes128Cbc(const unsigned char (&key)[kBlock], const unsigned char (&iv)[kBlock], bool encrypt)
    : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_CipherInit_ex(impl_->ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(impl_->ctx, 0) != 1)
    impl_.reset();
}

Aes128Cbc::~Aes128Cbc() = default;

bool Aes128Cbc::update(const unsigned char* in, std::size_t n, unsigned char* out) {
  if (!impl_ || n % kBlock != 0) return false;
  int done = 0;
  return n == 0 || (EVP_CipherUpdate(impl_->ctx, out, &done, in, static_cast<int>(n)) == 1 &&
                    static_cast<std::size_t>(done) == n);
}

}  // namespace ovl::platform
