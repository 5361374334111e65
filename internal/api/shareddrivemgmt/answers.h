#pragma once

// What the handler's sources share: error matching through wraps and joins,
// the v1 answer with a message, and the size text of the events.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "vask/errors/error.h"
#include "vask/http/router/context.h"

namespace sundrel::api::shareddrivemgmt {

// Whether the error, any error it wraps, or any part of a joined error
// carries the code.
bool Matches(const std::exception& err, std::string_view code);

// The v1 single envelope with the message as the error's text.
void AnswerWithMessage(vask::http::router::Context& c, int status, std::string message);

vask::errors::Error AsError(const std::exception& e);

// Throws the "notblank" rule error of `record`.`field` when the value is
// blanks only (or empty).
void RequireNotBlank(std::string_view record, std::string_view field, std::string_view value);

// "the same size as the console" for no limit, else the limit's size text.
std::string StorageSizeText(std::int64_t quota_gb);

// A size event of `drive` (created, size changed): the admin, the drive's
// name, its size text and the panel's performer and drive.
template <class Event>
std::unique_ptr<Event> SizeEvent(const model::NosUser& admin, const model::SharedDrive& drive, std::int64_t quota_gb) {
  auto m = std::make_unique<Event>();
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_shareddrive(drive.name);
  m->mutable_data()->set_storagesize(StorageSizeText(quota_gb));
  m->mutable_panel_data()->mutable_performedby()->set_id(admin.id.String());
  m->mutable_panel_data()->mutable_shareddrive()->set_id(drive.basic.id.String());
  return m;
}

}  // namespace sundrel::api::shareddrivemgmt
