#include "chain/block.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "util/json_writer.h"

namespace tallyrig::chain {

const std::string kZeroHash(64, '0');

std::string SerializeHeader(const BlockHeader& h) {
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", h.Version, h.PrevHash, h.MerkleRoot, h.Timestamp, h.Bits, h.Nonce,
                     h.MinerAddress);
}

std::string CalculateBlockHash(const BlockHeader& h) { return crypto::DigestHex(crypto::Sha256d(SerializeHeader(h))); }

std::string CalculateMerkleRoot(const std::vector<WorkItem>& items) {
  if (items.empty()) return crypto::DigestHex(crypto::Sha256("empty"));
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
  return crypto::DigestHex(crypto::Sha256(joined));
}

std::string EncodeWorkItemsJSON(const std::vector<WorkItem>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& it : items) {
    w.BeginObject();
    w.Field("id", it.ID);
    w.Field("type", it.Type);
    w.Key("data").Write(it.Data);
    w.Field("timestamp", it.Timestamp);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace tallyrig::chain
