#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "upload/AES.h"

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void keyOf(const std::string& bytes, AesCipher::Key& key) {
  ASSERT_EQ(bytes.size(), AesCipher::kKeySize);
  std::memcpy(key, bytes.data(), AesCipher::kKeySize);
}

const AesCipher kAes;

}  // namespace

// Known answers of the block cipher, and of CBC chaining with a zero IV.
TEST(AesKnownAnswers, Fips197AppendixBThroughTheTextInterface) {
  // Neither the key nor the plain text holds a zero byte, so both pass as texts.
  const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string plain = unhex("3243f6a8885a308d313198a2e0370734");
  auto c = kAes.encrypt_string(plain.c_str(), key.c_str());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "3925841D02DC09FBDC118597196A0B32");
  auto p = kAes.decrypt_string(c->c_str(), key.c_str());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, plain);
}

TEST(AesKnownAnswers, Fips197AppendixC1ThroughTheBlockLayer) {
  AesCipher::Key key;
  keyOf(unhex("000102030405060708090a0b0c0d0e0f"), key);
  const std::string plain = unhex("00112233445566778899aabbccddeeff");
  const std::string cipher = unhex("69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(AesCipher::encrypt_blocks(key, plain), cipher);
  EXPECT_EQ(AesCipher::decrypt_blocks(key, cipher), plain);
}

TEST(AesKnownAnswers, CbcChainsBlocksFromAZeroIv) {
  // The CBC-AES128 example of NIST SP 800-38A uses IV 000102..0f; with a zero IV the same cipher
  // text comes from a first block already XORed with that IV.
  const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string plain = unhex(
      "6bc0bce12a459991e134741a7f9e1925"
      "ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  const std::string expected = upper(
      "7649abac8119b246cee98e9b12e9197d"
      "5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e22229516"
      "3ff1caa1681fac09120eca307586e1a7");
  auto c = kAes.encrypt_string(plain.c_str(), key.c_str());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(kAes.decrypt_string(expected.c_str(), key.c_str()), plain);
}

// The padded length of the plain text, and the padding itself.
TEST(AesLengths, TextIsPaddedWithZeroBytesToWholeBlocks) {
  struct Case {
    size_t textLength, hexLength;
  };
  const Case cases[] = {{0, 0}, {1, 32}, {15, 32}, {16, 32}, {17, 64}, {31, 64}, {32, 64}, {33, 96}};
  AesCipher::Key key;
  AesCipher::makeKey("length-key", key);
  for (const Case& c : cases) {
    SCOPED_TRACE("text of " + std::to_string(c.textLength) + " bytes");
    std::string text;
    for (size_t i = 0; i < c.textLength; ++i) text.push_back(static_cast<char>('a' + i % 26));
    auto hex = kAes.encrypt_string(text.c_str(), "length-key");
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), c.hexLength);
    EXPECT_EQ(hex->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The blocks hold the text followed by zeros only.
    auto blocks = AesCipher::decrypt_blocks(key, unhex(*hex));
    ASSERT_TRUE(blocks);
    std::string padded = text;
    padded.resize(c.hexLength / 2, '\0');
    EXPECT_EQ(*blocks, padded);
    EXPECT_EQ(kAes.decrypt_string(hex->c_str(), "length-key"), text);
  }
}

TEST(AesLengths, EmptyTextGivesEmptyCipherTextAndBack) {
  std::string out = "left over";
  EXPECT_TRUE(encryptMsg(kAes, "", out, "k"));
  EXPECT_EQ(out, "");
  out = "left over";
  EXPECT_TRUE(decryptMsg(kAes, "", out, "k"));
  EXPECT_EQ(out, "");
}

TEST(AesLengths, PlainTextEndsAtItsFirstZeroByte) {
  AesCipher::Key key;
  AesCipher::makeKey("k", key);
  std::string blocks("ab\0cd", 5);
  blocks.resize(16, 'x');
  auto c = AesCipher::encrypt_blocks(key, blocks);
  ASSERT_TRUE(c);
  std::string hex;
  for (unsigned char b : *c) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  EXPECT_EQ(kAes.decrypt_string(hex.c_str(), "k"), "ab");
}

TEST(AesLengths, RoundTripOfTextsWithoutZeroBytes) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(1, 255), len(0, 200);
  for (int i = 0; i < 200; ++i) {
    std::string text(static_cast<size_t>(len(rng)), ' ');
    for (char& ch : text) ch = static_cast<char>(byte(rng));
    std::string key(static_cast<size_t>(i % 17), ' ');
    for (char& ch : key) ch = static_cast<char>(byte(rng));
    std::string cipher, back;
    ASSERT_TRUE(encryptMsg(kAes, text, cipher, key));
    ASSERT_TRUE(decryptMsg(kAes, cipher, back, key));
    ASSERT_EQ(back, text) << "case " << i;
  }
}

// The text layer enciphers in chunks straight into its hex: against the block layer at the lengths
// around a block and a chunk, appended after what the text held before; a refused key leaves it so.
TEST(AesLengths, AppendedCipherTextIsTheBlockLayersAtEveryLength) {
  AesCipher::Key key;
  AesCipher::makeKey("k", key);
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 4079, 4080, 4095, 4096, 4097, 4111, 4112, 4113, 8192, 8193, 12345}) {
    std::string text(n, ' ');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(1 + i * 7 % 255);
    std::string padded = text;
    padded.resize((n + 15) / 16 * 16, '\0');
    const auto blocks = AesCipher::encrypt_blocks(key, padded);
    ASSERT_TRUE(blocks);
    std::string out = "prefix:";
    ASSERT_TRUE(appendEncryptedMsg(kAes, text, out, "k")) << n;
    ASSERT_EQ(out.size(), 7 + 2 * padded.size()) << n;
    EXPECT_EQ(out.substr(0, 7), "prefix:");
    EXPECT_EQ(out.substr(7), upper(out.substr(7))) << n;
    EXPECT_EQ(unhex(out.substr(7)), *blocks) << n;
    EXPECT_EQ(kAes.encrypt_string(text.c_str(), "k"), out.substr(7)) << n;
  }
  // The text ends at its first zero byte, as the text interface reads it.
  std::string out;
  ASSERT_TRUE(appendEncryptedMsg(kAes, std::string("ab\0cd", 5), out, "k"));
  EXPECT_EQ(out, kAes.encrypt_string("ab", "k"));
  out = "prefix:";
  EXPECT_FALSE(appendEncryptedMsg(kAes, "text", out, std::string(17, 'k')));
  EXPECT_EQ(out, "prefix:");
}

// Which key a call enciphers with.
TEST(AesKeyRules, KeyTextIsCutOrExtendedTo16Bytes) {
  const char* text = "{\"msg_type\": \"5\"}";
  // Shorter: zero bytes follow the text.
  AesCipher::Key key;
  std::memset(key, 0, sizeof key);
  key[0] = 'K';
  std::string padded = text;
  padded.resize(32, '\0');
  auto viaBlocks = AesCipher::encrypt_blocks(key, padded);
  ASSERT_TRUE(viaBlocks);
  auto viaText = kAes.encrypt_string(text, "K");
  ASSERT_TRUE(viaText);
  EXPECT_EQ(unhex(*viaText), *viaBlocks);
  // Longer: only the first 16 bytes count.
  EXPECT_EQ(kAes.encrypt_string(text, "0123456789abcdefXYZ"), kAes.encrypt_string(text, "0123456789abcdef"));
  EXPECT_NE(kAes.encrypt_string(text, "0123456789abcdeX"), kAes.encrypt_string(text, "0123456789abcdef"));
}

TEST(AesKeyRules, MessageEntryPoints) {
  const std::string text = "payload of an upload message";
  const std::string key16 = "0123456789abcdef";
  struct Case {
    const char* name;
    std::string key;
    bool accepted;
    std::string effectiveKey;  // what encrypt_string is expected to have used
  };
  const Case cases[] = {
      {"empty selects the built-in key", "", true, OVL_TEST_DEFAULT_CIPHER_KEY},
      {"short key", "abc", true, "abc"},
      {"16 characters are the key", key16, true, key16},
      {"17 characters are refused", key16 + "x", false, ""},
      {"much longer is refused", std::string(40, 'k'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(encryptMsg(kAes, text, out, c.key), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(out, "");
      std::string plain = "stale";
      EXPECT_FALSE(decryptMsg(kAes, *kAes.encrypt_string(text.c_str(), key16.c_str()), plain, c.key));
      EXPECT_EQ(plain, "");
      continue;
    }
    EXPECT_EQ(out, kAes.encrypt_string(text.c_str(), c.effectiveKey.c_str()));
    std::string back;
    EXPECT_TRUE(decryptMsg(kAes, out, back, c.key));
    EXPECT_EQ(back, text);
  }
}

TEST(AesKeyRules, WrongKeyDoesNotGiveTheText) {
  std::string c, back;
  ASSERT_TRUE(encryptMsg(kAes, "secret report", c, "right-key"));
  // Whether the wrong key is refused or gives other bytes, the text does not come back.
  decryptMsg(kAes, c, back, "wrong-key");
  EXPECT_NE(back, "secret report");
  EXPECT_EQ(back.find("secret"), std::string::npos);
}

// The built-in default key, pinned by a known answer worked out apart from this code base
// ("hello" zero-padded, AES-128-CBC, zero IV, with openssl enc).
TEST(AesKeyRules, TheBuiltInKeyGivesTheKnownAnswer) {
  std::string c, back;
  ASSERT_TRUE(encryptMsg(kAes, "hello", c, ""));
  EXPECT_EQ(c, "B392C663ABBAC15E0511D8EB76ACD2CE");
  ASSERT_TRUE(decryptMsg(kAes, "B392C663ABBAC15E0511D8EB76ACD2CE", back, ""));
  EXPECT_EQ(back, "hello");
}

// Input that cannot be a cipher text fails cleanly: no result, no crash.
TEST(AesBadInput, DecryptRefusesWhatIsNotWholeBlocksOfUppercaseHex) {
  std::string good;
  ASSERT_TRUE(encryptMsg(kAes, "a text of some length here", good, "k"));
  ASSERT_EQ(good.size(), 64u);
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string cases[] = {
      std::string(15, 'A'),                    // not a multiple of 16 characters
      std::string(33, 'A'),                    //
      std::string(16, 'A'),                    // 8 bytes: not a whole block
      good.substr(0, 63),                      // odd length
      good.substr(0, 48),                      // a block and a half
      lower,                                   // lowercase digits
      good.substr(0, 31) + "G",                // not a digit
      good.substr(0, 31) + " ",                //
      good.substr(0, 31) + "\xC3",             // not ASCII
      std::string(32, '@'),                    // the characters around the digit ranges
      std::string(32, ':'),
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE("input '" + in + "'");
    EXPECT_FALSE(kAes.decrypt_string(in.c_str(), "k"));
    std::string out = "stale";
    EXPECT_FALSE(decryptMsg(kAes, in, out, "k"));
    EXPECT_EQ(out, "");
  }
  std::string back;
  EXPECT_TRUE(decryptMsg(kAes, good, back, "k"));
  EXPECT_EQ(back, "a text of some length here");
}

TEST(AesBadInput, MissingArgumentsGiveNoResult) {
  EXPECT_FALSE(kAes.encrypt_string(nullptr, "k"));
  EXPECT_FALSE(kAes.encrypt_string("x", nullptr));
  EXPECT_FALSE(kAes.decrypt_string(nullptr, "k"));
  EXPECT_FALSE(kAes.decrypt_string("", nullptr));
  AesCipher::Key key{};
  EXPECT_FALSE(AesCipher::encrypt_blocks(key, "not sixteen"));
  EXPECT_FALSE(AesCipher::decrypt_blocks(key, std::string(17, 'x')));
}
