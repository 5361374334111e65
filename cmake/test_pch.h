// What nearly every test unit reads: the libraries' common headers,
// GoogleTest and GoogleMock. Compiled once for all test binaries.
#pragma once

#include "library_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
