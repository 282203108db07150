/*
 * Reads a PEM public key through OpenSSL's EVP interface and uses it to RSA-encrypt short text
 * with PKCS#1 v1.5 padding, returning Base64; it also checks whether a PEM holds a 1024-bit RSA
 * key. Every OpenSSL object is owned by a unique_ptr with its free function, so each early return
 * releases what was made.
 */
#include "report/pipeline/rsa_wrap.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <limits>
#include <memory>
#include <vector>

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr ReadPublicKey(std::string_view pem) {
  PkeyPtr none(nullptr, EVP_PKEY_free);
  // BIO_new_mem_buf takes an int length, so larger input is refused rather than cut short by the
  // cast.
  if (pem.empty() || pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return none;
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    BIO_free_all);
  if (!bio) return none;
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

}  // namespace

std::string EncodeBase64(const void* bytes, size_t n) {
  if (n == 0) return "";
  if (n > static_cast<size_t>(std::numeric_limits<int>::max() / 4 * 3)) return "";
  // Each 3 bytes become 4 characters, rounded up: n = 5 gives 4 * 2 = 8. The extra byte holds the
  // NUL that EVP_EncodeBlock writes, and resize drops it; the size limit keeps the length within
  // int.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(bytes),
                                static_cast<int>(n));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

std::string RsaEncryptBase64(std::string_view public_key_pem, std::string_view text) {
  PkeyPtr key = ReadPublicKey(public_key_pem);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return "";
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return "";
  }
  size_t size = 0;
  auto in = reinterpret_cast<const unsigned char*>(text.data());
  // The first call, with a null output, only asks for the ciphertext size; the second encrypts
  // into that buffer and sets size to the bytes written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, text.size()) != 1) return "";
  std::vector<unsigned char> out(size + 1, 0);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in, text.size()) != 1) return "";
  return EncodeBase64(out.data(), size);
}

bool IsRsa1024PublicKeyPem(std::string_view pem) {
  PkeyPtr key = ReadPublicKey(pem);
  return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key.get()) == 1024;
}
