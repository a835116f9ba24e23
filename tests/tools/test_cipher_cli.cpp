/*
 * Runs the ovlctl program's cipher commands as child processes and compares what they print with
 * the output of the system's openssl, so the expected cipher text comes from a second
 * implementation. The fixture's cipher() builds the command line and feeds standard input, while
 * openssl() pads text and key itself and returns uppercase digits. The round-trip test crosses
 * several keys with the texts of kTexts; the others cover empty text, standard input and the
 * refused calls with their messages.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/ovltest.h"

using ovltest::RunResult;

namespace {

// The caller picks the letter case through digits, a table of 16 characters. The high half of a
// byte comes first, so 0xC3 gives "c3" with the lowercase table. The loop variable is unsigned
// because a negative char would index before the table.
std::string hexOf(const std::string& bytes, const char* digits) {
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

class CipherCli : public ovltest::RootTest {
 protected:
  static RunResult cipher(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> a{"cipher"};
    a.insert(a.end(), args.begin(), args.end());
    return ovltest::run(ovltest::bin("ovlctl"), a, input);
  }
  // What the system's openssl makes of text with zero padding, a zero IV and the key text's bytes
  // (zero-extended to 16) as the key, in uppercase hexadecimal.
  static std::string openssl(const std::string& text, const std::string& key) {
    std::string padded = text;
    // Rounds up to whole blocks: 17 bytes become (17 + 15) / 16 * 16 = 32, while 16 stay 16 and
    // get no extra block.
    padded.resize((text.size() + 15) / 16 * 16, '\0');
    std::string keyBytes = key;
    keyBytes.resize(16, '\0');
    // With -nopad openssl adds no padding of its own, which would lengthen the result by a block;
    // it therefore needs input that is already a multiple of 16.
    RunResult r = ovltest::run("/usr/bin/openssl",
                               {"enc", "-aes-128-cbc", "-nopad", "-K", hexOf(keyBytes, "0123456789abcdef"), "-iv",
                                "00000000000000000000000000000000"},
                               padded);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    return hexOf(r.out, "0123456789ABCDEF");
  }
};

struct Sample {
  const char* name;
  std::string text;
};

// The lengths sit on both sides of a block's end: 1, 15 and 17 bytes need padding, 16 and 32 need
// none.
const std::vector<Sample> kTexts = {
    {"one byte", "x"},
    {"15 bytes", "fifteen bytes.."},
    {"16 bytes", "sixteen bytes..."},
    {"17 bytes", "seventeen bytes.."},
    {"32 bytes", "thirty-two bytes, exactly so...."},
    {"spaces, quotes and UTF-8", "{\n    \"app_name\": \"Caf\xC3\xA9 'quoted' \\\\ app\"\n}"},
};

}  // namespace

TEST_F(CipherCli, EncryptMatchesOpensslAndDecryptGivesTheTextBack) {
  struct KeyCase {
    const char* name;
    std::vector<std::string> option;
    std::string key;
  };
  // An empty option leaves --key off the command line, so ovlctl falls back to its built-in key,
  // and openssl gets the same key from the macro.
  const std::vector<KeyCase> keys = {
      {"short key", {"--key", "K"}, "K"},
      {"16-character key", {"--key", "0123456789abcdef"}, "0123456789abcdef"},
      {"built-in key", {}, OVL_TEST_DEFAULT_CIPHER_KEY},
  };
  for (const KeyCase& k : keys) {
    for (const Sample& s : kTexts) {
      SCOPED_TRACE(std::string(k.name) + ", " + s.name);
      std::vector<std::string> args{"encrypt"};
      args.insert(args.end(), k.option.begin(), k.option.end());
      args.push_back(s.text);
      RunResult e = cipher(args);
      ASSERT_EQ(e.status, 0) << e.err;
      const std::string expected = openssl(s.text, k.key);
      ASSERT_EQ(e.out, expected + "\n");

      args = {"decrypt"};
      args.insert(args.end(), k.option.begin(), k.option.end());
      // Decrypts openssl's digits, which lack the newline that ovlctl prints. The text must come
      // back without its padding zeros.
      args.push_back(expected);
      RunResult d = cipher(args);
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_EQ(d.out, s.text + "\n");
    }
  }
}

TEST_F(CipherCli, EmptyTextGivesEmptyCipherText) {
  RunResult e = cipher({"encrypt", "--key", "K", ""});
  EXPECT_EQ(e.status, 0) << e.err;
  // No text means no block, so just the line end is printed.
  EXPECT_EQ(e.out, "\n");
}

TEST_F(CipherCli, DashReadsStandardInput) {
  // The text is taken byte for byte, its final line end included.
  const std::string text = "line one\nline two\n";
  RunResult e = cipher({"encrypt", "--key", "K", "-"}, text);
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string hex = openssl(text, "K");
  EXPECT_EQ(e.out, hex + "\n");
  // Hexadecimal digits may come with white space around them, as a captured file has.
  RunResult d = cipher({"decrypt", "--key", "K", "-"}, "  " + hex + "\r\n");
  ASSERT_EQ(d.status, 0) << d.err;
  // This text already ends with a newline and gets no second one, unlike the texts given as
  // arguments above.
  EXPECT_EQ(d.out, text);
  // Options end at "--", so a text may start with "-".
  RunResult dash = cipher({"encrypt", "--key", "K", "--", "--not-an-option"});
  ASSERT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, openssl("--not-an-option", "K") + "\n");
}

TEST_F(CipherCli, BadInputAndUsageFailCleanly) {
  const std::string good = openssl("sixteen bytes...", "K");
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* message;  // expected in stderr
  };
  // The 16-byte text gives one block, 32 digits, from which the wrong lengths are cut or extended.
  // The zero-byte input passes its length 5, or the string would end at "ab".
  const std::vector<Case> cases = {
      {"15 digits", {"decrypt", "--key", "K", good.substr(0, 15)}, "", 2, "not a cipher text"},
      {"33 digits", {"decrypt", "--key", "K", good + "A"}, "", 2, "not a cipher text"},
      {"half a block", {"decrypt", "--key", "K", good.substr(0, 16)}, "", 2, "not a cipher text"},
      {"two digits", {"decrypt", "zz"}, "", 2, "not a cipher text"},
      {"lowercase", {"decrypt", "--key", "K", lower}, "", 2, "not a cipher text"},
      {"not hexadecimal", {"decrypt", "--key", "K", std::string(32, 'Z')}, "", 2, "not a cipher text"},
      {"zero byte on stdin", {"encrypt", "--key", "K", "-"}, std::string("ab\0cd", 5), 2, "zero byte"},
      {"17-character key", {"encrypt", "--key", "0123456789abcdefg", "text"}, "", 2, "longer than 16"},
      {"empty key", {"encrypt", "--key", "", "text"}, "", 2, "key is empty"},
      {"key without value", {"encrypt", "--key"}, "", 2, "needs a value"},
      {"no text", {"encrypt", "--key", "K"}, "", 2, "missing TEXT"},
      {"two texts", {"encrypt", "a", "b"}, "", 2, "more than one"},
      {"unknown option", {"encrypt", "--iv", "0", "a"}, "", 2, "unknown option"},
      {"unknown operation", {"scramble", "a"}, "", 2, "unknown operation"},
      {"nothing", {}, "", 2, "missing encrypt or decrypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = cipher(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    // A refused call must leave standard output empty, so a caller capturing it cannot take a
    // fragment for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}
