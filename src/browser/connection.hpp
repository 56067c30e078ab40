#pragma once
// One DevTools WebSocket (a page target's or the browser's): JSON commands
// with ids, replies matched by id, events handed to subscribers. All socket
// work runs on one I/O thread of the connection; callers block only on their
// own reply, under a real-time deadline (the browser's work does not scale
// with a test clock; pauses and polls of the callers use the Clock).
#include "core/clock.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kavori::browser {

class CdpConnection {
 public:
  using EventHandler = std::function<void(const Json& params)>;

  // Opens ws://host:port/path. Throws ConnectError.
  static std::shared_ptr<CdpConnection> open(const std::string& ws_url, Clock& clock,
                                             Millis connect_timeout = Millis(10000));
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends a command and waits for its reply's "result". Throws ProtocolError
  // for an error reply, TimeoutError when no reply comes in time and
  // TargetClosedError when the connection is (or becomes) closed.
  Json send(const std::string& method, const Json& params, Millis timeout);
  // Sends a command without waiting; its reply is dropped. Safe from event handlers.
  void post(const std::string& method, const Json& params);

  // Handlers run on the I/O thread: keep them short and never call send()
  // from one (post() is fine). Returns a token for unsubscribe.
  std::uint64_t subscribe(const std::string& event_method, EventHandler handler);
  void unsubscribe(std::uint64_t token);

  bool is_closed() const;
  // Why the connection closed ("" while open).
  std::string close_reason() const;
  void close();

  const std::string& url() const;
  Clock& clock() const;

  struct Impl;

 private:
  explicit CdpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavori::browser
