#include "vask/http/server/request_parser.h"

namespace vask::http::server {

namespace bhttp = boost::beast::http;

void RequestParser::Refuse(int status, std::string_view reason, boost::beast::error_code& ec) {
  refused_status_ = status;
  refused_reason_ = reason;
  ec = bhttp::error::bad_field;
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    return Refuse(431, "Request Header Fields Too Large", ec);
  }
  // Trailers come after the head: only their length matters here.
  if (!is_header_done()) {
    if (name == bhttp::field::host) {
      if (have_host_) return Refuse(400, "Bad Request: more than one Host header", ec);
      have_host_ = true;
    } else if (name == bhttp::field::transfer_encoding) {
      // Only chunked bodies are read; a body framed another way would be
      // read as no body, and a proxy in front may frame it otherwise.
      if (!boost::beast::iequals(value, "chunked")) {
        return Refuse(501, "Not Implemented: transfer coding other than chunked", ec);
      }
    }
  }
  get().insert(name, name_string, value);
}

bool HeadHasFoldedField(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view head = bytes.substr(0, end + 2);
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace vask::http::server
