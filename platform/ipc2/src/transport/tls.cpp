// SPDX-License-Identifier: MIT
#include "transport/tls.h"

#include "ipc2/error.h"

#if defined(IPC2_WITH_TLS)
#  include <openssl/crypto.h>
#  include <openssl/err.h>
#  include <openssl/ssl.h>
#  include <openssl/x509v3.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <sys/stat.h>

#  include <algorithm>
#  include <atomic>
#  include <cerrno>
#  include <chrono>
#  include <climits>
#  include <cstdio>
#  include <cstring>
#  include <mutex>
#  include <vector>

#  include "transport/idlewatch.h"
#  include "transport/tcp.h"
#  include "transport/tlscontext.h"
#  include "wire/framing.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// Largest TLS record payload: a read of this size takes a whole record.
constexpr size_t kRecordSize = size_t{16} * 1024;
// The longest Refusal a client reads in the clear from a server that refuses before TLS.
constexpr uint32_t kLargestRefusal = 1024;

// What the socket BIO works on: the descriptor, and a copy of the first bytes the peer sent (a
// client keeps them: a refusing server writes its Refusal in the clear).
struct BioState {
  int fd = -1;
  size_t keepFirst = 0;
  std::vector<uint8_t> first;
};

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a closed connection; this
// one sends with MSG_NOSIGNAL, as Asio's sockets do.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<BioState*>(BIO_get_data(bio))->fd;
  ssize_t n = 0;
  do {
    n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  ssize_t n = 0;
  do {
    n = ::recv(state->fd, data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_read(bio);
  }
  if (n > 0 && state->first.size() < state->keepFirst) {
    const size_t kept = std::min(static_cast<size_t>(n), state->keepFirst - state->first.size());
    state->first.insert(state->first.end(), data, data + kept);
  }
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO* NewSocketBio(BioState* state) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ipc2 socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) {
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
  }
  return bio;
}

// Waits until the descriptor is ready for `events`, a hang-up or an error (all count as ready), or
// the deadline passes (false). A deadline that has passed (a wait of no time) still looks once: a
// connection asking whether its next request is there must see it, or it would be parked and
// woken again for the same bytes without end.
bool WaitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up: a wait of less than a millisecond is a wait, not none.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
    }
    pollfd descriptor{};
    descriptor.fd = fd;
    descriptor.events = events;
    const int ready = ::poll(&descriptor, 1, timeout);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return true;
    }
    if (ready == 0 && timeout == 0) {
      return false;
    }
  }
}

// The time `timeoutMs` from now; nothing (no limit) when it is negative or beyond the clock's range.
std::optional<Clock::time_point> LimitAfter(int64_t timeoutMs) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (timeoutMs < 0 || timeoutMs >= room) {
    return std::nullopt;
  }
  return now + std::chrono::milliseconds(timeoutMs);
}

// One TLS connection over a non-blocking TCP socket, used through the blocking Socket interface.
// OpenSSL's connection object is not safe for two threads at once, so every call into it holds
// mutex_; the waits for the socket happen outside it, so a read blocked on the peer never holds up
// a write (the caller serialises writes among themselves).
class TlsSocket final : public Socket {
 public:
  TlsSocket(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context, std::string peerName,
            TlsRole role)
      : socket_(std::move(socket)), context_(std::move(context)), peerName_(std::move(peerName)), role_(role) {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.native_non_blocking(true, ignored);
    fd_ = static_cast<int>(socket_.native_handle());
    bioState_.fd = fd_;
    if (role_ == TlsRole::Client) {
      bioState_.keepFirst = kFrameHeaderSize + kLargestRefusal;
    } else {
      asio::error_code error;
      const auto remote = socket_.remote_endpoint(error);
      if (!error) {
        sourceAddress_ = remote.address().to_string();
      }
    }
    ssl_ = SSL_new(context_->native_handle());
    BIO* bio = ssl_ ? NewSocketBio(&bioState_) : nullptr;
    if (!bio) {
      // Runs on the accepting thread, which must not throw: the handshake reports it instead.
      SSL_free(ssl_);
      ssl_ = nullptr;
      failed_ = true;
      return;
    }
    SSL_set_bio(ssl_, bio, bio);
    // Reads take whatever has arrived, not one record header at a time; Read and WaitReadable ask
    // OpenSSL before they wait on the socket, so nothing read ahead is overlooked.
    SSL_set_read_ahead(ssl_, 1);
    if (role_ == TlsRole::Server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }

  ~TlsSocket() override {
    SSL_free(ssl_);
    asio::error_code ignored;
    socket_.close(ignored);
  }

  // Client side: the server's certificate must be issued to `serverName`, a host name or an IP
  // address. An IPv6 address may carry a zone id ("fe80::1%eth0"): the zone only picks the link the
  // address is reached on, so the certificate is matched against the address without it. The
  // reason when the name cannot be required of the certificate: the connection is then refused,
  // never made without the check.
  std::optional<std::string> ExpectServerName(const std::string& serverName) {
    serverName_ = serverName;
    if (!ssl_) {
      return std::nullopt;  // the handshake reports it
    }
    if (serverName.empty()) {
      return std::string("the server's name is empty");
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    const size_t zone = serverName.find('%');
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(serverName.substr(0, zone), error);
    if (!error) {
      if (zone != std::string::npos && (!address.is_v6() || zone + 1 == serverName.size())) {
        return std::string("a zone id follows an IPv6 address only, as in fe80::1%eth0");
      }
      int set = 0;
      if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
      } else {
        const auto bytes = address.to_v6().to_bytes();
        set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
      }
      return set == 1 ? std::nullopt : std::optional<std::string>("OpenSSL does not take it as an IP address");
    }
    if (zone != std::string::npos) {
      return std::string("it is not an IPv6 address, and only those carry a zone id");
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // With its length, a name with a NUL byte inside is refused rather than cut short.
    if (X509_VERIFY_PARAM_set1_host(param, serverName.data(), serverName.size()) != 1) {
      return std::string("OpenSSL does not take it as a host name");
    }
    if (SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1) {
      return std::string("it cannot be sent as the server name (longer than 255 bytes?)");
    }
    return std::nullopt;
  }

  // Runs the TLS handshake until the deadline; the reason when it fails.
  std::optional<std::string> Handshake(std::optional<Clock::time_point> deadline) {
    if (!ssl_) {
      return "no memory for a TLS connection";
    }
    for (;;) {
      int result = 0;
      int error = 0;
      unsigned long queued = 0;
      {
        std::lock_guard lock(mutex_);
        ERR_clear_error();
        result = SSL_do_handshake(ssl_);
        if (result != 1) {
          error = SSL_get_error(ssl_, result);
          queued = ERR_peek_last_error();
        }
      }
      if (result == 1) {
        return std::nullopt;
      }
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!shutDown_ && WaitReady(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          continue;
        }
        return Failed(shutDown_ ? "the connection was closed during the TLS handshake"
                                : "no TLS handshake within the handshake time");
      }
      std::lock_guard lock(mutex_);
      failed_ = true;
      if (auto refusal = RefusalInTheClear(deadline)) {
        return refusal;
      }
      return TlsFailureText(ssl_, role_, queued, error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN,
                            serverName_);
    }
  }

  std::optional<std::string> Open(int64_t timeoutMs) override {
    if (role_ != TlsRole::Server) {
      return std::nullopt;
    }
    opened_ = true;
    const auto deadline = LimitAfter(timeoutMs);
    // A client that speaks the runtime's protocol in the clear gets its refusal in the clear.
    for (;;) {
      if (!WaitReady(fd_, POLLIN, deadline)) {
        return Failed("no TLS handshake within the handshake time");
      }
      unsigned char first = 0;
      const ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return Failed("the client left before the TLS handshake");
      }
      if (n == 1) {
        spoke_ = true;
        if (first != kTlsHandshakeRecord) {
          std::lock_guard lock(mutex_);
          plain_ = true;
          return "not TLS: this server takes tls: connections only";
        }
        break;
      }
    }
    auto failure = Handshake(deadline);
    if (!failure) {
      peerName_ += CertificateSubject();
    }
    return failure;
  }

  bool WriteAll(const void* header, size_t headerSize, const void* payload, size_t payloadSize) override {
    // The header goes out in one record with the payload's start, like the gathered write of TCP.
    if (headerSize > kRecordSize) {
      return WriteAll(header, headerSize) && WriteAll(payload, payloadSize);
    }
    const size_t head = std::min(payloadSize, kRecordSize - headerSize);
    writeBuffer_.resize(headerSize + head);
    std::memcpy(writeBuffer_.data(), header, headerSize);
    if (head > 0) {
      std::memcpy(writeBuffer_.data() + headerSize, payload, head);
    }
    return WriteAll(writeBuffer_.data(), writeBuffer_.size()) &&
           (head == payloadSize || WriteAll(static_cast<const uint8_t*>(payload) + head, payloadSize - head));
  }

  bool WriteAll(const void* data, size_t size) override {
    auto bytes = static_cast<const uint8_t*>(data);
    if (role_ == TlsRole::Server && !opened_) {
      return RefuseInTheClear(bytes, size);
    }
    if (plain_) {
      return WritePlain(bytes, size);
    }
    while (size > 0) {
      int result = 0;
      int error = 0;
      {
        std::lock_guard lock(mutex_);
        // A handshake that failed leaves no channel to write to.
        if (failed_ || !SSL_is_init_finished(ssl_)) {
          return false;
        }
        ERR_clear_error();
        result = SSL_write(ssl_, bytes, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (result <= 0) {
          error = SSL_get_error(ssl_, result);
        }
      }
      if (result > 0) {
        bytes += result;
        size -= static_cast<size_t>(result);
        continue;
      }
      if (shutDown_ || (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)) {
        return false;
      }
      // A write only waits for the peer to read; were it ever to need a message from the peer, the
      // reading thread takes that in, so the wait is short and then tried again.
      if (error == SSL_ERROR_WANT_WRITE) {
        WaitReady(fd_, POLLOUT, std::nullopt);
      } else {
        WaitReady(fd_, POLLIN, Clock::now() + std::chrono::milliseconds(10));
      }
    }
    return true;
  }

  size_t ReadSome(void* data, size_t size) override {
    if (readStart_ < readAhead_.size()) {
      const size_t n = std::min(size, readAhead_.size() - readStart_);
      std::memcpy(data, readAhead_.data() + readStart_, n);
      readStart_ += n;
      return n;
    }
    if (ended_) {
      return 0;
    }
    const int64_t n = Read(data, size, std::nullopt);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Bytes that OpenSSL already holds count: a record is read ahead here, so the read that follows
  // never waits for the rest of one.
  bool WaitReadable(int64_t timeoutMs) override {
    if (readStart_ < readAhead_.size() || ended_) {
      return true;
    }
    const auto deadline = LimitAfter(timeoutMs);
    bool holdsNothing = false;
    {
      std::lock_guard lock(mutex_);
      holdsNothing = !failed_ && SSL_has_pending(ssl_) == 0;
    }
    // Nothing held and nothing arriving: said without filling the record's room, for a connection
    // that spins on this while it waits for its next request.
    if (holdsNothing && !shutDown_ && !WaitReady(fd_, POLLIN, deadline)) {
      return false;
    }
    readAhead_.resize(kRecordSize);
    const int64_t n = Read(readAhead_.data(), readAhead_.size(), deadline);
    readStart_ = 0;
    readAhead_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0) {
      ended_ = true;
    }
    return n >= 0;
  }

  // Straight into the caller's buffer: a connection waiting for its next request keeps no record's
  // room of its own. Records that carry no application data (a key update) are taken in on the way
  // and count as nothing: the wait goes on, within the same time.
  std::optional<size_t> ReadSomeWithin(void* data, size_t size, std::chrono::milliseconds timeout) override {
    if (readStart_ < readAhead_.size() || ended_) {
      return ReadSome(data, size);
    }
    const int64_t n = Read(data, size, LimitAfter(timeout.count()));
    if (n < 0) {
      return std::nullopt;
    }
    ended_ = n == 0;
    return static_cast<size_t>(n);
  }

  // Only when nothing is held above the socket (a record read ahead here, plaintext OpenSSL has
  // decrypted, or bytes in its read buffer, a part of a record): the descriptor would not become
  // readable for them. Otherwise the caller reads on at once.
  bool WatchReadable(std::function<void()> onReadable) override {
    IdleWatch* watch = IdleWatch::Shared();
    if (watch == nullptr || readStart_ < readAhead_.size() || ended_) {
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      if (failed_ || plain_ || SSL_pending(ssl_) != 0 || SSL_has_pending(ssl_) != 0) {
        return false;
      }
    }
    std::vector<uint8_t>().swap(readAhead_);  // an idle connection keeps no record's room
    readStart_ = 0;
    return watch->Watch(fd_, std::move(onReadable));
  }

  void Shutdown() override {
    if (!shutDown_.exchange(true)) {
      {
        std::lock_guard lock(mutex_);
        if (!plain_ && !failed_ && SSL_is_init_finished(ssl_)) {
          ERR_clear_error();
          SSL_shutdown(ssl_);
        }
      }
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

  std::string PeerName() const override { return peerName_; }
  PeerIdentity Peer() const override { return PeerIdentity{}; }
  std::string SourceAddress() const override { return sourceAddress_; }

  bool HasSentAnything() override {
    if (spoke_) {
      return true;
    }
    pollfd descriptor{};
    descriptor.fd = fd_;
    descriptor.events = POLLIN;
    return ::poll(&descriptor, 1, 0) != 0;
  }

  std::string Failure() const override {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // OpenSSL's state of the calling thread (its random generators): freed before the server counts
  // the connection ended.
  void ReleaseThreadState() override { OPENSSL_thread_stop(); }

 private:
  // Reads up to `size` decrypted bytes: the count, 0 when the connection ended, -1 at the deadline.
  int64_t Read(void* data, size_t size, std::optional<Clock::time_point> deadline) {
    if (plain_) {
      return 0;
    }
    bool waitFirst = false;
    {
      std::lock_guard lock(mutex_);
      // Nothing buffered: wait for the socket first rather than have OpenSSL find it empty.
      waitFirst = !failed_ && SSL_has_pending(ssl_) == 0;
    }
    if (waitFirst && !shutDown_ && !WaitReady(fd_, POLLIN, deadline)) {
      return -1;
    }
    for (;;) {
      int result = 0;
      int error = 0;
      {
        std::lock_guard lock(mutex_);
        if (failed_) {
          return 0;
        }
        ERR_clear_error();
        result = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (result <= 0) {
          error = SSL_get_error(ssl_, result);
          if (error == SSL_ERROR_SSL) {
            // The peer's alert (a refused certificate) says why the connection ends.
            failed_ = true;
            failure_ = TlsFailureText(ssl_, role_, ERR_peek_last_error(), false, serverName_);
          } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            failed_ = true;
          }
        }
      }
      if (result > 0) {
        return result;
      }
      if (shutDown_ || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)) {
        return 0;
      }
      if (!WaitReady(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return -1;
      }
    }
  }

  // Server side, before Open: a connection refused at once (the server is full) gets the Refusal in
  // the clear, as a plain client would, and its TLS client reads it in place of the server's hello.
  // The accepting thread writes it, so nothing here waits.
  bool RefuseInTheClear(const uint8_t* bytes, size_t size) {
    const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The client's hello is read away first: a close with unread bytes would reset the connection,
    // which can cost the client the Refusal.
    ::shutdown(fd_, SHUT_WR);
    char sink[4096];
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return n == static_cast<ssize_t>(size);
  }

  // Client side, once the handshake failed (under mutex_): the reason of a server that answered
  // the client's hello with the runtime's Refusal in the clear, from the bytes OpenSSL read (and the
  // rest of the frame, read here); nothing when they were not one.
  std::optional<std::string> RefusalInTheClear(std::optional<Clock::time_point> deadline) {
    std::vector<uint8_t>& bytes = bioState_.first;
    if (role_ != TlsRole::Client || bytes.size() < static_cast<size_t>(kFrameHeaderSize)) {
      return std::nullopt;
    }
    const FrameHeader header = ReadFrameHeader(bytes.data());
    if (header.type != static_cast<uint8_t>(FrameType::Refusal) || header.callId != 0 ||
        header.payloadLength > kLargestRefusal) {
      return std::nullopt;
    }
    const size_t whole = kFrameHeaderSize + header.payloadLength;
    bytes.resize(std::min(bytes.size(), whole));
    while (bytes.size() < whole) {
      uint8_t more[256];
      const ssize_t n = ::recv(fd_, more, std::min(sizeof more, whole - bytes.size()), 0);
      if (n > 0) {
        bytes.insert(bytes.end(), more, more + n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                 !WaitReady(fd_, POLLIN, deadline)) {
        return std::nullopt;
      }
    }
    try {
      return "server refused: " + DecodeRefusal(bytes.data() + kFrameHeaderSize, header.payloadLength);
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  std::string Failed(std::string reason) {
    std::lock_guard lock(mutex_);
    failed_ = true;
    return reason;
  }

  bool WritePlain(const uint8_t* bytes, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
      if (n > 0) {
        bytes += n;
        size -= static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !shutDown_) {
        WaitReady(fd_, POLLOUT, std::nullopt);
      } else {
        return false;
      }
    }
    return true;
  }

  // " (certificate CN=...)" of a verified client, for the trace records that name it.
  std::string CertificateSubject() {
    std::lock_guard lock(mutex_);
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) {
      return "";
    }
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    X509_free(certificate);
    return std::string(" (certificate CN=") + name + ")";
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;
  std::string peerName_;
  std::string serverName_;
  TlsRole role_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  mutable std::mutex mutex_;
  bool failed_ = false;  // under mutex_
  std::string failure_;  // under mutex_
  std::atomic<bool> shutDown_{false};
  // Server side: Open has begun (writes before it are a refusal in the clear); the peer's first byte
  // has been seen.
  std::atomic<bool> opened_{false};
  std::atomic<bool> spoke_{false};
  std::string sourceAddress_;
  BioState bioState_;   // the BIO's; under mutex_ once the handshake runs
  bool plain_ = false;  // set under mutex_ by Open; read without it on the connection's own thread
  // Read side (one thread at a time): a record read ahead by WaitReadable.
  std::vector<uint8_t> readAhead_;
  size_t readStart_ = 0;
  bool ended_ = false;
  // Write side (writes are serialised by the caller).
  std::vector<uint8_t> writeBuffer_;
};

// `text` for a one-line message: control bytes (a NUL, a line end) written as \xNN.
std::string Printable(const std::string& text) {
  std::string printable;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      printable += escaped;
    } else {
      printable += static_cast<char>(c);
    }
  }
  return printable;
}

// What identifies a file's contents and mode without reading it ("" when it cannot be seen).
std::string FileStamp(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) {
    return "";
  }
  return path + "|" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
         std::to_string(status.st_size) + ":" + std::to_string(status.st_mode) + ":" +
         std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec) + ":" +
         std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

// Loading the files costs a client as much as a handshake, so the last context is kept while the
// same files are unchanged (a file written or chmod-ed anew is loaded and checked again).
std::shared_ptr<asio::ssl::context> ClientContext(const Settings& settings, const std::string& prefix) {
  struct Cache {
    std::mutex mutex;
    std::string key;
    std::shared_ptr<asio::ssl::context> context;
  };
  static auto* cache = new Cache;  // leaked: usable from static destructors
  const std::string key = FileStamp(settings.tlsCert) + "\n" + FileStamp(settings.tlsKey) + "\n" +
                          FileStamp(settings.tlsCa) + "\n" + FileStamp(settings.tlsCrl) + "\n" + settings.tlsCert +
                          "\n" + settings.tlsKey + "\n" + settings.tlsCa + "\n" + settings.tlsCrl;
  std::lock_guard lock(cache->mutex);
  if (!cache->context || cache->key != key) {
    cache->context = MakeTlsContext(settings, TlsRole::Client, prefix);
    cache->key = key;
  }
  return cache->context;
}

}  // namespace

std::unique_ptr<Socket> ConnectTls(const Endpoint& endpoint, const Settings& settings) {
  const std::string prefix = "cannot connect to " + endpoint.Text() + ": ";
  auto context = ClientContext(settings, prefix);
  auto socket = std::make_unique<TlsSocket>(ConnectTcp(endpoint), std::move(context), endpoint.Text(), TlsRole::Client);
  const bool named = !settings.tlsPeerName.empty();
  const std::string& serverName = named ? settings.tlsPeerName : endpoint.host;
  if (auto unusable = socket->ExpectServerName(serverName)) {
    throw ConnectError(prefix + "the server's name \"" + Printable(serverName) + "\" (" +
                       (named ? "IPC2_TLS_PEER_NAME" : "the endpoint's host") +
                       ") cannot be required of its certificate: " + *unusable);
  }
  if (auto failure = socket->Handshake(LimitAfter(settings.handshakeTimeoutMs))) {
    throw ConnectError(prefix + *failure);
  }
  return socket;
}

std::unique_ptr<Listener> ListenTls(const Endpoint& endpoint, const Settings& settings) {
  auto context = MakeTlsContext(settings, TlsRole::Server, "cannot listen on " + endpoint.Text() + ": ");
  return ListenTcp(endpoint, settings.allowRemote, true,
                   [context](asio::ip::tcp::socket socket, std::string peerName) -> std::unique_ptr<Socket> {
                     // The listener names accepted peers as tcp:; these are TLS connections.
                     return std::make_unique<TlsSocket>(std::move(socket), context, "tls" + peerName.substr(3),
                                                        TlsRole::Server);
                   });
}

}  // namespace zyk::proglibs::ipc2::detail

#else

namespace zyk::proglibs::ipc2::detail {

std::unique_ptr<Socket> ConnectTls(const Endpoint& endpoint, const Settings&) {
  throw ConnectError("cannot connect to " + endpoint.Text() + ": this build of ipc2 has no TLS (IPC2_WITH_TLS is off)");
}

std::unique_ptr<Listener> ListenTls(const Endpoint& endpoint, const Settings&) {
  throw ProtocolError("cannot listen on " + endpoint.Text() + ": this build of ipc2 has no TLS (IPC2_WITH_TLS is off)");
}

}  // namespace zyk::proglibs::ipc2::detail

#endif
