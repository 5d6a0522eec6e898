// Primitives for checking a downloaded package: SHA-256, Ed25519 signatures
// (both through the loaded OpenSSL) and a strict base64 decoder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/net/openssl.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace kivrun::net {

class Sha256 {
 public:
  // Throws Error when the digest cannot be set up.
  explicit Sha256(std::shared_ptr<const OpenSsl> library);

  void Update(std::span<const std::uint8_t> bytes);
  // The digest of everything passed to Update. Call once.
  std::array<std::uint8_t, 32> Final();

 private:
  std::shared_ptr<const OpenSsl> library_;  // outlives ctx_, which its function frees
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

// True only when signature is a valid Ed25519 (RFC 8032, pure) signature of
// message by publicKey. Any failure, a malformed key or signature included,
// is a false.
bool VerifyEd25519(const OpenSsl& library, std::span<const std::uint8_t, 32> publicKey,
                   std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

// Standard base64 (RFC 4648, "+/" alphabet) with its padding: no white space,
// no missing or misplaced '=', no set bits after the last byte. Anything else
// is rejected, so one value has exactly one accepted spelling.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace kivrun::net
