#include "gossip/fair_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tallyrig::gossip {
namespace {

ReceivedMessage Msg(const std::string& from, const std::string& data) { return ReceivedMessage{data, from}; }

std::vector<std::string> Drain(FairQueue& q) {
  std::vector<std::string> out;
  while (q.Size() > 0) {
    auto m = q.Next(std::stop_token());
    EXPECT_TRUE(m.ok());
    out.push_back(m->ReceivedFrom + ":" + m->Data);
  }
  return out;
}

TEST(FairQueue, AFloodingPeerNeverPushesOutTheOthers) {
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  FairQueue q(8, 1 << 20, dropped);
  for (int i = 0; i < 100; i++) q.Push(Msg("hog", std::to_string(i)));
  q.Push(Msg("a", "a0"));
  for (int i = 100; i < 200; i++) q.Push(Msg("hog", std::to_string(i)));
  q.Push(Msg("b", "b0"));
  q.Push(Msg("a", "a1"));
  EXPECT_EQ(q.Size(), 8u);
  EXPECT_EQ(dropped->load(), 200u + 3u - 8u);
  // Round-robin in order of arrival: the hog's oldest five stayed, every
  // message of the others did.
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"hog:0", "a:a0", "b:b0", "hog:1", "a:a1", "hog:2", "hog:3", "hog:4"}));
}

TEST(FairQueue, EqualSharesHoldAndBytesAreBoundedToo) {
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  FairQueue q(4, 1 << 20, dropped);
  // Two peers at their equal share: neither evicts the other.
  for (int i = 0; i < 3; i++) {
    q.Push(Msg("x", "x" + std::to_string(i)));
    q.Push(Msg("y", "y" + std::to_string(i)));
  }
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"x:x0", "y:y0", "x:x1", "y:y1"}));
  EXPECT_EQ(dropped->load(), 2u);

  // The byte limit: a peer's big messages make room for a small one of
  // another peer; a message larger than the whole limit is refused.
  FairQueue b(100, 1000, dropped);
  for (int i = 0; i < 3; i++) b.Push(Msg("big", std::string(450, 'a' + i)));
  b.Push(Msg("small", std::string(200, 's')));
  b.Push(Msg("small", std::string(2000, 'z')));
  EXPECT_EQ(Drain(b), (std::vector<std::string>{"big:" + std::string(450, 'a'), "small:" + std::string(200, 's')}));
}

TEST(FairQueue, NextEndsOnCancelAndStop) {
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  FairQueue q(4, 1 << 20, dropped);
  std::stop_source stop;
  std::thread t([&] { stop.request_stop(); });
  EXPECT_FALSE(q.Next(stop.get_token()).ok());
  t.join();
  std::stop_source running;
  q.Push(Msg("p", "1"));
  std::thread c([&] { q.Cancel(); });
  c.join();
  EXPECT_FALSE(q.Next(running.get_token()).ok());
  q.Push(Msg("p", "2"));
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace tallyrig::gossip
