// ovlctl cipher: encipher and decipher payloads of the statistics protocol.
//   cipher encrypt [--key KEY] TEXT   prints the cipher text (uppercase hexadecimal)
//   cipher decrypt [--key KEY] HEX    prints the plain text
// Without --key the built-in default key is used. TEXT or HEX "-" reads standard input: the text
// is taken byte for byte, the hexadecimal digits with surrounding white space removed.
// Exit status: 0 done, 2 usage errors and input that cannot be enciphered or deciphered.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/help.h"
#include "upload/AES.h"

namespace {

using ovlctl::kOk;
// Input that cannot be enciphered or deciphered is a failure of the command, as a usage error is.
constexpr int kBadInput = ovlctl::kFailed;

std::string g_op;  // the command, for the usage text
int usage(const std::string& why) { return ovlctl::usageError("cipher", g_op, why); }

std::string readStdin() {
  std::cin >> std::noskipws;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

int cmdCipher(const Args& args) {
  if (args.empty()) return usage("missing encrypt or decrypt");
  const std::string& op = args[0];
  if (op != "encrypt" && op != "decrypt") return usage("unknown operation '" + op + "'");
  g_op = op;
  const bool encrypt = op == "encrypt";

  std::string key;
  bool haveKey = false, haveInput = false, optionsDone = false;
  std::string input;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a == "--key") {
      if (haveKey) return usage("--key given twice");
      if (++i == args.size()) return usage("--key needs a value");
      key = args[i];
      haveKey = true;
    } else if (!optionsDone && a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usage("unknown option '" + a + "' (write -- before a text that begins so)");
    } else {
      if (haveInput) return usage("more than one input given");
      input = a;
      haveInput = true;
    }
  }
  if (!haveInput) return usage(encrypt ? "missing TEXT" : "missing HEX");
  if (haveKey && key.empty()) return usage("the key is empty");
  if (key.size() > AesCipher::kKeySize) return usage("the key is longer than 16 characters");
  if (input == "-") {
    input = readStdin();
    if (!encrypt) input = trimmed(input);
  }
  if (input.find('\0') != std::string::npos) {
    std::fputs("ovlctl cipher: the input holds a zero byte, which would end the text there\n", stderr);
    return kBadInput;
  }

  AesCipher aes;
  std::string out;
  if (encrypt) {
    if (!encryptMsg(aes, input, out, key)) {
      std::fputs("ovlctl cipher: the text could not be enciphered\n", stderr);
      return kBadInput;
    }
  } else if (!decryptMsg(aes, input, out, key)) {
    std::fputs(
        "ovlctl cipher: not a cipher text (it must be whole 16-byte blocks written as uppercase "
        "hexadecimal digits)\n",
        stderr);
    return kBadInput;
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? kOk : kBadInput;
}
