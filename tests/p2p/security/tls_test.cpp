// The TLS security channel: the identity certificate (what a peer must prove
// and every way its proof can be wrong), handshakes between our own ends and
// against a plain OpenSSL client that presents crafted certificates, and a
// host that a TLS-only peer can reach.
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/host/host.h"
#include "p2p/host/multistream.h"
#include "p2p/security/noise.h"
#include "p2p/security/tls.h"
#include "p2p/transport/tcp.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PrivateKey NewIdentity() { return PrivateKey::GenerateEd25519().value(); }

Bytes SpkiDer(EVP_PKEY* k) {
  int n = i2d_PUBKEY(k, nullptr);
  Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_PUBKEY(k, &p);
  return out;
}

void AddExtension(X509* x, const char* oid, const Bytes& value) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(obj);
}

// A certificate as a peer might send it, with one thing or another wrong.
struct CertShape {
  enum Ext { kGood, kMissing, kOtherKey, kTwice } ext = kGood;
  long not_before = -3600, not_after = 3600;  // seconds from now
  bool signed_by_other = false;               // the self-signature does not hold
  size_t padding = 0;                         // an extra unknown extension of this size
};

struct Cert {
  X509Ptr x509;
  PkeyPtr key;
  Bytes Der() const {
    int n = i2d_X509(x509.get(), nullptr);
    Bytes out(static_cast<size_t>(n));
    uint8_t* p = out.data();
    i2d_X509(x509.get(), &p);
    return out;
  }
};

Cert MakeCert(const PrivateKey& identity, const CertShape& shape) {
  PkeyPtr key(EVP_EC_gen("P-256")), other(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), shape.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), shape.not_after);
  X509_set_pubkey(x.get(), key.get());
  if (shape.ext != CertShape::kMissing) {
    Bytes spki = SpkiDer(shape.ext == CertShape::kOtherKey ? other.get() : key.get());
    std::string_view prefix(kTlsSignaturePrefix);
    Bytes msg(prefix.begin(), prefix.end());
    msg.insert(msg.end(), spki.begin(), spki.end());
    Bytes ext = TlsSignedKey{identity.GetPublic().Marshal(), identity.Sign(msg).value()}.Encode();
    AddExtension(x.get(), kTlsExtensionOid, ext);
    if (shape.ext == CertShape::kTwice) AddExtension(x.get(), kTlsExtensionOid, ext);
  }
  if (shape.padding) AddExtension(x.get(), "1.3.6.1.4.1.99999.1", Bytes(shape.padding, 0x41));
  X509_sign(x.get(), shape.signed_by_other ? other.get() : key.get(), EVP_sha256());
  return Cert{std::move(x), std::move(key)};
}

TEST(Tls, CertificateProvesOnlyAValidSelfSignedIdentity) {
  auto id = NewIdentity();
  auto ours = TlsContext::New(id).value();
  auto got = TlsVerifyCertificate(ours->certificate());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->first, PeerID::FromPublicKey(id.GetPublic()));

  struct Case {
    const char* name;
    CertShape shape;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"well formed", {}, nullptr},
      {"unknown extension ignored", {.padding = 100}, nullptr},
      {"no libp2p extension", {.ext = CertShape::kMissing}, "without the libp2p key extension"},
      {"identity signed another key", {.ext = CertShape::kOtherKey}, "invalid signature"},
      {"extension twice", {.ext = CertShape::kTwice}, "repeated"},
      {"expired", {.not_before = -7200, .not_after = -60}, "expired"},
      {"not yet valid", {.not_before = 600, .not_after = 7200}, "not yet valid"},
      {"broken self-signature", {.signed_by_other = true}, "not self-signed"},
  };
  for (const auto& c : cases) {
    auto r = TlsVerifyCertificate(MakeCert(id, c.shape).Der());
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->first, PeerID::FromPublicKey(id.GetPublic())) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
  auto der = ours->certificate();
  der.push_back(0);
  EXPECT_FALSE(TlsVerifyCertificate(der).ok());
  EXPECT_FALSE(TlsVerifyCertificate(Bytes{0x30, 0x03, 0x02, 0x01}).ok());
}

TEST(Tls, SignedKeyDecodingIsStrictDer) {
  TlsSignedKey k{Bytes(200, 1), Bytes{9, 8, 7}};
  auto der = k.Encode();
  // 200 needs the long length form: 30 81 d0 | 04 81 c8 ...
  ASSERT_EQ(der[3], 0x04);
  ASSERT_EQ(der[4], 0x81);
  auto back = TlsSignedKey::Decode(der);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->public_key, k.public_key);
  EXPECT_EQ(back->signature, k.signature);

  const std::pair<const char*, Bytes> bad[] = {
      {"empty", {}},
      {"trailing byte",
       [&] {
         auto b = der;
         b.push_back(0);
         return b;
       }()},
      {"truncated", Bytes(der.begin(), der.end() - 1)},
      {"not a sequence", Bytes{0x31, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"bit strings", Bytes{0x30, 0x04, 0x03, 0x00, 0x03, 0x00}},
      {"one field", Bytes{0x30, 0x02, 0x04, 0x00}},
      {"three fields", Bytes{0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
      {"long form for a short length", Bytes{0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"indefinite length", Bytes{0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}},
      {"length past the end", Bytes{0x30, 0x84, 0x7f, 0xff, 0xff, 0xff}},
  };
  for (const auto& [name, b] : bad) EXPECT_FALSE(TlsSignedKey::Decode(b).ok()) << name;
}

// A connected pair of TcpConns on loopback, on one io_context.
struct TcpPair {
  asio::io_context io;
  std::shared_ptr<TcpConn> a, b;
  TcpPair() {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket s1(io), s2(io);
    s1.connect(acc.local_endpoint());
    acc.accept(s2);
    a = std::make_shared<TcpConn>(std::move(s1));
    b = std::make_shared<TcpConn>(std::move(s2));
  }
};

template <typename T>
T RunTask(asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(t)); }, asio::detached);
  io.run();
  io.restart();
  return std::move(*out);
}

using Handshake = Result<std::shared_ptr<TlsConn>>;

std::pair<Handshake, Handshake> BothHandshakes(TcpPair& p, const TlsContext& ca, const TlsContext& cb,
                                               std::optional<PeerID> expect) {
  std::optional<Handshake> ra, rb;
  auto ba = std::make_shared<BufferedConn>(p.a), bb = std::make_shared<BufferedConn>(p.b);
  asio::co_spawn(
      p.io,
      [&]() -> Task<void> {
        ra.emplace(co_await TlsHandshake(ba, ca, true, expect));
        if (!ra->ok()) p.a->Close();
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> Task<void> {
        rb.emplace(co_await TlsHandshake(bb, cb, false, std::nullopt));
        if (!rb->ok()) p.b->Close();
      },
      asio::detached);
  p.io.run();
  p.io.restart();
  return {std::move(*ra), std::move(*rb)};
}

TEST(Tls, HandshakeAuthenticatesBothEndsAndCarriesDataBothWays) {
  auto ida = NewIdentity(), idb = NewIdentity();
  auto ca = TlsContext::New(ida).value(), cb = TlsContext::New(idb).value();
  TcpPair p;
  auto [ra, rb] = BothHandshakes(p, *ca, *cb, PeerID::FromPublicKey(idb.GetPublic()));
  ASSERT_TRUE(ra.ok()) << ra.error().message();
  ASSERT_TRUE(rb.ok()) << rb.error().message();
  EXPECT_EQ((*ra)->RemotePeer(), PeerID::FromPublicKey(idb.GetPublic()));
  EXPECT_EQ((*rb)->RemotePeer(), PeerID::FromPublicKey(ida.GetPublic()));
  EXPECT_EQ((*ra)->RemoteKey(), idb.GetPublic());
  EXPECT_EQ((*ra)->Cipher().rfind("TLS_", 0), 0u) << (*ra)->Cipher();

  // Both ends write a large message at once and read the other's: records
  // are split and joined, and neither direction waits on the other. One end
  // reads with a buffer large enough to take the ciphertext, the other with
  // one smaller than a record.
  constexpr size_t kSize = 1 << 20;
  Bytes msg_a(kSize), msg_b(kSize);
  for (size_t i = 0; i < kSize; i++)
    msg_a[i] = static_cast<uint8_t>(i * 13), msg_b[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes got_a, got_b;
  auto pump = [](std::shared_ptr<TlsConn> c, const Bytes& out, Bytes& in, size_t read_size) -> Task<void> {
    auto w = [c, &out]() -> Task<void> {
      auto st = co_await c->Write(out);
      EXPECT_TRUE(st.ok());
    };
    asio::co_spawn(co_await asio::this_coro::executor, w, asio::detached);
    std::vector<uint8_t> buf(read_size);
    while (in.size() < kSize) {
      auto n = co_await c->ReadSome(buf);
      if (!n.ok() || *n == 0) break;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  };
  asio::co_spawn(p.io, pump(*ra, msg_a, got_a, 10000), asio::detached);
  asio::co_spawn(p.io, pump(*rb, msg_b, got_b, 1000), asio::detached);
  p.io.run();
  p.io.restart();
  EXPECT_TRUE(got_a == msg_b);
  EXPECT_TRUE(got_b == msg_a);

  // Closing one end reads as a clean end on the other.
  p.a->Close();
  std::vector<uint8_t> buf(16);
  auto end = RunTask(p.io, (*rb)->ReadSome(buf));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(Tls, InitiatorRefusesAnUnexpectedPeer) {
  auto ca = TlsContext::New(NewIdentity()).value(), cb = TlsContext::New(NewIdentity()).value();
  TcpPair p;
  auto [ra, rb] = BothHandshakes(p, *ca, *cb, PeerID::FromPublicKey(NewIdentity().GetPublic()));
  ASSERT_FALSE(ra.ok());
  EXPECT_NE(ra.error().message().find("peer id mismatch"), std::string::npos) << ra.error().message();
}

// A plain OpenSSL client on a thread of its own, presenting whatever
// certificate the case gives it, against our responder.
struct ClientShape {
  std::optional<CertShape> cert;  // none: no client certificate
  int max_version = TLS1_3_VERSION;
  bool alpn_libp2p = true;
};

// Answers the peer the responder saw; the connection itself ends here, before
// the io_context its timers belong to.
Result<PeerID> AgainstPlainClient(const ClientShape& shape) {
  auto id = NewIdentity();
  auto server = TlsContext::New(NewIdentity()).value();
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  std::thread client([&shape, &id, port] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, shape.max_version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::optional<Cert> cert;
    if (shape.cert) {
      cert.emplace(MakeCert(id, *shape.cert));
      SSL_CTX_use_certificate(ctx, cert->x509.get());
      SSL_CTX_use_PrivateKey(ctx, cert->key.get());
    }
    SSL* ssl = SSL_new(ctx);
    static const unsigned char alpn[] = {6, 'l', 'i', 'b', 'p', '2', 'p'}, other[] = {2, 'h', '2'};
    if (shape.alpn_libp2p) SSL_set_alpn_protos(ssl, alpn, sizeof alpn);
    else SSL_set_alpn_protos(ssl, other, sizeof other);
    SSL_set_fd(ssl, s);
    if (SSL_connect(ssl) == 1) {
      char b[8];
      (void)SSL_read(ssl, b, sizeof b);  // until the server ends or sends
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(s);
  });
  asio::ip::tcp::socket sock(io);
  acc.accept(sock);
  auto tcp = std::make_shared<TcpConn>(std::move(sock));
  auto r = RunTask(io, TlsHandshake(std::make_shared<BufferedConn>(tcp), *server, false, std::nullopt));
  if (r.ok()) (void)RunTask(io, (*r)->Write(Bytes{'o', 'k'}));
  tcp->Close();
  io.run();
  client.join();
  if (r.ok()) {
    EXPECT_EQ((*r)->RemotePeer(), PeerID::FromPublicKey(id.GetPublic()));
  }
  if (!r.ok()) return r.error();
  return (*r)->RemotePeer();
}

TEST(Tls, ResponderRefusesClientsThatDoNotProveAnIdentityOverTls13) {
  struct Case {
    const char* name;
    ClientShape shape;
    bool ok;
  } cases[] = {
      {"libp2p client", {CertShape{}}, true},
      {"no certificate", {std::nullopt}, false},
      {"certificate without extension", {CertShape{.ext = CertShape::kMissing}}, false},
      {"expired certificate", {CertShape{.not_before = -7200, .not_after = -60}}, false},
      // Past the certificate-list cap: refused before anything is parsed.
      {"oversized certificate", {CertShape{.padding = kTlsMaxCertList + 1000}}, false},
      {"TLS 1.2 only", {CertShape{}, TLS1_2_VERSION}, false},
      {"ALPN without libp2p", {CertShape{}, TLS1_3_VERSION, false}, false},
  };
  for (const auto& c : cases) {
    auto r = AgainstPlainClient(c.shape);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "accepted" : r.error().message());
  }
}

TEST(Tls, HostAcceptsAPeerThatOffersOnlyTls) {
  HostSettings hs;
  hs.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
  auto host = Host::New(std::move(hs)).value();
  auto port = host->ListenAddrs().at(0).AsTcp()->port;
  auto id = NewIdentity();
  auto ctx = TlsContext::New(id).value();
  asio::io_context io;
  auto dial = [&]() -> Task<Result<std::shared_ptr<TlsConn>>> {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message());
    auto tcp = std::make_shared<TcpConn>(std::move(s));
    auto b1 = std::make_shared<BufferedConn>(tcp);
    const std::vector<std::string> sec{kTlsProtocol}, mux{kYamuxProtocol};
    TR_CO_TRY(co_await MultistreamSelect(*b1, sec));
    TR_CO_ASSIGN(auto tls, co_await TlsHandshake(b1, *ctx, true, host->ID()));
    auto b2 = std::make_shared<BufferedConn>(tls);
    TR_CO_TRY(co_await MultistreamSelect(*b2, mux));
    co_return tls;
  };
  auto r = RunTask(io, dial());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->RemotePeer(), host->ID());
  auto me = PeerID::FromPublicKey(id.GetPublic());
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!host->IsConnected(me) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(host->IsConnected(me));
}

}  // namespace
}  // namespace tallyrig::p2p

namespace tallyrig::p2p {
namespace {

TEST(Tls, HostsAgreeOnTheFirstCommonSecurityProtocol) {
  const std::vector<std::string> both{kTlsProtocol, kNoiseProtocol}, tls{kTlsProtocol}, noise{kNoiseProtocol},
      noise_first{kNoiseProtocol, kTlsProtocol};
  struct Case {
    std::vector<std::string> dialer, listener;
    bool ok;
  } cases[] = {
      {both, both, true}, {both, noise, true},       {noise, both, true}, {both, tls, true},
      {tls, both, true},  {noise_first, both, true}, {tls, noise, false}, {noise, tls, false},
  };
  for (const auto& c : cases) {
    HostSettings sd, sl;
    sd.security = c.dialer;
    sl.security = c.listener;
    sl.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
    auto d = Host::New(std::move(sd)).value();
    auto l = Host::New(std::move(sl)).value();
    auto addr = l->ListenAddrs().at(0).Encapsulate(Multiaddr::Parse("/p2p/" + l->ID().ToString()).value());
    auto st = d->ConnectBlocking(addr);
    EXPECT_EQ(st.ok(), c.ok) << c.dialer.front() << " -> " << c.listener.front() << ": "
                             << (st.ok() ? "connected" : st.error().message());
  }
  HostSettings bad;
  bad.security = {"/secio/1.0.0"};
  EXPECT_FALSE(Host::New(std::move(bad)).ok());
}

// Both secure channels keep a busy connection's buffers from message to
// message and give them back once it has gone quiet, while a read waits (as
// one always does on a live connection); a quiet connection still carries
// the next message.
TEST(SecureChannels, BusyConnectionsKeepTheirBuffersAndQuietOnesGiveThemBack) {
  constexpr size_t kSize = 1 << 20;
  constexpr size_t kSmall = 4 * 1024;
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "noise");
    auto ida = NewIdentity(), idb = NewIdentity();
    TcpPair p;
    std::shared_ptr<Conn> a, b;
    std::function<size_t()> held_a, held_b;
    if (tls) {
      auto ca = TlsContext::New(ida).value(), cb = TlsContext::New(idb).value();
      auto [ra, rb] = BothHandshakes(p, *ca, *cb, std::nullopt);
      ASSERT_TRUE(ra.ok() && rb.ok());
      auto ta = *ra, tb = *rb;
      a = ta, b = tb;
      held_a = [ta] { return ta->HeldBuffers(); };
      held_b = [tb] { return tb->HeldBuffers(); };
    } else {
      std::optional<Result<std::shared_ptr<NoiseConn>>> na, nb;
      auto ba = std::make_shared<BufferedConn>(p.a), bb = std::make_shared<BufferedConn>(p.b);
      asio::co_spawn(
          p.io, [&]() -> Task<void> { na.emplace(co_await NoiseHandshake(ba, ida, true, std::nullopt)); },
          asio::detached);
      asio::co_spawn(
          p.io, [&]() -> Task<void> { nb.emplace(co_await NoiseHandshake(bb, idb, false, std::nullopt)); },
          asio::detached);
      p.io.run();
      p.io.restart();
      ASSERT_TRUE(na && nb && na->ok() && nb->ok());
      auto xa = **na, xb = **nb;
      a = xa, b = xb;
      held_a = [xa] { return xa->HeldBuffers(); };
      held_b = [xb] { return xb->HeldBuffers(); };
    }
    Bytes msg(kSize);
    for (size_t i = 0; i < kSize; i++) msg[i] = static_cast<uint8_t>(i * 31 + 7);
    size_t busy_a = 0, busy_b = 0, quiet_a = 0, quiet_b = 0;
    Bytes got, late;
    auto run = [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto w = [&]() -> Task<void> { EXPECT_TRUE((co_await a->Write(msg)).ok()); };
      asio::co_spawn(ex, w, asio::detached);
      std::vector<uint8_t> buf(16 * 1024);
      while (got.size() < kSize) {
        auto n = co_await b->ReadSome(buf);
        if (!n.ok() || *n == 0) co_return;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      busy_a = held_a();
      busy_b = held_b();
      // Both ends wait for data, and stay quiet for longer than the timer.
      auto wait_a = [&]() -> Task<void> {
        std::vector<uint8_t> none(16 * 1024);
        (void)co_await a->ReadSome(none);
      };
      asio::co_spawn(ex, wait_a, asio::detached);
      auto read_late = [&]() -> Task<void> {
        std::vector<uint8_t> one(16 * 1024);
        auto n = co_await b->ReadSome(one);
        if (n.ok()) late.assign(one.begin(), one.begin() + static_cast<ptrdiff_t>(*n));
      };
      asio::co_spawn(ex, read_late, asio::detached);
      asio::steady_timer t(ex, QuietTimer::kQuiet * 2);
      co_await t.async_wait(asio::use_awaitable);
      quiet_a = held_a();
      quiet_b = held_b();
      Bytes hello{'h', 'i'};
      EXPECT_TRUE((co_await a->Write(hello)).ok());
      t.expires_after(200ms);
      co_await t.async_wait(asio::use_awaitable);
      p.a->Close();
      p.b->Close();
    };
    asio::co_spawn(p.io, run, asio::detached);
    p.io.run();
    p.io.restart();
    EXPECT_TRUE(got == msg);
    EXPECT_GT(busy_a, 16 * 1024u) << "the sender gave its buffer back between writes";
    EXPECT_GT(busy_b, 16 * 1024u) << "the receiver gave its buffer back between reads";
    EXPECT_LE(quiet_a, kSmall);
    EXPECT_LE(quiet_b, kSmall);
    EXPECT_EQ(late, (Bytes{'h', 'i'}));
  }
}

}  // namespace
}  // namespace tallyrig::p2p
