/*
 * Creates request messages and reads id and action back from the header, throwing an internal
 * error when a parsed message came without one.
 */
#include "orvane/pkg/ncpv4/message/request/request.h"

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::ncpv4::message::request {

namespace {

const ncpv4::Header& HeaderOf(const ncpv4::Message& m) {
  if (m.Header() == nullptr) throw vask::errors::Internal("request has no header");
  return *m.Header();
}

}  // namespace

const std::string& Request::ID() const { return HeaderOf(*this).ID(); }

std::string Request::Action() const {
  nlohmann::json action = HeaderOf(*this).Extra("action");
  // Extra gives JSON null for an absent key, so a missing action and a mistyped one both fail
  // here.
  if (!action.is_string()) throw vask::errors::Internal("request has no text action");
  return action.get<std::string>();
}

Request New(std::string action) {
  Request r(ncpv4::New(std::string(kTypeRequest)));
  r.Header()->Add("action", std::move(action));
  return r;
}

}  // namespace orvane::ncpv4::message::request
