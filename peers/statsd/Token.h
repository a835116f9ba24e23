// The admin token: made afresh at every start from the kernel's random source, written to a file
// only the running user can read, and sent by an admin client as "Authorization: Bearer TOKEN".
#pragma once
#include <string>
#include <string_view>

namespace statsd {

// 64 hexadecimal digits (32 random bytes); empty when the random source fails.
std::string newToken();

enum class Credential { None, Valid, Wrong };

// What an Authorization header value carries: nothing, this token, or something else. The token
// is compared in constant time.
Credential credentialOf(std::string_view authorization, const std::string& token);

}  // namespace statsd
