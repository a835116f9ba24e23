// The query of a page or export request: the view's filter, the time zone to show times in, and
// for an export the view. Every value is checked before it is used; a bad one is a 400 with a text
// that says which and why.
#pragma once
#include <optional>
#include <string>

#include "peers/statsd/Views.h"

namespace statsd {

// The views a page shows and an export writes.
enum class ViewName { Apps, Machines, Refused, Messages };

struct PageQuery {
  ViewFilter filter;
  bool local = false;              // times in this server's time zone, else UTC
  std::optional<ViewName> view;    // exports only
};

// Reads query (what follows "?", percent-encoded). An empty value filters nothing, as a form sends
// its empty fields. withView: the query may (and must) name a view. false with error for the reply.
bool parseQuery(const std::string& query, bool withView, PageQuery& out, std::string& error);

// The query that gives back the filter and time zone of q, "" when there are none (starting with
// "&" otherwise, to follow a path with "?view=..." or a "?" of its own).
std::string queryOf(const PageQuery& q, bool withMachine = true);

const char* viewName(ViewName view);

}  // namespace statsd
