// Requests, answers and handlers of the local HTTP API.
//
// The connection layer reads a request's head and body completely before a
// handler runs, so a handler works on plain values: it fills a ResponseWriter
// and the connection layer writes the answer after the handler has returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::server {

// The error a request's body gives once the server has read as much of it as
// it accepts and more is left.
extern const helvox::Error ErrBodyTooLarge;  // "http: request body too large"
// The error a request's body gives when the server holds as many body bytes
// for all connections together as it may (answered 503).
extern const helvox::Error ErrServerBusy;  // "http: request body budget exhausted"

// Header fields in the order they were added; names compare without regard to case.
class Header {
 public:
  // The value of the first field called `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field called `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string uri;    // the request target as received, query included
  std::string path;   // the target's path, percent-escapes decoded
  std::string query;  // the raw query, without "?"
  bool has_query = false;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote;     // the client's IP address ("" when unknown)
  Header header;
  // The body as far as the server has read it; `body_error` is empty when
  // that is the whole body, ErrBodyTooLarge when more was left unread.
  std::string body;
  helvox::Error body_error;
};

// Collects a handler's answer. Like a stream: header fields first, then the
// status (WriteHeader, or implicitly 200 on the first Write), then the body.
// Changes to the header after the status has been written have no effect.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  void WriteHeader(int status);
  void Write(std::string_view data);
  // Asks the server to close the connection after this answer.
  void CloseConnection() { close_ = true; }
  // The name of the API token that authorized the request (set before the
  // route's handler runs, see guard.hpp); "" when none did. The request log
  // names it; a handler that records what it changed names it too.
  void SetToken(std::string name) { token_ = std::move(name); }
  const std::string& token() const { return token_; }

  // What the server sends: status 200 with an empty body when the handler
  // wrote nothing.
  int status() const { return status_ == 0 ? 200 : status_; }
  const Header& sent_header() const { return status_ == 0 ? header_ : sent_header_; }
  const std::string& body() const { return body_; }
  bool close_requested() const { return close_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 0;
  std::string body_;
  bool close_ = false;
  std::string token_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A plain-text error answer: Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options nosniff, the status, and `message` with a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

}  // namespace tarsel::server

namespace tarsel::server {

// Splits a request target into its decoded path and raw query. Accepts the
// origin form ("/p?q") and the absolute form ("http://host/p?q"); false for
// anything else and for a path with a broken percent-escape.
bool SplitTarget(std::string_view target, Request* r);

}  // namespace tarsel::server
