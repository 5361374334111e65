// services.h is included beside the access report handlers, whose namespace
// sundrel::api::access sits nearer to sundrel::api::shared than the access
// library's sundrel::access does; this file compiles only when services.h
// names the directory client so that the nearer namespace cannot take it.
#include "internal/api/access/access.h"
#include "internal/api/shared/services.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace sundrel::api::shared {
namespace {

TEST(ServicesHeader, CompilesBesideTheAccessHandlers) {
  static_assert(std::is_same_v<decltype(Deps::directory), std::shared_ptr<::sundrel::access::DirectoryClient>>);
  static_assert(std::is_same_v<decltype(access::Deps::directory), decltype(Deps::directory)>);
  EXPECT_TRUE((std::is_same_v<decltype(Deps::directory), decltype(access::Deps::directory)>));
}

}  // namespace
}  // namespace sundrel::api::shared
