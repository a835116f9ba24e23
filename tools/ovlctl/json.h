// A JSON value that ovlctl prints: null, a boolean, an integer, a text, or an object (members in the
// order they were set) or array of values.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ovlctl {

class Json {
 public:
  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : type_(Type::Bool), bool_(b) {}
  Json(int n) : Json(static_cast<long long>(n)) {}
  Json(long n) : Json(static_cast<long long>(n)) {}
  Json(long long n) : type_(Type::Number), number_(static_cast<std::int64_t>(n)) {}
  Json(unsigned n) : Json(static_cast<long long>(n)) {}
  Json(std::string s) : type_(Type::String), text_(std::move(s)) {}
  Json(const char* s) : Json(std::string(s)) {}
  static Json object();
  static Json array();

  // A member of an object, after those set before.
  Json& set(const std::string& key, Json value);
  // An item of an array.
  Json& push(Json value);

  // The value as JSON text, indented by two spaces a level.
  std::string dump() const;

 private:
  enum class Type { Null, Bool, Number, String, Object, Array };
  void write(std::string& out, int depth) const;

  Type type_ = Type::Null;
  bool bool_ = false;
  std::int64_t number_ = 0;
  std::string text_;
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> items_;
};

// A text as a JSON string: in double quotes, with quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 become U+FFFD, so that the output is always valid JSON.
std::string jsonString(const std::string& text);

}  // namespace ovlctl
