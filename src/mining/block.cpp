#include "mining/block.h"

#include <algorithm>

#include <fmt/format.h>

#include "mining/sha256.h"
#include "util/json_writer.h"

namespace tallyrig {

const std::string kZeroHash(64, '0');

std::string SerializeHeader(const BlockHeader& h) {
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", h.Version, h.PrevHash, h.MerkleRoot, h.Timestamp, h.Bits,
                     h.Nonce, h.MinerAddress);
}

std::string CalculateBlockHash(const BlockHeader& h) { return DigestHex(Sha256d(SerializeHeader(h))); }

std::string CalculateMerkleRoot(const std::vector<WorkItem>& items) {
  if (items.empty()) return DigestHex(Sha256("empty"));
  // The views point into items, so sorting copies no strings and leaves the caller's order alone.
  // IDs "b" and "a" are hashed as "a|b".
  std::vector<std::string_view> ids;
  ids.reserve(items.size());
  size_t total = 0;
  for (const auto& it : items) {
    ids.push_back(it.ID);
    total += it.ID.size() + 1;
  }
  // std::string_view compares with char_traits<char>, which orders bytes as
  // unsigned values: the byte-wise order every node uses.
  std::sort(ids.begin(), ids.end());
  std::string joined;
  joined.reserve(total);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined.push_back('|');
    joined.append(ids[i]);
  }
  return DigestHex(Sha256(joined));
}

namespace {

void WriteJsonValue(JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteJsonValue(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann::json keeps object members in a std::map: ascending byte
      // order of the keys.
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        WriteJsonValue(w, e);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::binary:
      // Binary values cannot come from a JSON text; keep their bytes as a
      // list of numbers rather than dropping them.
      w.BeginArray();
      for (uint8_t b : v.get_binary()) w.Int(b);
      w.EndArray();
      break;
  }
}

}  // namespace

std::string EncodeWorkItemsJSON(const std::vector<WorkItem>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& it : items) {
    w.BeginObject();
    w.Field("id", it.ID);
    w.Field("type", it.Type);
    w.Key("data");
    WriteJsonValue(w, it.Data);
    w.Field("timestamp", it.Timestamp);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace tallyrig
