#include "server/http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace lumatrace::server::http {
namespace asio = boost::asio;

namespace {

// The BIO reaches the socket through the stream, never through a copy of
// its descriptor: once the owner closes the socket, a late transfer fails
// instead of landing on whatever connection reuses the number.
SocketTLSStream* streamOf(BIO* bio) { return static_cast<SocketTLSStream*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  int r = streamOf(bio)->transportWrite(data, size, written);
  if (r < 0) BIO_set_retry_write(bio);
  return r > 0 ? 1 : 0;
}

int bioRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  int r = streamOf(bio)->transportRead(data, size, read);
  if (r < 0) BIO_set_retry_read(bio);
  return r > 0 ? 1 : 0;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // OpenSSL flushes after every flight of the handshake; the socket has
  // nothing to flush. Everything else (pending counts, kTLS) is absent.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumatrace socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

// OpenSSL's error as the TLS layers of Asio report it, so that the texts of
// handshake failures read the same whichever stream made them.
boost::system::error_code sslError(unsigned long e) {
  return {static_cast<int>(e), asio::error::get_ssl_category()};
}

}  // namespace

SocketTLSStream::SocketTLSStream(next_layer_type socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)) {
  if (socket_.is_open()) {
    // OpenSSL calls the socket directly and must never block the thread.
    socket_.non_blocking(true, setupError_);
    if (setupError_) return;
  }
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    setupError_ = sslError(ERR_get_error());
    ERR_clear_error();
    if (!setupError_) setupError_ = asio::error::no_memory;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Record buffers exist only while a record is being read or written: an
  // idle connection holds none. Read-ahead lets one socket read take in
  // whatever has arrived, several records at once, instead of a header read
  // and a body read for each. A write may be retried from a buffer at a new
  // address (a gathered write is gathered afresh) and finishes record by
  // record.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
  SSL_set_read_ahead(ssl_, 1);
  // A renegotiation would let a peer start over with other credentials in
  // the middle of a connection whose identity is already taken; it is
  // refused (TLS 1.3 has none at all).
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

SocketTLSStream::~SocketTLSStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

SocketTLSStream::SocketTLSStream(SocketTLSStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      setupError_(other.setupError_),
      lastErrno_(other.lastErrno_),
      drained_(other.drained_) {
  if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), this);
}

bool SocketTLSStream::readWouldWait() const {
  return drained_ && ssl_ != nullptr && SSL_is_init_finished(ssl_) == 1 && SSL_pending(ssl_) == 0 &&
         SSL_has_pending(ssl_) == 0;
}

int SocketTLSStream::transportRead(char* data, size_t size, size_t* n) {
  *n = 0;
  if (!socket_.is_open()) {
    lastErrno_ = EBADF;
    return 0;
  }
  for (;;) {
    ssize_t r = ::recv(socket_.native_handle(), data, size, 0);
    if (r > 0) {
      *n = static_cast<size_t>(r);
      drained_ = *n < size;
      return 1;
    }
    if (r == 0) {
      lastErrno_ = 0;
      drained_ = false;
      return 0;
    }
    if (errno == EINTR) continue;
    lastErrno_ = errno;
    drained_ = errno == EAGAIN || errno == EWOULDBLOCK;
    return drained_ ? -1 : 0;
  }
}

int SocketTLSStream::transportWrite(const char* data, size_t size, size_t* n) {
  *n = 0;
  if (!socket_.is_open()) {
    lastErrno_ = EBADF;
    return 0;
  }
  for (;;) {
    // A peer that has gone must not end the process with SIGPIPE.
    ssize_t r = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 1;
    }
    if (errno == EINTR) continue;
    lastErrno_ = errno;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
  }
}

namespace {

// OpenSSL's error queue must be empty before an operation whose outcome
// SSL_get_error reads. Clearing it walks every slot of the thread's queue
// (some 1,700 instructions a call, measured); looking at it is cheap, and
// it is nearly always empty already.
void clearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

SocketTLSStream::Step SocketTLSStream::attempt(Action action, void* data, size_t size) {
  if (ssl_ == nullptr) return Step{Want::done, setupError_, 0};
  if (size == 0 && (action == Action::read || action == Action::write)) return Step{};
  clearErrorQueue();
  lastErrno_ = 0;
  size_t n = 0;
  int ret = 0;
  switch (action) {
    case Action::handshake:
      ret = SSL_do_handshake(ssl_);
      break;
    case Action::read:
      ret = SSL_read_ex(ssl_, data, size, &n);
      break;
    case Action::write:
      ret = SSL_write_ex(ssl_, data, size, &n);
      break;
    case Action::shutdown:
      // 0 after our close_notify went out: the second call waits for the
      // peer's (records of data before it are dropped).
      ret = SSL_shutdown(ssl_);
      if (ret == 0) ret = SSL_shutdown(ssl_);
      break;
  }
  if (action == Action::shutdown && ret != 1) {
    Step step = outcome(ret, n);
    if (step.ec == asio::error::eof || step.ec == asio::ssl::error::stream_truncated) {
      step.ec = {};
    }
    return step;
  }
  return outcome(ret, n);
}

SocketTLSStream::Step SocketTLSStream::outcome(int ret, size_t n) {
  if (ret == 1) return Step{Want::done, {}, n};
  Step step;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      step.want = Want::read;
      break;
    case SSL_ERROR_WANT_WRITE:
      step.want = Want::write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify: the orderly end of the stream.
      step.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error(); e != 0) {
        step.ec = sslError(e);
      } else if (lastErrno_ != 0) {
        step.ec = boost::system::error_code(lastErrno_, boost::system::system_category());
      } else {
        step.ec = asio::ssl::error::stream_truncated;
      }
      break;
    default: {
      unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The socket ended without a close_notify.
        step.ec = lastErrno_ != 0
                      ? boost::system::error_code(lastErrno_, boost::system::system_category())
                      : boost::system::error_code(asio::ssl::error::stream_truncated);
      } else if (e != 0) {
        step.ec = sslError(e);
      } else if (lastErrno_ != 0) {
        step.ec = boost::system::error_code(lastErrno_, boost::system::system_category());
      } else {
        step.ec = asio::ssl::error::stream_truncated;
      }
      break;
    }
  }
  clearErrorQueue();
  return step;
}

size_t SocketTLSStream::tryNow(Action action, void* data, size_t size,
                               boost::system::error_code& ec, bool& wouldWait) {
  Step step = attempt(action, data, size);
  wouldWait = step.want != Want::done;
  ec = step.ec;
  return wouldWait ? 0 : step.n;
}

size_t SocketTLSStream::writeNow(const void* data, size_t size, boost::system::error_code& ec,
                                 bool& wouldWait) {
  return tryNow(Action::write, const_cast<void*>(data), size, ec, wouldWait);
}

size_t SocketTLSStream::readNow(void* data, size_t size, boost::system::error_code& ec,
                                bool& wouldWait) {
  return tryNow(Action::read, data, size, ec, wouldWait);
}

void SocketTLSStream::shutdownNow(boost::system::error_code& ec) {
  ec = {};
  if (ssl_ == nullptr || SSL_in_init(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void teardown(boost::beast::role_type, SocketTLSStream& stream, boost::system::error_code& ec) {
  stream.shutdownNow(ec);
}

}  // namespace lumatrace::server::http
