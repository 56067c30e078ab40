#pragma once
// Errors of the browser-control layer. Their texts reach the merchant as a
// task's failure reason, so they say in plain words what went wrong.
#include <stdexcept>
#include <string>

namespace kavori::browser {

// Base of every error this layer raises.
class BrowserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The DevTools endpoint could not be reached or the WebSocket handshake failed.
class ConnectError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// The tab (or the browser) went away, or its connection closed.
class TargetClosedError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// A command got no answer in time, or a wait that must succeed ran out.
class TimeoutError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// The browser answered a command with an error.
class ProtocolError : public BrowserError {
 public:
  ProtocolError(const std::string& what, int code) : BrowserError(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A page script threw; what() carries the script's own error text.
class ScriptError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// An element handle no longer refers to a node (the page navigated or re-rendered).
class StaleElementError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// A lookup that must succeed (Page::require, Element::require) found nothing.
class ElementNotFoundError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// The element cannot take the action (no box to click, not an input, ...).
class ElementActionError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// Page.navigate reported a failed navigation.
class NavigationError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

}  // namespace kavori::browser
