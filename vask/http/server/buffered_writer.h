#pragma once

// An answer held in memory until whoever runs the handler sends it on: the
// first status wins, and a body written without one is a 200.
//
//   HeldAnswer w;   // a subclass that says what a websocket upgrade does
//   handler(req, w);
//   send(w.Status(), w.Header(), w.Body());

#include <string>
#include <string_view>

#include "vask/http/server/http.h"

namespace vask::http::server {

class BufferedWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  const std::string& Body() const { return body_; }

 protected:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace vask::http::server
