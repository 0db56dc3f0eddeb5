/*
 * Renders a Value as text by trying each stored type in turn; nested maps come out through
 * recursion in FormatValue.
 */
#include "util/value.h"

#include "util/textfmt.h"

namespace tallyrig {

std::string FormatValue(const Value& v) {
  if (v.IsNull()) return "<nil>";
  if (auto b = v.AsBool()) return *b ? "true" : "false";
  if (auto i = v.AsInt()) return std::to_string(*i);
  if (auto d = v.AsDouble()) return FormatFloat(*d);
  if (auto s = v.AsString()) return *s;
  // Null, bool, integer, double and string have all returned above, which leaves the map
  // alternative.
  const ValueMap* m = v.AsMap();
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, e] : *m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += FormatValue(e);
  }
  out.push_back(']');
  return out;
}

std::string FormatEntry(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<nil>" : FormatValue(it->second);
}

}  // namespace tallyrig
