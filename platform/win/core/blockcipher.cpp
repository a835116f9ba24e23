// AES-128-CBC through CNG. The key object carries no chaining state: the IV buffer does, and CNG
// leaves the last cipher block in it after each call.
#include "platform/core/blockcipher.h"

#include <cstring>

#include "platform/core/windef.h"
#include <bcrypt.h>

namespace ovl::platform {

struct Aes128Cbc::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  UCHAR iv[kBlock] = {};
  bool encrypt = true;
  ~Impl() {
    if (key) BCryptDestroyKey(key);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Aes128Cbc::Aes128Cbc(const unsigned char (&key)[kBlock], const unsigned char (&iv)[kBlock], bool encrypt)
    : impl_(std::make_unique<Impl>()) {
  impl_->encrypt = encrypt;
  std::memcpy(impl_->iv, iv, kBlock);
  auto* mode = const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC);
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_AES_ALGORITHM, nullptr, 0) != 0 ||
      BCryptSetProperty(impl_->alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                        static_cast<ULONG>((wcslen(mode) + 1) * sizeof(wchar_t)), 0) != 0 ||
      BCryptGenerateSymmetricKey(impl_->alg, &impl_->key, nullptr, 0, const_cast<PUCHAR>(key), kBlock, 0) != 0)
    impl_.reset();
}

Aes128Cbc::~Aes128Cbc() = default;

bool Aes128Cbc::update(const unsigned char* in, std::size_t n, unsigned char* out) {
  if (!impl_ || n % kBlock != 0) return false;
  if (n == 0) return true;
  ULONG done = 0;
  auto* input = const_cast<PUCHAR>(in);
  const NTSTATUS status =
      impl_->encrypt
          ? BCryptEncrypt(impl_->key, input, static_cast<ULONG>(n), nullptr, impl_->iv, kBlock, out, static_cast<ULONG>(n), &done, 0)
          : BCryptDecrypt(impl_->key, input, static_cast<ULONG>(n), nullptr, impl_->iv, kBlock, out, static_cast<ULONG>(n), &done, 0);
  return status == 0 && done == n;
}

}  // namespace ovl::platform
