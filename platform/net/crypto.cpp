/*
 * Implements the package-check primitives over the loaded OpenSSL's function table: an incremental
 * SHA-256 whose context is freed by the library's own function, and an Ed25519 verifier that turns
 * every failure into false. A strict base64 decoder needs no library at all.
 */
#include "platform/net/crypto.h"

#include "platform/net/openssl_api.h"
#include "platform/os/error.h"

namespace kivrun::net {

// library_ is declared before ctx_, so it is set first and the Api() calls in ctx_'s initializer
// are valid. A null context or a failed init throws with OpenSSL's queued error text.
Sha256::Sha256(std::shared_ptr<const OpenSsl> library)
    : library_(std::move(library)), ctx_(library_->Api().EVP_MD_CTX_new(), library_->Api().EVP_MD_CTX_free) {
  const OpenSslApi& api = library_->Api();
  if (!ctx_ || api.EVP_DigestInit_ex(ctx_.get(), api.EVP_sha256(), nullptr) != 1) {
    throw Error(u"SHA-256 is not available. " + os::Utf8ToUtf16(TakeOpenSslError(api)));
  }
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (library_->Api().EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
    throw Error("SHA-256 update failed.");
}

std::array<std::uint8_t, 32> Sha256::Final() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The written length is checked too, so a digest of any other size is never returned.
  if (library_->Api().EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size())
    throw Error("SHA-256 final failed.");
  return digest;
}

bool VerifyEd25519(const OpenSsl& library, std::span<const std::uint8_t, 32> publicKey,
                   std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  const OpenSslApi& api = library.Api();
  // An Ed25519 signature is exactly 64 bytes; any other size is refused before OpenSSL is called.
  if (signature.size() != 64) return false;
  OpenSslOwned<EVP_PKEY> key(
      api.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      api.EVP_PKEY_free);
  OpenSslOwned<EVP_MD_CTX> ctx(api.EVP_MD_CTX_new(), api.EVP_MD_CTX_free);
  // Ed25519 hashes internally: no digest is named, and the message goes in
  // one call (EVP_DigestVerify), as the one-shot scheme requires.
  const bool valid =
      key && ctx && api.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      api.EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // Clears the error queue on success and failure alike, so a failed check leaves no stale error
  // for later OpenSSL calls to report.
  api.ERR_clear_error();
  return valid;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is required, so the length must be a multiple of four; empty text gives an empty
  // vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded: '=' in position 3 alone means one pad, '=' in positions 2
    // and 3 means two. Example: "TQ==" has two pads and yields the single byte 77.
    const std::size_t padding = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // A padded position adds zero bits; an '=' anywhere else gets -1 from value and fails.
      const int v = k < 4 - padding ? value(text[i + k]) : 0;
      if (v < 0) return std::nullopt;  // a stray '=' or a character outside the alphabet
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // The bits the padding stands for must be zero.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // Two pads yield one byte, one pad two bytes, none three.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group & 0xFF));
  }
  return out;
}

}  // namespace kivrun::net
