// Mixed-type values for status maps (mining, header sync, wallet status):
// boolean, integer, floating point, text or a nested map. Maps keep their keys
// in ascending byte order, which is the order both the JSON form and the
// "map[k:v ...]" text form need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace tallyrig {

struct Value;
using ValueMap = std::map<std::string, Value>;

struct Value {
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const ValueMap>>;
  Storage v;

  Value() = default;
  Value(bool b) : v(b) {}                                                   // NOLINT
  Value(int i) : v(static_cast<int64_t>(i)) {}                              // NOLINT
  Value(int64_t i) : v(i) {}                                                // NOLINT
  Value(uint64_t i) : v(static_cast<int64_t>(i)) {}                         // NOLINT
  Value(long long i) : v(static_cast<int64_t>(i)) {}                        // NOLINT
  Value(double d) : v(d) {}                                                 // NOLINT
  Value(const char* s) : v(std::string(s)) {}                               // NOLINT
  Value(std::string s) : v(std::move(s)) {}                                 // NOLINT
  Value(ValueMap m) : v(std::make_shared<const ValueMap>(std::move(m))) {}  // NOLINT

  bool IsNull() const { return v.index() == 0; }
  const bool* AsBool() const { return std::get_if<bool>(&v); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v); }
  const double* AsDouble() const { return std::get_if<double>(&v); }
  const std::string* AsString() const { return std::get_if<std::string>(&v); }
  const ValueMap* AsMap() const {
    auto p = std::get_if<std::shared_ptr<const ValueMap>>(&v);
    return p ? p->get() : nullptr;
  }
};

// Default text form: integers in decimal, true/false, texts unchanged, floats
// as FormatFloat, maps as "map[k1:v1 k2:v2]", a null value as "<nil>".
std::string FormatValue(const Value& v);

// The entry of a map in default text form, "<nil>" when the key is missing.
std::string FormatEntry(const ValueMap& m, const std::string& key);

}  // namespace tallyrig
