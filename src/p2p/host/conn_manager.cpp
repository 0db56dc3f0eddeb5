#include "p2p/host/conn_manager.h"

#include <algorithm>

namespace tallyrig::p2p {

ConnManager::ConnManager(ConnManagerSettings s) : settings_(s) {}

std::set<PeerID> ConnManager::protectedNow() const {
  std::set<PeerID> out;
  std::vector<Source> sources;
  {
    MutexLock l(mu_);
    for (const auto& [p, tags] : tags_) out.insert(p);
    for (const auto& [tag, fn] : sources_) sources.push_back(fn);
    calling_++;
  }
  for (const auto& fn : sources)
    for (auto& p : fn()) out.insert(std::move(p));
  {
    MutexLock l(mu_);
    if (--calling_ == 0) idle_.notify_all();
  }
  return out;
}

std::vector<ConnManager::Key> ConnManager::Add(Key k, ConnInfo info) {
  const auto now = info.opened;
  // The protected sources take their own locks: ask them before taking
  // ours, so that adding and deciding are one step and the counts never
  // stand over a limit.
  auto prot = protectedNow();
  MutexLock l(mu_);
  auto [it, fresh] = conns_.try_emplace(k, Entry{std::move(info), false});
  if (!fresh) return {};
  live_++;
  if (!it->second.info.outbound) {
    liveInbound_++;
    inboundPerIP_[it->second.info.ip]++;
  }
  auto out = ceilingLocked(now, prot);
  auto more = trimLocked(now, prot);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

void ConnManager::Remove(Key k) {
  MutexLock l(mu_);
  auto it = conns_.find(k);
  if (it == conns_.end()) return;
  if (!it->second.closing) closeLocked({k});
  conns_.erase(it);
}

std::vector<ConnManager::Key> ConnManager::Trim(Clock::time_point now) {
  {
    MutexLock l(mu_);
    if (live_ <= settings_.high_water) return {};
  }
  auto prot = protectedNow();
  MutexLock l(mu_);
  return trimLocked(now, prot);
}

void ConnManager::closeLocked(const std::vector<Key>& keys) {
  for (Key k : keys) {
    auto& e = conns_.at(k);
    if (e.closing) continue;
    e.closing = true;
    live_--;
    if (!e.info.outbound) {
      liveInbound_--;
      auto it = inboundPerIP_.find(e.info.ip);
      if (--it->second == 0) inboundPerIP_.erase(it);
    }
  }
}

std::set<ConnManager::Key> ConnManager::shelteredLocked(const std::set<PeerID>& prot) const {
  std::map<PeerID, std::pair<Clock::time_point, Key>> oldest;
  for (const auto& [k, e] : conns_) {
    if (e.closing || !prot.count(e.info.peer)) continue;
    auto it = oldest.find(e.info.peer);
    if (it == oldest.end() || e.info.opened < it->second.first) oldest[e.info.peer] = {e.info.opened, k};
  }
  std::set<Key> out;
  for (const auto& [p, v] : oldest) out.insert(v.second);
  return out;
}

std::vector<ConnManager::Key> ConnManager::trimLocked(Clock::time_point now, const std::set<PeerID>& prot) {
  if (live_ <= settings_.high_water) return {};
  if (trimmed_ && now - lastTrim_ < settings_.silence) return {};
  trimmed_ = true;
  lastTrim_ = now;
  auto sheltered = shelteredLocked(prot);
  struct Cand {
    Key k;
    bool outbound;
    size_t crowd;
    Clock::time_point opened;
  };
  std::vector<Cand> cands;
  for (const auto& [k, e] : conns_) {
    if (e.closing || sheltered.count(k) || now - e.info.opened < settings_.grace) continue;
    size_t crowd = 0;
    if (!e.info.outbound) {
      auto it = inboundPerIP_.find(e.info.ip);
      crowd = it == inboundPerIP_.end() ? 0 : it->second;
    }
    cands.push_back(Cand{k, e.info.outbound, crowd, e.info.opened});
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.outbound != b.outbound) return !a.outbound;
    if (a.crowd != b.crowd) return a.crowd > b.crowd;
    if (a.opened != b.opened) return a.opened > b.opened;
    return std::less<Key>()(a.k, b.k);
  });
  std::vector<Key> out;
  size_t excess = live_ - settings_.low_water;
  for (size_t i = 0; i < cands.size() && out.size() < excess; i++) out.push_back(cands[i].k);
  closeLocked(out);
  return out;
}

std::vector<ConnManager::Key> ConnManager::ceilingLocked(Clock::time_point now, const std::set<PeerID>& prot) {
  if (liveInbound_ <= settings_.max_inbound) return {};
  auto sheltered = shelteredLocked(prot);
  struct Cand {
    Key k;
    bool fresh;
    size_t crowd;
    Clock::time_point opened;
  };
  std::vector<Cand> cands;
  for (const auto& [k, e] : conns_) {
    if (e.closing || e.info.outbound || sheltered.count(k)) continue;
    cands.push_back(Cand{k, now - e.info.opened < settings_.grace, inboundPerIP_.at(e.info.ip), e.info.opened});
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.fresh != b.fresh) return a.fresh;
    if (a.crowd != b.crowd) return a.crowd > b.crowd;
    if (a.opened != b.opened) return a.fresh ? a.opened < b.opened : a.opened > b.opened;
    return std::less<Key>()(a.k, b.k);
  });
  // Each victim changes the crowd counts; good enough to rank once, since
  // the ceiling is exceeded by one connection at a time.
  std::vector<Key> out;
  size_t excess = liveInbound_ - settings_.max_inbound;
  for (size_t i = 0; i < cands.size() && out.size() < excess; i++) out.push_back(cands[i].k);
  closeLocked(out);
  return out;
}

void ConnManager::Protect(const PeerID& p, const std::string& tag) {
  MutexLock l(mu_);
  tags_[p].insert(tag);
}

bool ConnManager::Unprotect(const PeerID& p, const std::string& tag) {
  MutexLock l(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return false;
  it->second.erase(tag);
  if (!it->second.empty()) return true;
  tags_.erase(it);
  return false;
}

void ConnManager::SetProtectedSource(const std::string& tag, Source fn) {
  MutexLock l(mu_);
  if (fn) {
    sources_[tag] = std::move(fn);
    return;
  }
  sources_.erase(tag);
  // What the source reads may go once we return: wait out calls in progress.
  l.Wait(idle_, [&]() REQUIRES(mu_) { return calling_ == 0; });
}

bool ConnManager::IsProtected(const PeerID& p) const { return protectedNow().count(p) > 0; }

size_t ConnManager::Count() const {
  MutexLock l(mu_);
  return live_;
}

size_t ConnManager::InboundCount() const {
  MutexLock l(mu_);
  return liveInbound_;
}

}  // namespace tallyrig::p2p
