#pragma once

// The v1 table over an API record without collaborators (every family
// built from the record, the system ones answering 501), for the table's
// tests.

#include <memory>

#include "internal/api/frame/api.h"
#include "internal/api/v1routes/v1routes.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::v1routes {

struct BareTable {
  vask::logger::testing::LogCapture log;
  std::unique_ptr<frame::API> api;
  Table table;

  BareTable() {
    frame::Collaborators c;
    c.api_logger = log.Logger();
    c.hook_addr = "127.0.0.1:0";
    api = frame::New(std::move(c));
    table = GetInternalHTTPAPIs(*api);
  }
};

}  // namespace sundrel::api::v1routes
