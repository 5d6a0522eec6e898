/*
 * Tests the crypto helpers against fixed values. SHA-256 is checked whole and when fed in pieces.
 * Ed25519 verification is checked on RFC vectors and on copies with one part changed, and Base64
 * decoding on canonical and non-canonical spellings. Sha256 and VerifyEd25519 use the library
 * handle from test::TestOpenSsl, while DecodeBase64 needs no handle.
 */
#include "platform/net/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/net/loopback_server.h"

namespace kivrun::net {
namespace {

// Reads two hex digits per byte, so an odd trailing digit is ignored and an empty string gives no
// bytes, as the first RFC message needs. A non-hex pair makes stoi throw.
std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Views the string's characters as bytes without copying, so the span is valid only while the
// string lives.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, MatchesKnownDigestsWholeAndInPieces) {
  const auto library = test::TestOpenSsl();
  struct Case {
    std::vector<std::string_view> pieces;
    std::string_view digest;
  };
  // "abc" appears whole and as "a", "", "bc". The same digest must come out, so an empty Update
  // changes nothing and the split points do not matter.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhijk", "ijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    // A fresh Sha256 for each case keeps one case's input out of the next.
    Sha256 sha(library);
    for (const std::string_view piece : c.pieces) sha.Update(Bytes(piece));
    const auto digest = sha.Final();
    EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()), Hex(c.digest));
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Ed25519Vector {
  std::string_view key, message, signature;
};
constexpr Ed25519Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(VerifyEd25519, AcceptsRfc8032SignaturesAndRejectsAnyChange) {
  const auto library = test::TestOpenSsl();
  for (const Ed25519Vector& v : kRfc8032) {
    const std::vector<std::uint8_t> key = Hex(v.key), message = Hex(v.message), signature = Hex(v.signature);
    // The 64-digit key gives the 32 bytes that the fixed-extent span requires.
    const std::span<const std::uint8_t, 32> k(key.data(), 32);
    EXPECT_TRUE(VerifyEd25519(*library, k, message, signature));

    std::vector<std::uint8_t> bad = signature;
    // Each change below alters exactly one input and keeps the other two valid, so any of them
    // alone must fail verification.
    bad[10] ^= 1;
    EXPECT_FALSE(VerifyEd25519(*library, k, message, bad));
    std::vector<std::uint8_t> otherMessage = message;
    otherMessage.push_back(0);
    EXPECT_FALSE(VerifyEd25519(*library, k, otherMessage, signature));
    std::vector<std::uint8_t> otherKey = key;
    otherKey[0] ^= 1;
    EXPECT_FALSE(VerifyEd25519(*library, std::span<const std::uint8_t, 32>(otherKey.data(), 32), message, signature));
    // A signature one byte short (63) and one byte long (65) must both be refused, not cut or
    // padded to length.
    EXPECT_FALSE(VerifyEd25519(*library, k, message, std::span(signature).first(63)));
    std::vector<std::uint8_t> longer = signature;
    longer.push_back(0);
    EXPECT_FALSE(VerifyEd25519(*library, k, message, longer));
  }
}

// Only the canonical form decodes: padding is required, bits past the last byte must be zero, and
// only the standard alphabet is allowed, with no whitespace. "+/+/" covers the alphabet's two
// non-alphanumeric symbols.
TEST(DecodeBase64, AcceptsOnlyTheCanonicalSpelling) {
  const std::pair<std::string_view, std::string_view> valid[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : valid) {
    SCOPED_TRACE(text);
    const auto decoded = DecodeBase64(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
  const std::string_view invalid[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zh==",      // bits set after the last byte
      "Zm9=",      // the same, one byte short of a group
      "Z===",      // padding where data must be
      "====",      //
      "Zg==Zg==",  // padding inside the text
      "Zm=v",      //
      "Zm9v\n",    // white space
      "Zm 9",      //
      "Zm9-",      // the URL-safe alphabet
      "Zm9_",      //
  };
  for (const std::string_view text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeBase64(text).has_value());
  }
}

}  // namespace
}  // namespace kivrun::net
