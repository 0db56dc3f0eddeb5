// Compact JSON with the node's conventions: the caller writes record fields in
// their declared order, ValueMaps come out in ascending key order, "<", ">"
// and "&" inside strings become \u003c, \u003e, \u0026, floats use the shortest
// round-trip form, and raw JSON text (a gossip payload as received) can be
// inserted unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/value.h"

namespace tallyrig {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t i);
  JsonWriter& Uint(uint64_t u);
  JsonWriter& Double(double d);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // Inserts already-encoded JSON text as one value.
  JsonWriter& Raw(std::string_view json);
  JsonWriter& Write(const Value& v);
  JsonWriter& Write(const ValueMap& m);

  // Field helpers for records.
  JsonWriter& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const std::string& s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, int64_t i) { return Key(key).Int(i); }
  JsonWriter& Field(std::string_view key, int i) { return Key(key).Int(i); }
  JsonWriter& Field(std::string_view key, double d) { return Key(key).Double(d); }
  JsonWriter& Field(std::string_view key, bool b) { return Key(key).Bool(b); }
  // Optional: null when absent.
  JsonWriter& Field(std::string_view key, const std::optional<std::string>& s);
  JsonWriter& Field(std::string_view key, const std::optional<int64_t>& i);
  // Optional: key left out when absent.
  JsonWriter& FieldOmitEmpty(std::string_view key, const std::optional<std::string>& s);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_elem_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal with the escapes described above.
void AppendJsonString(std::string& out, std::string_view s);

std::string ToJson(const Value& v);

}  // namespace tallyrig
