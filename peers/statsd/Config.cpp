/*
 * Turns a JSON document into a Config, and a Config into the JSON text of one strategy at a time.
 * Parsing fills a local Config and hands it over only once everything has been accepted, so a
 * refused document leaves the caller's settings as they were. Writing goes through a property tree
 * in which numbers and flags are stored as text. Neither direction keeps state between calls.
 */
#include "peers/statsd/Config.h"

#include <ctime>

#include "peers/statsd/Numbers.h"
#include "upload/JsonForm.h"

namespace statsd {

namespace {

using boost::property_tree::ptree;

void put(ptree& tree, const char* key, const std::string& value) { tree.push_back({key, ptree(value)}); }

// The member at path as a number from min to max; fallback when it is missing. A reason in error otherwise.
std::int64_t number(const ptree& tree, const char* path, std::int64_t min, std::int64_t max, std::int64_t fallback,
                    std::string& error) {
  const auto text = tree.get_optional<std::string>(path);
  if (!text) return fallback;
  // A missing member is no error, but one that cannot be read or is out of range is. The fallback
  // is returned then too, so the caller has to look at error. A reason already there is kept, so
  // the first bad member is the one reported.
  const auto value = readInteger(*text, min, max);
  if (!value && error.empty())
    error = std::string(path) + " must be a number from " + std::to_string(min) + " to " + std::to_string(max);
  return value.value_or(fallback);
}

}  // namespace

std::optional<std::string> Config::keyOf(std::int64_t id) const {
  // An entry without a key does not end the search: of two entries for id 12, the first keyless,
  // the second one's key is returned.
  for (const auto& app : apps)
    if (app.id == id && app.key) return app.key;
  return std::nullopt;
}

bool parseConfig(const std::string& text, Config& out, std::string& error) {
  ptree tree;
  error.clear();
  if (!ZEL::json::readNarrow(text, tree, error)) return false;
  Config config;
  try {
    if (const auto apps = tree.get_child_optional("apps")) {
      for (const auto& [_, app] : *apps) {
        AppConfig a;
        a.name = app.get<std::string>("name");
        // The id is required, as the name is: get throws when it is missing, and the catch below
        // makes that the reason.
        const auto id = readInt32(app.get<std::string>("id"));
        if (!id) {
          error = "the id of \"" + a.name + "\" must be a signed 32-bit number";
          return false;
        }
        a.id = *id;
        a.start = app.get<bool>("start", true);
        if (const auto key = app.get_optional<std::string>("key")) {
          if (key->empty() || key->size() > 16) {
            error = "the key of \"" + a.name + "\" must have 1 to 16 characters";
            return false;
          }
          a.key = *key;
        }
        config.apps.push_back(std::move(a));
      }
    }
    config.postStart = tree.get<bool>("post.start", true);
    // The service raises a period to 60 s and lowers it to 4 hours; 0 asks for a pass at once.
    config.postPeriod = static_cast<std::int32_t>(number(tree, "post.period", 0, kMaxPostPeriod, 60, error));
    // The TIME strategy's server_time (now + offset) must be a time the service can take.
    const std::int64_t now = std::time(nullptr);
    // With now at 1000 the lowest offset is -1000, for a server_time of 0, and the highest gives
    // kTimeLimit - 1.
    config.timeOffset = number(tree, "time_offset", -now, kTimeLimit - 1 - now, 0, error);
    if (!error.empty()) return false;
  } catch (const boost::property_tree::ptree_error& e) {
    error = e.what();
    return false;
  }
  out = std::move(config);
  return true;
}

std::string strategyDocument(const Config& config, int type, std::int64_t now) {
  ptree doc;
  put(doc, "msg_type", std::to_string(type));
  switch (type) {
    case 100: {
      ptree products;
      for (const auto& app : config.apps) {
        ptree p;
        put(p, "id", std::to_string(app.id));
        put(p, "name", app.name);
        put(p, "start", app.start ? "1" : "0");
        products.push_back({"", p});
      }
      doc.push_back({"products", products});
      break;
    }
    case 101: {
      ptree keys;
      for (const auto& app : config.apps) {
        // An application without a key still stands among the products of type 100 but gets no
        // entry here.
        if (!app.key) continue;
        ptree k;
        put(k, "id", std::to_string(app.id));
        put(k, "value", *app.key);
        keys.push_back({"", k});
      }
      doc.push_back({"keys", keys});
      break;
    }
    case 102:
      put(doc, "start", config.postStart ? "1" : "0");
      put(doc, "period", std::to_string(config.postPeriod));
      break;
    case 103:
      put(doc, "server_time", std::to_string(now + config.timeOffset));
      break;
    default:
      return {};
  }
  return ZEL::json::writeNarrow(doc);
}

}  // namespace statsd
