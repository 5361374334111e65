/*
 * Builds event messages and reads the name back from the header extras, answering with an empty
 * text when the header is null or the name is not a string.
 */
#include "orvane/pkg/ncpv4/message/event/event.h"

#include <nlohmann/json.hpp>

namespace orvane::ncpv4::message::event {

std::string NameOf(const ncpv4::Message& message) {
  if (message.Header() == nullptr) return {};
  nlohmann::json name = message.Header()->Extra("name");
  return name.is_string() ? name.get<std::string>() : std::string();
}

Event New(std::string name) {
  Event e(ncpv4::New(std::string(kTypeEvent)));
  e.Header()->Add("name", std::move(name));
  return e;
}

}  // namespace orvane::ncpv4::message::event
