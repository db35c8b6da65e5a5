// TLS over a TCP socket with no buffers of our own: OpenSSL reads and
// writes the socket itself through a small BIO, and an operation that cannot
// go on waits for the socket's readiness in the reactor (async_wait) before
// it tries again. Ciphertext goes straight between the kernel and OpenSSL's
// record buffers, which are released while the connection is idle.
//
// It is an AsyncStream: the HTTP reader and the WebSocket stream run on it
// as on any other. One read and one write may be outstanding at a time, as
// on a socket; all operations run on the socket's executor, which must be
// driven by one thread (every I/O context of the server is).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace lumatrace::server::http {

class SocketTLSStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type;
  using executor_type = next_layer_type::executor_type;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;

  // Takes the connected socket over; the context gives the certificates,
  // verification and protocol settings and must outlive the stream.
  SocketTLSStream(next_layer_type socket, boost::asio::ssl::context& ctx);
  // An unconnected stream on an I/O context or executor.
  template <class ExecutionContextOrExecutor>
  requires(!std::is_same_v<std::decay_t<ExecutionContextOrExecutor>, next_layer_type>)
      SocketTLSStream(ExecutionContextOrExecutor&& ex, boost::asio::ssl::context& ctx)
      : SocketTLSStream(next_layer_type(std::forward<ExecutionContextOrExecutor>(ex)), ctx) {}
  ~SocketTLSStream();
  SocketTLSStream(SocketTLSStream&& other) noexcept;
  SocketTLSStream& operator=(SocketTLSStream&&) = delete;
  SocketTLSStream(const SocketTLSStream&) = delete;
  SocketTLSStream& operator=(const SocketTLSStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_; }

  // Nothing to read but what the socket may bring: OpenSSL holds neither
  // plaintext nor record bytes, and the socket was left empty.
  bool readWouldWait() const;
  // The caller has seen the socket readable (its own wait): the next read
  // tries the socket at once instead of waiting for it again.
  void noteReadable() noexcept { drained_ = false; }

  // Handshake: void(error_code).
  template <class Handler>
  auto async_handshake(handshake_type type, Handler&& handler) {
    if (ssl_ != nullptr) {
      if (type == boost::asio::ssl::stream_base::server) {
        SSL_set_accept_state(ssl_);
      } else {
        SSL_set_connect_state(ssl_);
      }
    }
    return start<Action::handshake, void(boost::system::error_code)>(
        nullptr, std::forward<Handler>(handler));
  }

  // Sends close_notify and waits for the peer's: void(error_code). The
  // peer ending the socket instead counts as done. The wait lets the peer's
  // last records be taken before the socket is closed: closing with unread
  // bytes resets the connection, and a reset can destroy what the peer had
  // not read yet (the WebSocket close frame). Callers bound the wait.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return start<Action::shutdown, void(boost::system::error_code)>(nullptr,
                                                                    std::forward<Handler>(handler));
  }

  // Reads into the first non-empty buffer: void(error_code, size_t). A
  // close_notify from the peer ends the stream with error::eof; the socket
  // ending without one with ssl::error::stream_truncated.
  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    return start<Action::read, void(boost::system::error_code, size_t)>(
        firstNonEmpty<boost::asio::mutable_buffer>(buffers), std::forward<Handler>(handler));
  }

  // Writes at most one TLS record's worth: void(error_code, size_t).
  // Small buffers of a sequence (a frame header and its payload) are
  // gathered, so that they travel in one record.
  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return start<Action::write, void(boost::system::error_code, size_t)>(
        buffers, std::forward<Handler>(handler));
  }

  // Sends close_notify if it can go out at once; never waits.
  void shutdownNow(boost::system::error_code& ec);

  // One write tried at once, never waiting: the bytes OpenSSL took, or an
  // error. `wouldWait` set: nothing was taken and the transport must be
  // waited for; the same bytes (same size) must then be offered again,
  // which async_write_some of them does. Not while another write is in
  // flight.
  size_t writeNow(const void* data, size_t size, boost::system::error_code& ec, bool& wouldWait);
  // One read tried at once, never waiting: the plaintext bytes read (at most
  // one record's), or an error (error::eof for the peer's close_notify, as
  // async_read_some). `wouldWait` set: nothing to read yet. Not while
  // another read is in flight.
  size_t readNow(void* data, size_t size, boost::system::error_code& ec, bool& wouldWait);

  // The BIO's view of the stream: the socket's non-blocking transfers.
  int transportRead(char* data, size_t size, size_t* n);
  int transportWrite(const char* data, size_t size, size_t* n);

 private:
  enum class Action { handshake, read, write, shutdown };
  enum class Want { done, read, write };
  struct Step {
    Want want = Want::done;
    boost::system::error_code ec;
    size_t n = 0;
  };

  // The plaintext of one record, at most.
  static constexpr size_t kRecordPlaintext = 16 * 1024;

  template <class Buffer, class Sequence>
  static Buffer firstNonEmpty(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // A write hands OpenSSL the first buffer itself when it is the only one
  // or fills a record; otherwise the front of the sequence, up to one
  // record, is copied together. OpenSSL wants the same bytes offered again
  // until it reports them written, so a gathered write is gathered afresh
  // for each try (the bytes have not changed; only their address may).
  template <class ConstBufferSequence>
  Step tryWrite(const ConstBufferSequence& buffers) {
    size_t nonEmpty = 0;
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && nonEmpty < 2; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (nonEmpty++ == 0) first = b;
    }
    if (nonEmpty <= 1 || first.size() >= kRecordPlaintext) {
      return attempt(Action::write, const_cast<void*>(first.data()), first.size());
    }
    char gathered[kRecordPlaintext];
    size_t n = boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
    return attempt(Action::write, gathered, n);
  }

  template <Action A, class Buffers>
  Step tryOnce(const Buffers& buffers) {
    if constexpr (A == Action::read) {
      return attempt(A, buffers.data(), buffers.size());
    } else if constexpr (A == Action::write) {
      return tryWrite(buffers);
    } else {
      return attempt(A, nullptr, 0);
    }
  }

  // One try of the operation on OpenSSL and what it must wait for next.
  Step attempt(Action action, void* data, size_t size);
  // writeNow and readNow: one try, as bytes done or an error.
  size_t tryNow(Action action, void* data, size_t size, boost::system::error_code& ec,
                bool& wouldWait);
  Step outcome(int ret, size_t n);

  template <Action A, class Signature, class Buffers>
  struct Op {
    SocketTLSStream* stream;
    Buffers buffers;
    // Set once the operation has waited; until then it must not complete
    // inside its initiating call, so a result found at once is posted.
    bool waited = false;
    bool posted = false;
    Step result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
      if (posted) return finish(self);
      // A failed wait (the socket was closed or cancelled) may come after
      // the stream is gone: it completes without touching the stream.
      if (waitError) {
        result = Step{Want::done, waitError, 0};
        return finish(self);
      }
      // A read that would only find the socket empty waits at once: the
      // wait re-arms the socket in the reactor, which reports it ready if
      // bytes came in the meantime, so nothing is missed by not asking.
      if constexpr (A == Action::read) {
        if (!waited && stream->readWouldWait()) {
          waited = true;
          stream->socket_.async_wait(next_layer_type::wait_read, std::move(self));
          return;
        }
      }
      result = stream->tryOnce<A>(buffers);
      if (result.want == Want::done) {
        if (waited) return finish(self);
        posted = true;
        auto ex = stream->get_executor();
        boost::asio::post(ex, std::move(self));
        return;
      }
      waited = true;
      auto direction =
          result.want == Want::read ? next_layer_type::wait_read : next_layer_type::wait_write;
      stream->socket_.async_wait(direction, std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>) {
        self.complete(result.ec);
      } else {
        self.complete(result.ec, result.n);
      }
    }
  };

  template <Action A, class Signature, class Buffers, class Handler>
  auto start(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, Signature>(
        Op<A, Signature, Buffers>{this, buffers, false, false, Step{}}, handler, socket_);
  }

  next_layer_type socket_;
  SSL* ssl_ = nullptr;
  // Why the stream has no SSL object (it could not be made).
  boost::system::error_code setupError_;
  // The socket error behind the last failed transfer.
  int lastErrno_ = 0;
  // The last read from the socket took all it had: it came back short of
  // what OpenSSL asked for, or found nothing. A message that arrived whole
  // is then followed by a wait rather than by a read that would fail.
  bool drained_ = false;
};

// The WebSocket stream closes its transport through these: close_notify,
// then the socket is closed by its owner.
void teardown(boost::beast::role_type role, SocketTLSStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, SocketTLSStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

}  // namespace lumatrace::server::http
