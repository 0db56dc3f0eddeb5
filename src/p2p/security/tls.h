// TLS security for libp2p ("/tls/1.0.0"): TLS 1.3 only, both sides present a
// self-signed certificate, ALPN "libp2p". The certificate key is a throwaway
// P-256 key unrelated to the identity; the identity is carried in an X.509
// extension (OID 1.3.6.1.4.1.53594.1.1) holding
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// where publicKey is the identity key protobuf and signature is the identity
// key's signature over "libp2p-tls-handshake:" followed by the DER
// SubjectPublicKeyInfo of the certificate key.
//
// OpenSSL runs over BIOs that only move bytes between its record layer and
// this connection's buffers; our own coroutines do the network reads and
// writes, so the record layer shares the connection strand like Noise does.
#pragma once

#include <memory>
#include <optional>

#include "p2p/conn.h"
#include "p2p/crypto.h"
#include "p2p/peer_id.h"

typedef struct ssl_ctx_st SSL_CTX;  // NOLINT(readability-identifier-naming): OpenSSL's own name
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace tallyrig::p2p {

inline constexpr const char* kTlsProtocol = "/tls/1.0.0";
inline constexpr const char* kTlsExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr const char* kTlsSignaturePrefix = "libp2p-tls-handshake:";
// The peer's whole certificate list; ours is well under 1 KiB, an RSA-4096
// identity key in the extension adds about 1 KiB.
inline constexpr size_t kTlsMaxCertList = 16 * 1024;

struct TlsSignedKey {
  Bytes public_key;  // key protobuf
  Bytes signature;
  Bytes Encode() const;  // DER
  // Strict DER: definite lengths in shortest form, nothing after the SEQUENCE.
  static Result<TlsSignedKey> Decode(std::span<const uint8_t> der);
};

// The identity a certificate proves: checks the single certificate's
// validity period, its self-signature and the extension's signature.
Result<std::pair<PeerID, PublicKey>> TlsVerifyCertificate(std::span<const uint8_t> cert_der);

// One host's certificate and OpenSSL context, shared by all its connections
// in both roles.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> New(const PrivateKey& identity);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* ctx() const { return ctx_; }
  // Our certificate (DER), for tests.
  const Bytes& certificate() const { return cert_der_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  Bytes cert_der_;
};

class TlsConn : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  // pending: ciphertext that arrived with the end of the handshake.
  TlsConn(std::shared_ptr<BufferedConn> inner, SSL* ssl, PeerID remote, PublicKey remote_key,
          std::span<const uint8_t> pending = {});
  ~TlsConn() override;
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> Write(std::span<const uint8_t> data) override;
  void Close() override { inner_->Close(); }

  const PeerID& RemotePeer() const { return remote_; }
  const PublicKey& RemoteKey() const { return remote_key_; }
  // The negotiated cipher suite ("TLS_AES_128_GCM_SHA256").
  std::string Cipher() const;
  // Bytes of buffer this connection holds of its own (not OpenSSL's), for
  // tests of what an idle connection costs.
  size_t HeldBuffers() const { return in_.cap + out_.capacity() + send_.capacity(); }

 private:
  friend struct TlsBio;
  // Sends what OpenSSL sealed for the network; one sender at a time.
  Task<Status> flush();
  void startQuietTimer(const asio::any_io_executor& ex);
  void releaseBuffers();
  std::shared_ptr<BufferedConn> inner_;
  SSL* ssl_;
  PeerID remote_;
  PublicKey remote_key_;
  // Ciphertext read from the network and not yet taken by OpenSSL.
  RawBuffer in_;
  size_t in_pos_ = 0, in_end_ = 0;
  // The last network read filled its buffer: more is waiting.
  bool more_ = false;
  bool reading_ = false;
  // Records sealed and not yet handed to the network / being sent.
  Bytes out_, send_;
  bool sending_ = false;
  std::unique_ptr<Notifier> send_done_;
  QuietTimer quiet_;
};

// Runs the handshake over c (after "/tls/1.0.0" was agreed). When expected is
// given, the remote identity must match it.
Task<Result<std::shared_ptr<TlsConn>>> TlsHandshake(std::shared_ptr<BufferedConn> c, const TlsContext& ctx,
                                                    bool initiator, std::optional<PeerID> expected);

}  // namespace tallyrig::p2p
