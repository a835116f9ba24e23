/*
 * Reads one view from the store into a table of typed values and writes that table as CSV or JSON.
 * Each view has a function that queries its records, sets the columns and adds a row per record;
 * the two writers know nothing of a view but the name put in the JSON. Values and columns are
 * paired by position alone, so both must be pushed in the same order. The query and the filling of
 * the table are timed as a store read; the text is made afterwards.
 */
#include "peers/statsd/Export.h"

#include <optional>
#include <vector>

#include "peers/statsd/Page.h"
#include "peers/statsd/Text.h"

namespace statsd {

namespace {

// One value of a row: a text, a number, or nothing (JSON null, an empty CSV field).
struct Value {
  // Decides how the text is written: Text goes through csvField or jsonString, Number is written
  // as it stands, and Null, whose text stays empty, becomes null in JSON and nothing between the
  // commas in CSV.
  enum class Kind { Text, Number, Null } kind = Kind::Null;
  std::string text;
};

Value text(const std::string& s) { return {Value::Kind::Text, s}; }
Value number(std::int64_t n) { return {Value::Kind::Number, std::to_string(n)}; }
Value number(std::optional<std::int64_t> n) { return n ? number(*n) : Value{}; }

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  bool local = false;
  // A time as text in the table's zone, and as seconds since 1970.
  void time(std::vector<Value>& row, std::int64_t t) const {
    // Both values are pushed in either case, to match the two columns that timeColumns adds. A
    // time of 0 or less counts as none and gives two Nulls.
    row.push_back(t > 0 ? text(timeText(t, local)) : Value{});
    row.push_back(t > 0 ? number(t) : Value{});
  }
};

// Lines end in CR LF, the header's too. A row of 5, Null and 7 comes out as 5,,7, so later fields
// keep their columns. Column names do not pass through csvField, so they must hold no comma, quote
// or line break.
std::string csv(const Table& t) {
  std::string out;
  for (std::size_t i = 0; i < t.columns.size(); ++i) out += (i ? "," : "") + t.columns[i];
  out += "\r\n";
  for (const auto& row : t.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      if (row[i].kind == Value::Kind::Text) out += csvField(row[i].text);
      else out += row[i].text;
    }
    out += "\r\n";
  }
  return out;
}

std::string json(const Table& t, ViewName view) {
  std::string out = std::string("{\"view\": \"") + viewName(view) + "\", \"tz\": \"" + (t.local ? "local" : "utc") +
                    "\", \"rows\": [";
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    // The separator goes before each row but the first, so none trails the last one, and each row
    // starts on a line of its own.
    out += r ? ",\n{" : "\n{";
    for (std::size_t i = 0; i < t.rows[r].size(); ++i) {
      const Value& v = t.rows[r][i];
      out += (i ? ", " : "") + jsonString(t.columns[i]) + ": " +
             (v.kind == Value::Kind::Text ? jsonString(v.text) : v.kind == Value::Kind::Null ? "null" : v.text);
    }
    out += "}";
  }
  return out + (t.rows.empty() ? "]}\n" : "\n]}\n");
}

// The columns of a time: its text and its seconds.
void timeColumns(Table& t, const std::string& name) {
  t.columns.push_back(name);
  t.columns.push_back(name + "_unix");
}

bool apps(Store& store, const PageQuery& q, int limit, Table& t) {
  std::vector<AppSummary> rows;
  if (!store.appSummaries(q.filter, limit, rows)) return false;
  t.columns = {"application", "version", "machine", "numeric_id", "events", "actions"};
  timeColumns(t, "first_report");
  timeColumns(t, "last_report");
  for (const AppSummary& a : rows) {
    std::vector<Value> row{text(a.name), text(a.version), number(a.machine), number(a.appId), number(a.events),
                           number(a.actions)};
    t.time(row, a.first);
    t.time(row, a.last);
    t.rows.push_back(std::move(row));
  }
  return true;
}

bool machines(Store& store, const PageQuery& q, bool secrets, int limit, Table& t) {
  std::vector<MachineSummary> rows;
  if (!store.machineSummaries(q.filter, limit, rows)) return false;
  t.columns = {"machine"};
  // The same flag decides the column here and its value in the loop below; changing one alone
  // would shift the values after it into wrong columns.
  if (secrets) t.columns.push_back("device_id");
  t.columns.push_back("messages");
  timeColumns(t, "first_received");
  timeColumns(t, "last_received");
  t.columns.push_back("description_message");
  for (const MachineSummary& m : rows) {
    std::vector<Value> row{number(m.id)};
    if (secrets) row.push_back(text(m.deviceId));
    row.push_back(number(m.messages));
    t.time(row, m.firstSeen);
    t.time(row, m.lastSeen);
    row.push_back(number(m.description));
    t.rows.push_back(std::move(row));
  }
  return true;
}

bool refused(Store& store, const PageQuery& q, bool secrets, int limit, Table& t) {
  std::vector<RefusedRecord> rows;
  if (!store.refusedPosts(q.filter, limit, rows)) return false;
  t.columns = {"id"};
  timeColumns(t, "received");
  for (const char* c : {"status", "reason", "code", "bytes"}) t.columns.push_back(c);
  if (secrets) t.columns.push_back("body");
  for (const RefusedRecord& r : rows) {
    std::vector<Value> row{number(r.id)};
    t.time(row, r.received);
    for (Value v : {number(r.status), text(r.reason), text(r.code), number(r.bodyBytes)}) row.push_back(v);
    if (secrets) row.push_back(text(r.body));
    t.rows.push_back(std::move(row));
  }
  return true;
}

bool messages(Store& store, const PageQuery& q, bool secrets, int limit, Table& t) {
  std::vector<MessageRecord> rows;
  // Texts as the page cuts them.
  const std::size_t maxText = PageLimits{}.messageBytes;
  if (!store.lastMessages(q.filter, limit, maxText, rows)) return false;
  t.columns = {"id"};
  timeColumns(t, "received");
  for (const char* c : {"machine", "numeric_id", "type", "msg_type", "state"}) t.columns.push_back(c);
  if (secrets) {
    t.columns.push_back("message");
    t.columns.push_back("message_bytes");
  }
  for (const MessageRecord& m : rows) {
    std::vector<Value> row{number(m.id)};
    t.time(row, m.received);
    for (Value v : {number(m.machine), number(m.appId), text(typeName(m.msgType)), text(m.msgType), text(stateName(m))})
      row.push_back(v);
    if (secrets) {
      // A record without a message shows its envelope in this column instead; either is cut to
      // maxText.
      row.push_back(text(cutText(m.message ? *m.message : m.envelope, maxText)));
      row.push_back(number(m.textBytes));
    }
    t.rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace

std::string stateName(const MessageRecord& m) {
  // bare is tested first, so a record with both flags set is reported as bare.
  return m.bare ? "bare" : m.deciphered ? "deciphered" : "not deciphered";
}

bool exportView(Store& store, Metrics& metrics, const PageQuery& q, bool asJson, bool secrets, int limit,
                std::string& out, std::string& error) {
  Table t;
  t.local = q.local;
  const bool ok = metrics.timed(StoreOp::Read, [&] {
    // A query without a view means Apps. The JSON writer below is given the same default, and the
    // two must agree, or the document would name another view than the one its rows come from.
    switch (q.view.value_or(ViewName::Apps)) {
      case ViewName::Apps: return apps(store, q, limit, t);
      case ViewName::Machines: return machines(store, q, secrets, limit, t);
      case ViewName::Refused: return refused(store, q, secrets, limit, t);
      case ViewName::Messages: return messages(store, q, secrets, limit, t);
    }
    return false;
  });
  if (!ok) return error = store.lastError(), false;
  // Reached only after a successful read, so a failed one leaves out as it was.
  out = asJson ? json(t, q.view.value_or(ViewName::Apps)) : csv(t);
  return true;
}

}  // namespace statsd
