#pragma once

// Typed errors of Graph and identity platform answers, and the predicates
// every caller classifies them with.
//
//   try { ... } catch (const std::exception& e) {
//     if (msgraph::HasStatusCode(e, {404})) ...;
//     if (msgraph::HasErrorCode(e, {"resyncRequired"})) ...;
//   }
//
// The project's error type keeps only kind, code and cause through any
// wrapping, so a typed answer is an Error whose chain holds markers (its
// status, its Graph codes, its OAuth error): they survive every wrap and
// copy, and the predicates read them back.

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/errors/error.h"

namespace sundrel::protect::msgraph {

struct GraphInnerError {
  std::string code;
  std::shared_ptr<GraphInnerError> inner;
  // "" without a code; the code alone without a nested code; else "code -> nested".
  std::string Text() const;
};

struct GraphAPIError {
  std::string code;
  std::string message;
  std::string target;
  std::vector<GraphAPIError> details;
  std::shared_ptr<GraphInnerError> inner;
  // "[code] message (target: t), details: [a; b], inner: x".
  std::string Text() const;
};

// An identity platform error body ("error", "error_description").
struct LoginError {
  std::string error;
  std::string description;
  int status = 0;
};

// The error value of each typed answer.
vask::errors::Error GraphAPIErrorResponse(const GraphAPIError& error, int status);
vask::errors::Error LoginErrorResponse(const LoginError& error);
// `body` is bounded by the caller (error bodies are read up to 1 MiB).
vask::errors::Error UnexpectedAPIError(int status, std::string_view body);

// A Graph error body ({"error": {...}}) to its typed error; a body that is
// not JSON or has no "error" object gives an UnexpectedAPIError.
vask::errors::Error ParseGraphAPIErrorResponse(int status, std::string_view body);
// An identity platform error body; no "error" text gives an UnexpectedAPIError.
vask::errors::Error ParseLoginErrorResponse(int status, std::string_view body);

// True when the chain holds a Graph error with one of the codes: its own,
// any of its details' (depth first) or any along its inner chain. Login
// errors never match.
bool HasErrorCode(const std::exception& e, std::initializer_list<std::string_view> codes);
// The status of the first typed answer along the chain is one of these;
// false for transport failures.
bool HasStatusCode(const std::exception& e, std::initializer_list<int> statuses);
// The chain holds a login error whose OAuth error is one of the codes.
bool HasLoginError(const std::exception& e, std::initializer_list<std::string_view> codes);
bool IsConflictError(const std::exception& e);

// The status of the first typed answer along the chain, if any.
std::optional<int> StatusOf(const std::exception& e);
// True when the chain holds a login error (whatever its status).
bool HoldsLoginError(const std::exception& e);

}  // namespace sundrel::protect::msgraph
