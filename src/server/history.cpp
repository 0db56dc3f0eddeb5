#include "server/history.h"

#include <algorithm>

namespace tallyrig::server {

HistoryRing::HistoryRing(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {
  MutexLock lk(mu_);
  ring_.resize(capacity_);
}

void HistoryRing::Add(const HistorySample& s) {
  MutexLock lk(mu_);
  ring_[next_] = s;
  next_ = (next_ + 1) % capacity_;
  size_ = std::min(size_ + 1, capacity_);
}

std::vector<HistorySample> HistoryRing::Samples() const {
  MutexLock lk(mu_);
  std::vector<HistorySample> out;
  out.reserve(size_);
  const size_t first = (next_ + capacity_ - size_) % capacity_;
  for (size_t i = 0; i < size_; i++) out.push_back(ring_[(first + i) % capacity_]);
  return out;
}

}  // namespace tallyrig::server

// GET /api/history. Bounded by the ring: at most a day of samples, about
// 150 kB, read from memory.
#include "server/server.h"
#include "util/json_writer.h"

namespace tallyrig::server {

void Server::handleHistory(const Request&, Response& res) const {
  const HistoryView h = info_.History();
  JsonWriter w;
  w.BeginObject()
      .Field("capacity", static_cast<int64_t>(h.capacity))
      .Field("interval_ms", static_cast<int64_t>(h.interval.count()));
  w.Key("samples").BeginArray();
  for (const HistorySample& s : h.samples) {
    w.BeginObject();
    w.Field("blocks_mined", s.blocks_mined).Field("blocks_received", s.blocks_received);
    w.Key("hash_rate");
    if (s.hash_rate) {
      w.Double(*s.hash_rate);
    } else {
      w.Null();
    }
    w.Field("header_height", s.header_height).Field("mempool", s.mempool);
    w.Field("peers", s.peers).Field("time_ms", s.time_ms);
    w.EndObject();
  }
  w.EndArray().EndObject();
  WriteJSON(res, w.Take());
}

}  // namespace tallyrig::server
