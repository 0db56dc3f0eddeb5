// The resource manager's accounting: every scope on a chain holds its limit,
// a failed reservation takes nothing, and everything comes back when the
// scopes and reservations end.
#include <gtest/gtest.h>

#include "p2p/resource_manager.h"

namespace tallyrig::p2p {
namespace {

// Each level gets its own memory ceiling, so a refusal in the tests points at one scope: stream
// 300, connection 500, peer 600, protocol 700, system 1000. Fields that are not set here keep what
// ForMemory(0) gives.
ResourceLimits Small() {
  ResourceLimits l = ResourceLimits::ForMemory(0);
  l.system_memory = 1000;
  l.peer_memory = 600;
  l.conn_memory = 500;
  l.protocol_memory = 700;
  l.stream_memory = 300;
  l.system_conns_in = 3;
  l.system_conns_out = 1;
  l.peer_conns_in = 2;
  l.system_streams_in = 5;
  l.peer_streams_in = 4;
  l.conn_streams_in = 3;
  l.protocol_streams_in = 2;
  l.conn_streams_out = 1;
  return l;
}

TEST(ResourceManager, LimitsScaleWithMemoryWithinBounds) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    // An eighth of the machine's memory, held between 128 MiB and 1024 MiB: 512 MiB would give 64
    // and is raised to 128, 4096 MiB gives 512, and 64 GiB would give 8 GiB and is cut to 1024
    // MiB.
    uint64_t machine, system;
  } cases[] = {{0, 128 * kMiB}, {512 * kMiB, 128 * kMiB}, {4096 * kMiB, 512 * kMiB}, {64ull << 30, 1024 * kMiB}};
  for (const auto& c : cases) {
    auto l = ResourceLimits::ForMemory(c.machine);
    EXPECT_EQ(l.system_memory, c.system) << c.machine;
    // A stream can always hold the largest message a protocol accepts.
    EXPECT_GE(l.stream_memory, 4 * kMiB + 256 * 1024);
    EXPECT_LE(l.stream_memory, l.conn_memory);
    EXPECT_LE(l.conn_memory, l.system_memory);
  }
}

TEST(ResourceManager, ConnectionsCountPerDirectionAndPeer) {
  auto rm = ResourceManager::New(Small());
  auto a = rm->OpenConnection(true), b = rm->OpenConnection(true), c = rm->OpenConnection(true);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_FALSE(rm->OpenConnection(true).ok());  // system inbound
  auto out = rm->OpenConnection(false);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(rm->OpenConnection(false).ok());  // outbound apart
  EXPECT_TRUE((*a)->SetPeer("P").ok());
  EXPECT_TRUE((*b)->SetPeer("P").ok());
  // P already has its two inbound connections. The refusal leaves c without a peer, so it can
  // still be given Q.
  EXPECT_FALSE((*c)->SetPeer("P").ok());  // per peer
  EXPECT_TRUE((*c)->SetPeer("Q").ok());
  EXPECT_EQ(rm->SystemConns(true), 3u);
  // Dropping the scope gives back both the system slot and P's slot; d takes each of them in turn.
  a->reset();
  EXPECT_EQ(rm->SystemConns(true), 2u);
  auto d = rm->OpenConnection(true);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)->SetPeer("P").ok());  // the peer's slot came back
}

TEST(ResourceManager, StreamsCountAtEveryScope) {
  auto rm = ResourceManager::New(Small());
  auto c1 = rm->OpenConnection(true).value(), c2 = rm->OpenConnection(true).value();
  ASSERT_TRUE(c1->SetPeer("P").ok());
  ASSERT_TRUE(c2->SetPeer("P").ok());
  std::vector<std::shared_ptr<StreamScope>> held;
  for (int i = 0; i < 3; i++) held.push_back(c1->OpenStream(true).value());
  EXPECT_FALSE(c1->OpenStream(true).ok());  // per connection
  EXPECT_TRUE(c1->OpenStream(false).ok());  // outbound apart
  held.push_back(c2->OpenStream(true).value());
  // c2 holds only one stream of its three, so it is P's total over both connections that refuses
  // this one.
  EXPECT_FALSE(c2->OpenStream(true).ok());  // per peer (4)
  // Per protocol.
  EXPECT_TRUE(held[0]->SetProtocol("/x").ok());
  EXPECT_TRUE(held[1]->SetProtocol("/x").ok());
  EXPECT_FALSE(held[2]->SetProtocol("/x").ok());
  EXPECT_TRUE(held[2]->SetProtocol("/y").ok());
  // Ending the first stream frees a place under /x and shifts the vector: held[2] is now the
  // stream of c2, which has no protocol yet.
  held.erase(held.begin());
  EXPECT_TRUE(held[2]->SetProtocol("/x").ok());
  EXPECT_EQ(rm->SystemStreams(true), 3u);
  held.clear();
  EXPECT_EQ(rm->SystemStreams(true), 0u);
}

TEST(ResourceManager, MemoryIsReservedUpTheChainAndReturned) {
  auto rm = ResourceManager::New(Small());
  auto c1 = rm->OpenConnection(true).value(), c2 = rm->OpenConnection(true).value();
  ASSERT_TRUE(c1->SetPeer("P").ok());
  ASSERT_TRUE(c2->SetPeer("P").ok());
  auto s1 = c1->OpenStream(true).value(), s2 = c1->OpenStream(true).value(), s3 = c2->OpenStream(true).value();
  {
    MemoryReservation r1(s1), r2(s2), r3(s3);
    EXPECT_TRUE(r1.Grow(300));
    EXPECT_FALSE(r1.Grow(1));  // stream
    EXPECT_TRUE(r2.Grow(200));
    // The stream holds 200 of its 300, but with r1's 300 the connection c1 is at 500.
    EXPECT_FALSE(r2.Grow(1));  // connection (500)
    EXPECT_TRUE(r3.Grow(100));
    EXPECT_FALSE(r3.Grow(1));  // peer (600)
    EXPECT_EQ(rm->SystemMemory(), 600u);
    r1.Shrink(300);
    // P is down to 300, so the byte refused before now fits. The 101 below shows that the refused
    // Grow took nothing.
    EXPECT_TRUE(r3.Grow(1));
    EXPECT_EQ(s3->MemoryUsed(), 101u);
  }
  EXPECT_EQ(rm->SystemMemory(), 0u);
  // What a connection held before it learnt its peer moves onto the peer.
  auto c3 = rm->OpenConnection(true).value();
  ASSERT_TRUE(c3->ReserveMemory(400));
  auto c4 = rm->OpenConnection(false).value();
  ASSERT_TRUE(c4->ReserveMemory(300));
  ASSERT_TRUE(c3->SetPeer("R").ok());
  // Each connection is within its own limit of 500; only their sum on R is too much. The refused
  // one still returns its 300 when it ends.
  EXPECT_FALSE(c4->SetPeer("R").ok());  // 700 > 600
  c3.reset();
  c4.reset();
  EXPECT_EQ(rm->SystemMemory(), 0u);
}

}  // namespace
}  // namespace tallyrig::p2p
