/*
 * Pads data with PKCS#7 and runs AES-128-CBC over it through OpenSSL's EVP interface. Both
 * directions go through Run, with OpenSSL padding switched off, so callers pad before encrypting
 * and decrypted data keeps its padding.
 */
#include "report/pipeline/aes_cbc.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace {

constexpr size_t kBlock = 16;

bool Run(std::string_view key, std::string_view data, std::string& out, bool encrypt) {
  if (key.size() != kBlock || data.size() % kBlock != 0) return false;
  // Keeps data.size() + 16 within int, the length type the EVP calls take.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - kBlock) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // the caller pads; replies keep theirs
  // Sized with one spare block for the EVP output, then cut to the bytes actually produced.
  out.resize(data.size() + kBlock);
  int n = 0, tail = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    // On failure `out` is emptied, so no partial output remains.
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n + tail));
  return true;
}

}  // namespace

std::string PadPkcs7(std::string_view data) {
  // For example, 20 bytes gives 16 - 4 = 12 bytes of 0x0C, 32 in all; 32 bytes gains 16 bytes of
  // 0x10.
  size_t added = kBlock - data.size() % kBlock;
  std::string out(data);
  out.append(added, static_cast<char>(added));
  return out;
}

bool AesCbcEncrypt(std::string_view key, std::string_view data, std::string& out) {
  return Run(key, data, out, true);
}

bool AesCbcDecrypt(std::string_view key, std::string_view data, std::string& out) {
  // Empty input is refused here, though Run would accept it for encryption.
  if (data.empty()) return false;
  return Run(key, data, out, false);
}
