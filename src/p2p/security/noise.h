// Noise security for libp2p ("/noise"): Noise_XX_25519_ChaChaPoly_SHA256 with
// an empty prologue. Each side has a fresh X25519 static key and proves that
// its libp2p identity key owns it: the handshake payload (messages 2 and 3)
// carries the identity public key and its signature over
// "noise-libp2p-static-key:" followed by the static key. Afterwards every
// message is a 2-byte big-endian length and at most 65535 bytes of
// ChaCha20-Poly1305 ciphertext.
#pragma once

#include <optional>

#include <openssl/evp.h>

#include "p2p/conn.h"
#include "p2p/peer_id.h"

namespace tallyrig::p2p {

inline constexpr const char* kNoiseProtocol = "/noise";
inline constexpr size_t kNoiseMaxFrame = 65535;
inline constexpr size_t kNoiseTagSize = 16;
inline constexpr size_t kNoiseMaxPlaintext = kNoiseMaxFrame - kNoiseTagSize;

// One direction of ChaCha20-Poly1305 with the Noise nonce (32 zero bits, then
// the 64-bit counter little-endian).
class NoiseCipher {
 public:
  NoiseCipher();
  ~NoiseCipher();
  NoiseCipher(const NoiseCipher&) = delete;
  NoiseCipher& operator=(const NoiseCipher&) = delete;
  void SetKey(std::span<const uint8_t> key);
  bool HasKey() const { return has_key_; }
  // out must hold in.size() + 16 bytes (it may alias in).
  Status Encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out);
  // out must hold in.size() - 16 bytes (it may alias in).
  Status Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out);

 private:
  void Nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  uint8_t key_[32] = {};
  uint64_t n_ = 0;
  bool has_key_ = false;
};

// The libp2p handshake payload.
struct NoiseHandshakePayload {
  Bytes identity_key;  // key protobuf
  Bytes identity_sig;
  std::vector<std::string> stream_muxers;  // extensions (parsed, unused)
  Bytes Encode() const;
  static Result<NoiseHandshakePayload> Decode(std::span<const uint8_t> b);
};

class NoiseConn : public Conn, public std::enable_shared_from_this<NoiseConn> {
 public:
  NoiseConn(std::shared_ptr<BufferedConn> inner, std::unique_ptr<NoiseCipher> send, std::unique_ptr<NoiseCipher> recv,
            PeerID remote, PublicKey remote_key);
  ~NoiseConn() override;
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> Write(std::span<const uint8_t> data) override;
  void Close() override { inner_->Close(); }

  const PeerID& RemotePeer() const { return remote_; }
  const PublicKey& RemoteKey() const { return remote_key_; }
  // Bytes of buffer this connection holds, for tests of what an idle
  // connection costs.
  size_t HeldBuffers() const { return frame_.cap + out_.cap; }

 private:
  void startQuietTimer(const asio::any_io_executor& ex);
  void releaseBuffers();
  std::shared_ptr<BufferedConn> inner_;
  std::unique_ptr<NoiseCipher> send_, recv_;
  PeerID remote_;
  PublicKey remote_key_;
  // The frame being read; once decrypted (in place), its plaintext is
  // [plain_pos_, plain_len_).
  RawBuffer frame_;
  size_t plain_pos_ = 0, plain_len_ = 0;
  bool reading_ = false;
  // Frames sealed for one network write.
  RawBuffer out_;
  bool writing_ = false;
  QuietTimer quiet_;
};

// Runs the handshake over c (after "/noise" was agreed). When expected is
// given, the remote identity must match it.
Task<Result<std::shared_ptr<NoiseConn>>> NoiseHandshake(std::shared_ptr<BufferedConn> c, const PrivateKey& identity,
                                                        bool initiator, std::optional<PeerID> expected);

#ifdef TALLYRIG_FUZZ_SEEDED_NOISE
// Fuzz build only: with a seed, the handshake's static and ephemeral X25519
// keys come from the seed and a counter (reset here) instead of the random
// source, so an input replays byte for byte. nullopt goes back to random keys.
void NoiseSeedKeysForFuzzing(std::optional<uint64_t> seed);
#endif

}  // namespace tallyrig::p2p
