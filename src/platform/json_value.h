// JsonValue: any JSON value, for members that carry whatever the sender put
// there. Numbers are doubles (as the peers' decoder keeps them). Objects read
// from text hold their members sorted by key bytes with duplicates resolved to
// the later value, which is also the order they are written in.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel::platform {

struct JsonMember;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // written in this order

  // Defined below, once JsonMember is complete.
  JsonValue();  // null
  JsonValue(std::nullptr_t);
  JsonValue(bool b);
  JsonValue(double d);
  JsonValue(int i);
  JsonValue(std::string s);
  JsonValue(const char* s);
  JsonValue(Array a);
  JsonValue(Object o);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  bool operator==(const JsonValue& o) const;

  using Variant = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue::JsonValue() : v_(nullptr) {}
inline JsonValue::JsonValue(std::nullptr_t) : v_(nullptr) {}
inline JsonValue::JsonValue(bool b) : v_(b) {}
inline JsonValue::JsonValue(double d) : v_(d) {}
inline JsonValue::JsonValue(int i) : v_(static_cast<double>(i)) {}
inline JsonValue::JsonValue(std::string s) : v_(std::move(s)) {}
inline JsonValue::JsonValue(const char* s) : v_(std::string(s)) {}
inline JsonValue::JsonValue(Array a) : v_(std::move(a)) {}
inline JsonValue::JsonValue(Object o) : v_(std::move(o)) {}
inline bool JsonValue::operator==(const JsonValue& o) const { return v_ == o.v_; }

}  // namespace quarvel::platform
