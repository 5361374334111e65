#pragma once

// The full parser of a connection's requests: the library's request parser,
// refusing what a server must not take on before it reaches the message.
// Private to this folder.

#include <cstddef>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vask/http/server/head_parser.h"

namespace vask::http::server {

class RequestParser final : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // The status a refused request answers, and why; 0 and empty while
  // nothing was refused. A refusal stops the parse with an error.
  int RefusedStatus() const { return refused_status_; }
  std::string_view RefusedReason() const { return refused_reason_; }
  void Refuse(int status, std::string_view reason, boost::beast::error_code& ec);

 private:
  // Head fields: longer than kMaxFieldBytes, which the library's message
  // cannot hold (431), a second Host (400), a transfer coding
  // other than chunked (501). Trailer fields only by their length.
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  int refused_status_ = 0;
  std::string_view refused_reason_;
  bool have_host_ = false;
};

// Whether the complete head at the start of `bytes` (up to its blank line)
// folds a field over two lines (a line that begins with a blank). False
// while the head is not complete.
bool HeadHasFoldedField(std::string_view bytes);

}  // namespace vask::http::server
