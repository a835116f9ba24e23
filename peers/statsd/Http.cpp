/*
 * Accepts connections within bounds and takes each through a loop of read, answer and send until
 * it closes. accept counts a connection in the shared table before it makes the Session, whose
 * destructor gives the place back. A request goes to the HttpHost with a callback that may be
 * called from another thread and brings the reply back to the connection's strand. The next
 * request is read only after the reply has been written. The host must outlive its sessions, which
 * hold a plain reference to it.
 */
#include "peers/statsd/Http.h"

#include <cstdio>
#include <memory>
#include <optional>

#include <boost/beast/core.hpp>

#include "platform/core/loopback.h"

namespace statsd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Reply textReply(http::status status, const std::string& body) {
  Reply r;
  r.res.result(status);
  r.res.set(http::field::content_type, "text/plain");
  r.res.body() = body;
  return r;
}

namespace {

// One connection: reads requests one after another and answers each as the server says.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpHost& host, std::uint64_t id, std::shared_ptr<ConnectionTable> table,
          std::string peer)
      : m_stream(std::move(socket)),
        m_server(host),
        m_id(id),
        m_timer(m_stream.get_executor()),
        m_table(std::move(table)),
        m_peer(std::move(peer)) {}
  // Each pending operation holds a shared pointer to the session, so this runs, and frees the
  // place in the table, once the last handler is gone.
  ~Session() { m_table->release(m_peer); }

  void start() { read(); }

 private:
  void read() {
    // A parser serves one message only, so each request gets a new one. m_buffer stays, since it
    // may already hold the start of the next request.
    m_parser.emplace();
    m_parser->body_limit(m_server.limits().maxBody);
    m_parser->header_limit(static_cast<std::uint32_t>(m_server.limits().maxHeader));
    m_stream.expires_after(m_server.limits().idle);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The reply may come from another thread (the store's writer): it is sent on this strand.
    const bool last = static_cast<bool>(ec);
    HttpHost::Answer answer = [self = shared_from_this(), last](Reply reply) {
      auto held = std::make_shared<Reply>(std::move(reply));
      asio::dispatch(self->m_stream.get_executor(), [self, held, last] {
        self->m_reply = std::move(*held);
        if (last) self->m_reply.res.keep_alive(false);
        self->answer();
      });
    };
    if (ec == http::error::body_limit) {
      m_server.refuse(m_parser->get(), m_id, http::status::payload_too_large, "body over the limit", answer);
    } else if (ec == http::error::header_limit) {
      m_server.refuse(m_parser->get(), m_id, http::status::request_header_fields_too_large, "header over the limit",
                      answer);
    } else if (ec == http::error::bad_target || ec == http::error::bad_method || ec == http::error::bad_version) {
      m_server.refuse(m_parser->get(), m_id, http::status::bad_request, "malformed request", answer);
    } else if (ec) {
      close();
    } else {
      m_server.handle(m_parser->get(), m_id, answer);
    }
  }

  void answer() {
    if (m_reply.delay.count() > 0) {
      // No stream operation is pending during the wait, so the idle limit does not cut it short.
      // send() sets the limit anew, because one that ran out meanwhile would fail the write at
      // once.
      m_timer.expires_after(m_reply.delay);
      m_timer.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->send();
      });
    } else {
      send();
    }
  }

  void send() {
    // A client that does not take its answer holds the connection no longer than an idle one.
    m_stream.expires_after(m_server.limits().idle);
    switch (m_reply.mode) {
      case Reply::Mode::NoReply:
        return hold();
      case Reply::Mode::CloseAfterHeaders:
        // The serializer refers to the response, and both are members because they must live until
        // the write completes.
        m_serializer.emplace(m_reply.res);
        http::async_write_header(m_stream, *m_serializer,
                                 [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
        return;
      case Reply::Mode::Normal:
        http::async_write(m_stream, m_reply.res, [self = shared_from_this()](beast::error_code e, std::size_t) {
          if (e || !self->m_reply.res.keep_alive()) return self->close();
          self->read();
        });
        return;
    }
  }

  // Answers nothing; the connection stays until the client gives up or the idle limit passes.
  void hold() {
    m_stream.expires_after(m_server.limits().idle);
    // What arrives is dropped. The read is there to notice that the client has closed, and each
    // piece received starts the idle limit again.
    m_stream.async_read_some(asio::buffer(m_scratch), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->hold();
    });
  }

  void close() {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.close();
  }

  beast::tcp_stream m_stream;
  HttpHost& m_server;
  std::uint64_t m_id;
  asio::steady_timer m_timer;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  Reply m_reply;
  std::optional<http::response_serializer<http::string_body>> m_serializer;
  char m_scratch[4096];
  std::shared_ptr<ConnectionTable> m_table;
  std::string m_peer;
};

// Whose a connection is: a local user by the owner of its socket, which is what one person can
// multiply; else the address it comes from.
struct Peer {
  std::string key;
  bool root = false;
};

Peer peerOf(tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  // Connections whose remote end cannot be read count together under this one key.
  if (ec) return {"unknown peer"};
  const std::string address = remote.address().to_string();
  // For user 1000 the key is "user 1000 at" and the address, so that user's connections from there
  // count together. When no owner is found, the address alone is the key and root stays false.
  if (remote.address().is_loopback())
    if (const auto uid = ovl::platform::loopbackClientOwner(socket.native_handle()))
      return {"user " + std::to_string(*uid) + " at " + address, *uid == 0};
  return {address};
}

}  // namespace

HttpHost::HttpHost(asio::io_context& io, const tcp::endpoint& listen, Limits limits, const char* name, RateLog& log)
    : m_io(io), m_acceptor(asio::make_strand(io)), m_limits(limits), m_name(name), m_log(log),
      m_bounds{limits.maxConnections, limits.maxPerPeer, true,
               limits.rootReserve.value_or(ovl::platform::defaultRootReserve(limits.maxConnections))},
      m_table(std::make_shared<ConnectionTable>()) {
  m_acceptor.open(listen.protocol());
  m_acceptor.set_option(asio::socket_base::reuse_address(true));
  m_acceptor.bind(listen);
  m_acceptor.listen();
  // Read back from the socket, because with a listen port of 0 the system chooses one.
  m_port = m_acceptor.local_endpoint().port();
}

void HttpHost::stop() {
  // Closing on the acceptor's strand keeps it from running at the same time as the accept handler.
  asio::post(m_acceptor.get_executor(), [this] {
    beast::error_code ec;
    m_acceptor.close(ec);
  });
}

void HttpHost::accept() {
  // Each socket gets a strand of its own, so the handlers of one session do not overlap even when
  // several threads run m_io.
  m_acceptor.async_accept(asio::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
    // An accept may have succeeded just before stop() closed the acceptor; its handler then comes
    // without an error, hence the second test.
    if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
    if (!ec) {
      Peer peer = peerOf(socket);
      // These two counts serve only the text of a refusal; the decision is made by take alone.
      const std::size_t open = m_table->connections(), mine = m_table->connectionsOf(peer.key);
      const auto verdict = m_table->take(peer.key, peer.root, m_bounds);
      if (verdict == ConnectionTable::Verdict::Taken) {
        std::make_shared<Session>(std::move(socket), *this, ++m_connections, m_table, std::move(peer.key))->start();
      } else {
        const std::string why = verdict == ConnectionTable::Verdict::ServerFull
                                    ? std::to_string(open) + " connections open"
                                    : peer.key + " holds " + std::to_string(mine) + " connections, its share";
        // One line a minute for each peer refused, however often it tries.
        m_log.write(std::string(m_name) + " connection refused for " + peer.key,
                    std::string(m_name) + " connection refused: " + why);
        beast::error_code ignored;
        socket.close(ignored);
      }
    }
    accept();
  });
}

}  // namespace statsd
