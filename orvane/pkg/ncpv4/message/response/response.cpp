/*
 * Builds responses and reads id, return code and error text back from the header. The code and the
 * error are extras of any JSON type once a message has been parsed, so the readers sort by type
 * and throw an internal error for the rest.
 */
#include "orvane/pkg/ncpv4/message/response/response.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::ncpv4::message::response {

namespace {

const ncpv4::Header& HeaderOf(const ncpv4::Message& m) {
  if (m.Header() == nullptr) throw vask::errors::Internal("response has no header");
  return *m.Header();
}

}  // namespace

const std::string& Response::ID() const { return HeaderOf(*this).ID(); }

std::int64_t Response::ReturnCode() const {
  nlohmann::json code = HeaderOf(*this).Extra("errorCode");
  // Tested before is_number_integer, which is true for unsigned values as well. A code of 2^63 or
  // more does not fit and is held at INT64_MAX.
  if (code.is_number_unsigned()) {
    auto u = code.get<std::uint64_t>();
    return u > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (code.is_number_integer()) return code.get<std::int64_t>();
  if (code.is_number_float()) {
    double d = std::trunc(code.get<double>());
    if (std::isnan(d)) return 0;
    // The bounds come before the cast because converting a double outside the int64 range is
    // undefined behaviour.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  throw vask::errors::Internal("response has no numeric errorCode");
}

std::string Response::ErrorMessage() const {
  nlohmann::json error = HeaderOf(*this).Extra("error");
  if (error.is_string()) return error.get<std::string>();
  if (error.is_array()) return ValueText(error);
  throw vask::errors::Internal("response error is neither a text nor a list");
}

Response& Response::SetHeader(std::string key, nlohmann::json value) {
  if (Header() == nullptr) throw vask::errors::Internal("response has no header");
  Header()->Add(std::move(key), std::move(value));
  return *this;
}

Response New(std::string id, std::int64_t code, std::string message) {
  // The option runs after New has made its own id and replaces it with the request's.
  Response r(ncpv4::New(std::string(kTypeResponse), {WithID(std::move(id))}));
  r.Header()->Add("errorCode", code);
  r.Header()->Add("error", std::move(message));
  return r;
}

}  // namespace orvane::ncpv4::message::response
