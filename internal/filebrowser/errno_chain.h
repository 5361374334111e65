#pragma once

#include <exception>
#include <initializer_list>

#include "vask/errors/error.h"

namespace sundrel::filebrowser {

// The system error number one element of an error chain stands for: a path
// error by its code, a link error by its number; 0 for anything else.
int ElementErrno(const vask::errors::Error& e);
// The same for any exception at the top of a chain (also a std::filesystem
// error).
int TopErrno(const std::exception& e);
// Whether the chain holds an element standing for one of the numbers.
bool ChainHasErrno(const std::exception& e, std::initializer_list<int> numbers);

}  // namespace sundrel::filebrowser
