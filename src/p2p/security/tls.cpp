#include "p2p/security/tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace tallyrig::p2p {
namespace {

// Handshake reads: a full TLS record and its header.
constexpr size_t kReadChunk = 16 * 1024 + 512;
// A busy connection reads into a buffer of several records at a time.
constexpr size_t kReadBuffer = 64 * 1024;
// Plaintext sealed before the records go out in one network write.
constexpr size_t kWriteBatch = 64 * 1024;
// Buffers above this are given back once the connection has nothing more
// to move: an idle connection holds none of the size of its largest message.
constexpr size_t kKeepBuffer = 4 * 1024;
constexpr size_t kMaxSignedKey = 8 * 1024;
constexpr unsigned char kAlpn[] = {6, 'l', 'i', 'b', 'p', '2', 'p'};

std::string OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// What the verify callback learnt, for the handshake that waits on it.
struct HandshakeState {
  std::optional<std::pair<PeerID, PublicKey>> remote;
  std::string error;
};

int StateIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

const ASN1_OBJECT* ExtensionObject() {
  static ASN1_OBJECT* obj = OBJ_txt2obj(kTlsExtensionOid, 1);
  return obj;
}

void AppendDerLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  for (size_t v = n; v; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

void AppendDer(Bytes& out, uint8_t tag, std::span<const uint8_t> body) {
  out.push_back(tag);
  AppendDerLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Reads one element with the given tag from the front of in; returns its body
// and advances in past it.
Result<std::span<const uint8_t>> ReadDer(std::span<const uint8_t>& in, uint8_t tag) {
  auto bad = [] { return Error("tls: malformed SignedKey", ErrorKind::kInvalid); };
  if (in.size() < 2 || in[0] != tag) return bad();
  size_t len = in[1], pos = 2;
  if (len & 0x80) {
    size_t k = len & 0x7f;
    // At most 2 length bytes (the whole value is capped far below 64 KiB).
    if (k == 0 || k > 2 || in.size() < 2 + k) return bad();
    len = 0;
    for (size_t i = 0; i < k; i++) len = len << 8 | in[2 + i];
    // Shortest form only.
    if (len < 0x80 || (k == 2 && len < 0x100)) return bad();
    pos += k;
  }
  if (in.size() - pos < len) return bad();
  auto body = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return body;
}

Bytes SignedData(std::span<const uint8_t> spki) {
  std::string_view prefix(kTlsSignaturePrefix);
  Bytes m(prefix.begin(), prefix.end());
  m.insert(m.end(), spki.begin(), spki.end());
  return m;
}

Result<Bytes> PublicKeyDer(EVP_PKEY* pk) {
  int n = i2d_PUBKEY(pk, nullptr);
  if (n <= 0) return Error("tls: cannot encode certificate key");
  Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  if (i2d_PUBKEY(pk, &p) != n) return Error("tls: cannot encode certificate key");
  return out;
}

Result<std::pair<PeerID, PublicKey>> VerifyX509(X509* x) {
  auto invalid = [](const char* m) { return Error(m, ErrorKind::kInvalid); };
  // X509_cmp_current_time: -1 when the time lies in the past, 1 in the future, 0 on error.
  if (X509_cmp_current_time(X509_get0_notBefore(x)) != -1) return invalid("tls: certificate not yet valid");
  if (X509_cmp_current_time(X509_get0_notAfter(x)) != 1) return invalid("tls: certificate expired");
  EVP_PKEY* pk = X509_get0_pubkey(x);
  if (!pk) return invalid("tls: certificate without a usable key");
  if (X509_verify(x, pk) != 1) {
    ERR_clear_error();
    return invalid("tls: certificate is not self-signed");
  }
  int loc = X509_get_ext_by_OBJ(x, ExtensionObject(), -1);
  if (loc < 0) return invalid("tls: certificate without the libp2p key extension");
  if (X509_get_ext_by_OBJ(x, ExtensionObject(), loc) >= 0) return invalid("tls: libp2p key extension repeated");
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x, loc));
  if (!data) return invalid("tls: empty libp2p key extension");
  TR_ASSIGN(TlsSignedKey sk,
            TlsSignedKey::Decode(std::span<const uint8_t>(ASN1_STRING_get0_data(data),
                                                          static_cast<size_t>(ASN1_STRING_length(data)))));
  auto key = PublicKey::Unmarshal(sk.public_key);
  if (!key.ok()) return Error::Wrap("tls: bad identity key", key.error(), ErrorKind::kInvalid);
  TR_ASSIGN(Bytes spki, PublicKeyDer(pk));
  if (!key->Verify(SignedData(spki), sk.signature)) return invalid("tls: invalid signature over the certificate key");
  PeerID id = PeerID::FromPublicKey(*key);
  return std::pair{std::move(id), std::move(key).value()};
}

// Replaces OpenSSL's chain building: a libp2p certificate is self-signed and
// trusted only through the extension.
int VerifyCallback(X509_STORE_CTX* sctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<HandshakeState*>(SSL_get_ex_data(ssl, StateIndex())) : nullptr;
  if (!st) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
  if (!leaf || (chain && sk_X509_num(chain) > 1)) {
    st->error = "tls: expected exactly one certificate";
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto r = VerifyX509(leaf);
  if (!r.ok()) {
    st->error = r.error().message();
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  st->remote = std::move(r).value();
  return 1;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Entries before "libp2p" may name muxers; we keep negotiating the muxer
  // with multistream-select, so only "libp2p" itself is chosen.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == 6 && std::memcmp(in + i + 1, "libp2p", 6) == 0) {
      *out = in + i + 1;
      *outlen = 6;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Moves what OpenSSL wrote for the network into out.
void TakePending(SSL* ssl, Bytes& out) {
  BIO* w = SSL_get_wbio(ssl);
  size_t n = BIO_ctrl_pending(w);
  out.resize(n);
  if (n) {
    int got = BIO_read(w, out.data(), static_cast<int>(n));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
}


}  // namespace

// The record layer's view of a TlsConn: reads take ciphertext from its read
// buffer, writes append records to its output; nothing here blocks.
struct TlsBio {
  static int Write(BIO* b, const char* data, size_t n, size_t* written) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto* p = reinterpret_cast<const uint8_t*>(data);
    c->out_.insert(c->out_.end(), p, p + n);
    *written = n;
    return 1;
  }
  static int Read(BIO* b, char* data, size_t n, size_t* got) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t k = std::min(n, c->in_end_ - c->in_pos_);
    if (k == 0) {
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    std::memcpy(data, c->in_.data.get() + c->in_pos_, k);
    c->in_pos_ += k;
    *got = k;
    return 1;
  }
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static const BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "libp2p tls conn");
      if (mm) {
        BIO_meth_set_write_ex(mm, Write);
        BIO_meth_set_read_ex(mm, Read);
        BIO_meth_set_ctrl(mm, Ctrl);
        BIO_meth_set_create(mm, Create);
      }
      return mm;
    }();
    return m;
  }
};

Bytes TlsSignedKey::Encode() const {
  Bytes body;
  AppendDer(body, 0x04, public_key);
  AppendDer(body, 0x04, signature);
  Bytes out;
  AppendDer(out, 0x30, body);
  return out;
}

Result<TlsSignedKey> TlsSignedKey::Decode(std::span<const uint8_t> der) {
  if (der.size() > kMaxSignedKey) return Error("tls: SignedKey too large", ErrorKind::kInvalid);
  TR_ASSIGN(auto seq, ReadDer(der, 0x30));
  if (!der.empty()) return Error("tls: bytes after SignedKey", ErrorKind::kInvalid);
  TR_ASSIGN(auto pk, ReadDer(seq, 0x04));
  TR_ASSIGN(auto sig, ReadDer(seq, 0x04));
  if (!seq.empty()) return Error("tls: malformed SignedKey", ErrorKind::kInvalid);
  return TlsSignedKey{Bytes(pk.begin(), pk.end()), Bytes(sig.begin(), sig.end())};
}

Result<std::pair<PeerID, PublicKey>> TlsVerifyCertificate(std::span<const uint8_t> cert_der) {
  const uint8_t* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!x) {
    ERR_clear_error();
    return Error("tls: malformed certificate", ErrorKind::kInvalid);
  }
  auto r = p == cert_der.data() + cert_der.size() ? VerifyX509(x)
                                                  : Error("tls: bytes after certificate", ErrorKind::kInvalid);
  X509_free(x);
  return r;
}

// ------------------------------------------------------------ TlsContext

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TlsContext>> TlsContext::New(const PrivateKey& identity) {
  std::shared_ptr<TlsContext> t(new TlsContext());
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  BIGNUM* serial = BN_new();
  auto cleanup = [&] {
    EVP_PKEY_free(pkey);
    X509_free(x);
    BN_free(serial);
  };
  auto fail = [&](std::string_view what) {
    auto e = Error(OpenSslError(what));
    cleanup();
    return e;
  };
  if (!pkey || !x || !serial) return fail("tls: certificate key");
  // Valid from an hour ago (clocks differ) for a hundred years: the
  // certificate lives only as long as this process.
  bool ok = X509_set_version(x, X509_VERSION_3) == 1 && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), 100 * 365, 0, nullptr) != nullptr;
  if (ok) {
    char* hex = BN_bn2hex(serial);
    X509_NAME* name = X509_get_subject_name(x);
    ok = hex &&
         X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hex), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, pkey) == 1;
    OPENSSL_free(hex);
  }
  if (!ok) return fail("tls: certificate fields");
  auto spki = PublicKeyDer(pkey);
  if (!spki.ok()) {
    cleanup();
    return spki.error();
  }
  auto sig = identity.Sign(SignedData(*spki));
  if (!sig.ok()) {
    cleanup();
    return Error::Wrap("tls: sign certificate key", sig.error());
  }
  Bytes ext_der = TlsSignedKey{identity.GetPublic().Marshal(), std::move(sig).value()}.Encode();
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ok = os && ASN1_OCTET_STRING_set(os, ext_der.data(), static_cast<int>(ext_der.size())) == 1;
  X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, ExtensionObject(), 0, os) : nullptr;
  ok = ext && X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  if (!ok || X509_sign(x, pkey, EVP_sha256()) <= 0) return fail("tls: certificate");
  int n = i2d_X509(x, nullptr);
  if (n > 0) {
    t->cert_der_.resize(static_cast<size_t>(n));
    uint8_t* p = t->cert_der_.data();
    i2d_X509(x, &p);
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  t->ctx_ = ctx;
  ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 && SSL_CTX_set_max_proto_version(ctx, 0) == 1 &&
       SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, pkey) == 1 &&
       SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_set_num_tickets(ctx, 0) == 1;
  if (!ok) return fail("tls: context");
  // Every connection is a fresh handshake: no tickets, no session cache, no
  // early data.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // A node holds a connection to most of its network and most of them are
  // idle most of the time: the library's record buffers are given back
  // whenever a connection has read all that arrived (SSL_free_buffers),
  // instead of costing every idle connection two of them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_max_cert_list(ctx, kTlsMaxCertList);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
  cleanup();
  return t;
}

// ------------------------------------------------------------ TlsConn

TlsConn::TlsConn(std::shared_ptr<BufferedConn> inner, SSL* ssl, PeerID remote, PublicKey remote_key,
                 std::span<const uint8_t> pending)
    : inner_(std::move(inner)), ssl_(ssl), remote_(std::move(remote)), remote_key_(std::move(remote_key)) {
  if (!pending.empty()) {
    in_.Ensure(pending.size());
    std::memcpy(in_.data.get(), pending.data(), pending.size());
    in_end_ = pending.size();
  }
  // From here on the record layer reads and writes our buffers directly
  // (the handshake's memory BIOs are freed); one BIO serves both ways.
  BIO* b = BIO_new(TlsBio::Method());
  if (b) {
    BIO_set_data(b, this);
    SSL_set_bio(ssl_, b, b);
  }
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

std::string TlsConn::Cipher() const {
  const char* n = SSL_get_cipher_name(ssl_);
  return n ? n : "";
}

// A busy connection keeps its buffers (and the record layer its own) from
// record to record, and gives them back once it has gone quiet, so that an
// idle one holds none of the size of its largest message.
void TlsConn::startQuietTimer(const asio::any_io_executor& ex) {
  quiet_.Init(ex, weak_from_this(), [this] { releaseBuffers(); });
}

void TlsConn::releaseBuffers() {
  if (!sending_) {
    Bytes().swap(send_);
    if (out_.empty()) Bytes().swap(out_);
  }
  if (!reading_ && in_pos_ == in_end_) {
    in_.Free();
    in_pos_ = in_end_ = 0;
  }
  // Refused while a record is only partly read.
  SSL_free_buffers(ssl_);
}

Task<Status> TlsConn::flush() {
  if (!send_done_) send_done_ = std::make_unique<Notifier>(co_await asio::this_coro::executor);
  while (sending_) co_await send_done_->Wait();
  sending_ = true;
  Status st = Ok();
  // Records sealed while a send is under way (a key update answered by the
  // reader) collect in out_ and go out in the next round.
  while (st.ok() && !out_.empty()) {
    send_.swap(out_);
    st = co_await inner_->Write(send_);
    send_.clear();
  }
  sending_ = false;
  send_done_->Notify();
  co_return st;
}

Task<Result<size_t>> TlsConn::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (!quiet_.Ready()) startQuietTimer(co_await asio::this_coro::executor);
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Reading may queue an answer (a key update): send it on.
    if (!out_.empty()) TR_CO_TRY(co_await flush());
    if (r == 1) co_return n;
    if (e == SSL_ERROR_ZERO_RETURN) co_return size_t{0};
    if (e != SSL_ERROR_WANT_READ) co_return Error(OpenSslError("tls: read"), ErrorKind::kInvalid);
    in_pos_ = in_end_ = 0;
    // While the network has more for us, it is read a buffer of several
    // records at a time. Once a read came back short the connection may go
    // quiet, and the next read goes into the caller's buffer (only a caller
    // with a small one gets a small buffer of ours): a connection waiting
    // for data pins no large buffer, and the quiet timer can take it back.
    std::span<uint8_t> into;
    if (more_) {
      in_.Ensure(kReadBuffer);
      into = {in_.data.get(), in_.cap};
    } else if (buf.size() >= kKeepBuffer) {
      into = buf;
    } else {
      if (in_.cap > kKeepBuffer) in_.Free();
      in_.Ensure(kKeepBuffer);
      into = {in_.data.get(), in_.cap};
    }
    // Only a read into our own buffer pins it.
    reading_ = into.data() == in_.data.get();
    auto got = co_await inner_->ReadSome(into);
    reading_ = false;
    if (!got.ok()) {
      // A peer that closes between records ends the stream cleanly.
      if (got.error().Is(ErrorKind::kClosed)) co_return size_t{0};
      co_return got.error();
    }
    if (*got == 0) co_return size_t{0};
    quiet_.Touch();
    more_ = *got == into.size();
    if (into.data() != in_.data.get()) {
      // Read into the caller's buffer, which the plaintext will overwrite:
      // what arrived moves to ours.
      in_.Ensure(*got);
      std::memcpy(in_.data.get(), into.data(), *got);
    }
    in_end_ = *got;
  }
}

Task<Status> TlsConn::Write(std::span<const uint8_t> data) {
  if (!quiet_.Ready()) startQuietTimer(co_await asio::this_coro::executor);
  quiet_.Touch();
  // Several records are sealed into one network write; a large write goes
  // out a batch at a time, so it never sits in memory twice over.
  size_t off = 0;
  while (off < data.size()) {
    ERR_clear_error();
    size_t n = 0;
    // A short tail (a frame's header past a round size) joins the batch
    // before it rather than costing a network write of its own.
    size_t left = data.size() - off;
    size_t step = left < kWriteBatch + kWriteBatch / 2 ? left : kWriteBatch;
    out_.reserve(out_.size() + step + (step / (16 * 1024) + 1) * 32);
    if (SSL_write_ex(ssl_, data.data() + off, step, &n) != 1)
      co_return Error(OpenSslError("tls: write"), ErrorKind::kClosed);
    off += n;
    TR_CO_TRY(co_await flush());
  }
  co_return Ok();
}

Task<Result<std::shared_ptr<TlsConn>>> TlsHandshake(std::shared_ptr<BufferedConn> c, const TlsContext& ctx,
                                                    bool initiator, std::optional<PeerID> expected) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.ctx()));
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  if (!ssl || !rb || !wb) {
    BIO_free(rb);
    BIO_free(wb);
    co_return Error(OpenSslError("tls: new connection"));
  }
  // An empty read BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(rb, -1);
  SSL_set_bio(ssl.get(), rb, wb);
  HandshakeState state;
  SSL_set_ex_data(ssl.get(), StateIndex(), &state);
  if (initiator) {
    SSL_set_connect_state(ssl.get());
    if (SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn) != 0) co_return Error(OpenSslError("tls: alpn"));
  } else {
    SSL_set_accept_state(ssl.get());
  }
  Bytes in(kReadChunk), out;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    std::string ossl = e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ ? "" : OpenSslError("tls: handshake");
    // Send what is queued, an alert included when the handshake failed.
    TakePending(ssl.get(), out);
    if (!out.empty()) {
      auto st = co_await c->Write(out);
      if (!st.ok() && e == SSL_ERROR_WANT_READ) co_return Error::Wrap("tls: handshake", st.error());
    }
    if (r == 1) break;
    if (e != SSL_ERROR_WANT_READ) {
      SSL_set_ex_data(ssl.get(), StateIndex(), nullptr);
      co_return Error(state.error.empty() ? ossl : state.error, ErrorKind::kInvalid);
    }
    auto got = co_await c->ReadSome(in);
    if (!got.ok()) co_return Error::Wrap("tls: handshake", got.error());
    if (*got == 0) co_return Error("tls: connection closed during handshake", ErrorKind::kClosed);
    BIO_write(rb, in.data(), static_cast<int>(*got));
  }
  SSL_set_ex_data(ssl.get(), StateIndex(), nullptr);
  if (!state.remote) co_return Error("tls: peer presented no certificate", ErrorKind::kInvalid);
  if (SSL_version(ssl.get()) < TLS1_3_VERSION) co_return Error("tls: version below 1.3", ErrorKind::kInvalid);
  auto& [id, key] = *state.remote;
  if (expected && !expected->empty() && *expected != id)
    co_return Error(fmt::format("tls: peer id mismatch: expected {}, got {}", expected->ToString(), id.ToString()),
                    ErrorKind::kInvalid);
  // Bytes the peer sent right after its last handshake message.
  char* rest = nullptr;
  long rest_len = BIO_get_mem_data(rb, &rest);
  std::span<const uint8_t> pending;
  if (rest && rest_len > 0) pending = {reinterpret_cast<const uint8_t*>(rest), static_cast<size_t>(rest_len)};
  co_return std::make_shared<TlsConn>(std::move(c), ssl.release(), id, key, pending);
}

}  // namespace tallyrig::p2p
