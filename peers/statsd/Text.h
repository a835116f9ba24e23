// Texts that ovl-statsd's page, exports and admin replies share: times as people read them, and
// values made safe for JSON, CSV and a URL's query.
#pragma once
#include <cstdint>
#include <string>

namespace statsd {

// A time as "2026-12-31 09:00:00" in UTC, or in this server's local time zone with its offset
// ("2026-12-31 10:00:00 +0100"); "-" for none (0 or less), "out of range" from 2200 on.
std::string timeText(std::int64_t t, bool local = false);

// At most max bytes, cut before a UTF-8 sequence that would not fit.
std::string cutText(const std::string& text, std::size_t max);

// A JSON string with its quotes; controls as \u escapes, bytes that are no UTF-8 as U+FFFD.
std::string jsonString(const std::string& text);

// A CSV field: always quoted, quotes doubled, and a text that a spreadsheet would take for a
// formula (its first character one of = + - @, a tab or a carriage return) led by an apostrophe.
std::string csvField(const std::string& text);

// A value for a URL's query: everything but letters, digits and -._~ percent-encoded.
std::string queryEncode(const std::string& text);

}  // namespace statsd
