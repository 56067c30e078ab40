/*
 * Carries DevTools commands and events over one WebSocket, with blocking calls on top of
 * asynchronous I/O. open() starts the I/O thread and waits for resolve, connect and handshake to
 * finish. send() registers a slot under a fresh id, queues the text and sleeps until dispatch()
 * fills that slot, the connection closes or the deadline passes. Messages without an integer id
 * are treated as events and go to the subscribers on the I/O thread. Closing is a one-way state
 * recorded by mark_closed(), which wakes the waiting senders.
 */
#include "browser/connection.hpp"

#include "browser/errors.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kavori::browser {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct WsUrl {
  std::string host;
  std::string port;
  std::string target;
};

WsUrl parse_ws_url(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) throw ConnectError("不支持的调试连接地址: " + url);
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  WsUrl parsed;
  parsed.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    parsed.host = authority;
    parsed.port = "80";
  } else {
    parsed.host = authority.substr(0, colon);
    parsed.port = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) throw ConnectError("不支持的调试连接地址: " + url);
  return parsed;
}

// Shared by the waiting sender and the pending map, so it survives whichever lets go first.
// Written under Impl::mutex.
struct PendingReply {
  bool done = false;
  Json message;
};

}  // namespace

// State falls into three groups: what the I/O thread alone touches, what mutex guards, and what
// handlers_mutex guards. ioc must be declared before ws, which is built on it and has to be
// destroyed first.
struct CdpConnection::Impl {
  Impl(std::string u, Clock& c) : url(std::move(u)), clock(c), ws(net::make_strand(ioc)) {}

  std::string url;
  Clock& clock;
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws;
  // Keeps run() from returning while no operation is outstanding; shutdown() resets it so that the
  // loop can end.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;

  // I/O thread only.
  beast::flat_buffer buffer;
  // The front element is the message being written. It must stay in place until that write
  // completes, and push_back on a deque does not move it.
  std::deque<std::string> outbox;
  bool writing = false;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::int64_t, std::shared_ptr<PendingReply>> pending;
  bool closed = false;
  std::string reason;
  // Atomic because send() and post() draw ids without holding the mutex.
  std::atomic<std::int64_t> next_id{1};

  std::mutex handlers_mutex;
  std::map<std::uint64_t, std::pair<std::string, EventHandler>> handlers;
  std::uint64_t next_token = 1;

  // The first reason wins: after a tab crash, the general "connection closed" text from shutdown()
  // no longer replaces it.
  void mark_closed(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      reason = why;
    }
    cv.notify_all();
  }

  void start_read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        mark_closed(ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset
                        ? "浏览器关闭了连接"
                        : ec.message());
        return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would arrive glued to
      // the last one.
      buffer.consume(buffer.size());
      dispatch(text);
      // The next read begins after dispatch returns, so messages are handled in arrival order and
      // a slow handler delays the replies behind it.
      start_read();
    });
  }

  void dispatch(const std::string& text) {
    Json message = parse_json_or_discarded(text);
    if (!message.is_object()) return;
    if (message.contains("id") && message["id"].is_number_integer()) {
      std::int64_t id = message["id"].get<std::int64_t>();
      {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return;  // a posted command's reply, or one that timed out
        it->second->done = true;
        it->second->message = std::move(message);
        pending.erase(it);
      }
      // All senders share one condition variable, so all are woken and each checks its own slot.
      cv.notify_all();
      return;
    }
    std::string method = json_text(message, "method");
    if (method.empty()) return;
    Json params = message.contains("params") ? message["params"] : Json::object();
    // The tab can be gone while the socket still looks open. Marking it closed here fails waiting
    // senders at once instead of at their deadlines; subscribers still get the event.
    if (method == "Inspector.detached") {
      std::string why = json_text(params, "reason");
      mark_closed(why == "target_closed" ? "标签页已关闭" : why.empty() ? "调试会话已断开" : "调试会话已断开: " + why);
    } else if (method == "Inspector.targetCrashed") {
      mark_closed("标签页已崩溃");
    }
    // Handlers are copied and run without the lock, so one may subscribe or unsubscribe without
    // deadlocking.
    std::vector<EventHandler> matching;
    {
      std::lock_guard lock(handlers_mutex);
      for (auto& [token, entry] : handlers) {
        if (entry.first == method) matching.push_back(entry.second);
      }
    }
    for (auto& handler : matching) {
      try {
        handler(params);
      } catch (...) {
        // A subscriber's fault must not stop the reader.
      }
    }
  }

  // Callable from any thread: the text is moved onto the strand, where outbox and writing are used
  // without a lock.
  void enqueue(std::string text) {
    net::post(ws.get_executor(), [this, text = std::move(text)]() mutable {
      outbox.push_back(std::move(text));
      if (!writing) write_next();
    });
  }

  // Beast allows one write at a time on a stream. The completion handler calls this again until
  // outbox is empty, and enqueue() starts a new chain only when none is running.
  void write_next() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      outbox.pop_front();
      if (ec) {
        mark_closed(ec.message());
        outbox.clear();
        writing = false;
        return;
      }
      write_next();
    });
  }

  // The order matters: closing the socket makes the outstanding read fail, and dropping the work
  // guard then lets run() return. A repeated call finds no thread to join and leaves the recorded
  // reason alone.
  void shutdown() {
    net::post(ws.get_executor(), [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
    work.reset();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // closed from a handler: the loop ends by itself
      } else {
        // Give the posted close a moment, then stop the loop whatever is left.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // stopped() turns true once run() has no work left, usually well before the two seconds
        // are up.
        while (!ioc.stopped() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ioc.stop();
        thread.join();
      }
    }
    mark_closed("连接已关闭");
  }
};

CdpConnection::CdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CdpConnection::~CdpConnection() {
  if (impl_) impl_->shutdown();
}

std::shared_ptr<CdpConnection> CdpConnection::open(const std::string& ws_url, Clock& clock, Millis connect_timeout) {
  WsUrl parsed = parse_ws_url(ws_url);
  auto impl = std::make_unique<Impl>(ws_url, clock);
  Impl* raw = impl.get();
  // Raises Beast's default limit of 16 MiB to 256 MiB; a larger message fails the read and so
  // closes the connection.
  raw->ws.read_message_max(256 * 1024 * 1024);
  // Set by whichever step ends the chain of resolve, connect and handshake: an error text on
  // failure, an empty one on success.
  auto ready = std::make_shared<std::promise<std::string>>();
  auto fut = ready->get_future();

  raw->work.emplace(raw->ioc.get_executor());
  // Captured by its own handler, which keeps the resolver alive until the lookup is done.
  auto resolver = std::make_shared<tcp::resolver>(raw->ioc);
  beast::get_lowest_layer(raw->ws).expires_after(connect_timeout);
  resolver->async_resolve(
      parsed.host, parsed.port,
      [raw, ready, resolver, parsed](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) {
          ready->set_value("地址解析失败: " + ec.message());
          return;
        }
        beast::get_lowest_layer(raw->ws).async_connect(results, [raw, ready, parsed](beast::error_code ec2,
                                                                                     tcp::endpoint endpoint) {
          if (ec2) {
            ready->set_value("连接失败: " + ec2.message());
            return;
          }
          std::string host_header = parsed.host + ":" + std::to_string(endpoint.port());
          raw->ws.async_handshake(host_header, parsed.target, [raw, ready](beast::error_code ec3) {
            if (ec3) {
              ready->set_value("握手失败: " + ec3.message());
              return;
            }
            // The connect expiry would otherwise still be running and would cut off a quiet
            // connection.
            beast::get_lowest_layer(raw->ws).expires_never();
            websocket::stream_base::timeout opt{std::chrono::seconds(5),         // closing handshake
                                                websocket::stream_base::none(),  // idle: Chrome may be quiet for long
                                                false};
            raw->ws.set_option(opt);
            raw->start_read();
            ready->set_value("");
          });
        });
      });
  raw->thread = std::thread([raw] {
    try {
      raw->ioc.run();
    } catch (const std::exception& e) {
      raw->mark_closed(e.what());
    }
    // Reached whenever the loop ends, so no sender is left waiting on a dead connection.
    raw->mark_closed("连接已关闭");
  });
  // Ownership passes before the wait, so the throws below run the destructor, which stops the I/O
  // thread. The private constructor rules out make_shared.
  std::shared_ptr<CdpConnection> connection(new CdpConnection(std::move(impl)));
  // The socket expiry bounds the connect itself; this bound is a backstop.
  if (fut.wait_for(connect_timeout + Millis(2000)) != std::future_status::ready) {
    throw ConnectError("连接谷歌浏览器调试端口超时: " + ws_url);
  }
  std::string failure = fut.get();
  if (!failure.empty()) throw ConnectError("无法连接谷歌浏览器调试端口 " + ws_url + ": " + failure);
  return connection;
}

Json CdpConnection::send(const std::string& method, const Json& params, Millis timeout) {
  Impl& d = *impl_;
  std::int64_t id = d.next_id++;
  auto slot = std::make_shared<PendingReply>();
  {
    // The closed check and the registration share one lock, and the slot exists before the command
    // is queued; a fast reply would otherwise find no entry and be dropped.
    std::lock_guard lock(d.mutex);
    if (d.closed) {
      throw TargetClosedError("浏览器标签页已关闭或连接已断开（" + d.reason + "）: " + method);
    }
    d.pending[id] = slot;
  }
  Json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  d.enqueue(dump_json(message));

  // A reply bound is real time: it limits the browser's own work, and a
  // scaled clock shared with other threads may jump ahead by their skipped
  // pauses while this thread waits. Pauses and polls use the Clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(d.mutex);
  d.cv.wait_until(lock, deadline, [&] { return slot->done || d.closed; });
  // A reply that has arrived counts even if the connection closed meanwhile. Otherwise the entry
  // is erased, so that a late reply is ignored.
  if (!slot->done) {
    d.pending.erase(id);
    if (d.closed) {
      throw TargetClosedError("浏览器标签页已关闭或连接已断开（" + d.reason + "）: " + method);
    }
    throw TimeoutError("浏览器在 " + std::to_string(timeout.count()) + " 毫秒内未响应命令 " + method);
  }
  // The slot has left the pending map by now, so the I/O thread no longer touches it and it can be
  // read unlocked.
  lock.unlock();
  const Json& reply = slot->message;
  if (reply.contains("error")) {
    const Json& error = reply["error"];
    int code = error.contains("code") && error["code"].is_number_integer() ? error["code"].get<int>() : 0;
    std::string text = json_text(error, "message");
    std::string data = json_text(error, "data");
    if (!data.empty()) text += " (" + data + ")";
    throw ProtocolError("浏览器命令 " + method + " 失败: " + text, code);
  }
  return reply.contains("result") ? reply["result"] : Json::object();
}

// Registers no slot, so dispatch() finds no entry for the id and drops the reply. On a closed
// connection the command is silently discarded.
void CdpConnection::post(const std::string& method, const Json& params) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (d.closed) return;
  }
  std::int64_t id = d.next_id++;
  Json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  d.enqueue(dump_json(message));
}

std::uint64_t CdpConnection::subscribe(const std::string& event_method, EventHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  // Tokens start at 1. Handlers of the same event run in the order they subscribed, because the
  // map is sorted by token.
  std::uint64_t token = impl_->next_token++;
  impl_->handlers[token] = {event_method, std::move(handler)};
  return token;
}

void CdpConnection::unsubscribe(std::uint64_t token) {
  std::lock_guard lock(impl_->handlers_mutex);
  // Does not wait for a call in progress: a handler that dispatch() has already copied may still
  // run after this returns.
  impl_->handlers.erase(token);
}

bool CdpConnection::is_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::string CdpConnection::close_reason() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reason;
}

void CdpConnection::close() { impl_->shutdown(); }

const std::string& CdpConnection::url() const { return impl_->url; }

Clock& CdpConnection::clock() const { return impl_->clock; }

}  // namespace kavori::browser
