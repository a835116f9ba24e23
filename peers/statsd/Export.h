// A view of the page as a file: the rows its table shows, within the same filter, as CSV (a
// header line, then a line a row) or as JSON ({"view": ..., "tz": ..., "rows": [{...}, ...]}).
// What the page hides without the token (device ids, message texts, refused bodies) the export
// leaves out the same way.
#pragma once
#include <string>

#include "peers/statsd/Metrics.h"
#include "peers/statsd/Query.h"
#include "peers/statsd/Store.h"

namespace statsd {

// "bare", "deciphered" or "not deciphered".
std::string stateName(const MessageRecord& m);

// Reads query's view (at most limit rows) and writes it; false with the store's error.
bool exportView(Store& store, Metrics& metrics, const PageQuery& query, bool json, bool secrets, int limit,
                std::string& out, std::string& error);

}  // namespace statsd
