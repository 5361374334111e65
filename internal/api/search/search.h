#pragma once
// Search of files and folders by name and kind in the drives a console user
// may read, with two entries over one handler object:
//
//   GET /api/v1/search?location=&query=&type=   SearchResources: every hit
//                                                at once, in a collection
//   websocket call "search" {query, location,    Search: hits streamed in
//     type, types}                               batches, 1,000 then 50 each,
//                                                at most 10,000 hits
//
//   auto h = std::make_shared<search::SearchHandler>(std::move(deps));
//   router.HandleStreaming("search", [h](auto& ctx, auto& params, auto& stream) { h->Search(ctx, params, stream); });
//
// Locations ("", "mydrive/<path>", "shared", "shared/<name>/<path>", "usb",
// "drives/<id>[/files]/<path>", "trash") are checked against the caller's
// view permission on a named drive; every other location only covers the
// drives the caller is assigned to. The walks go through folder handles
// beneath each drive root and never follow a symbolic link. Hits carry API
// URL paths and their owners' full names.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/filebrowser/search/paths.h"
#include "internal/filebrowser/search/search.h"
#include "internal/model/user.h"
#include "internal/wss/router.h"
#include "vask/ctx/context.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared

namespace sundrel::api::search {

namespace fbsearch = ::sundrel::filebrowser::search;

// Hits a streaming call sends at most, and its batch sizes.
inline constexpr std::size_t kStreamingLimit = 10'000;
inline constexpr std::size_t kFirstBatchSize = 1'000;
inline constexpr std::size_t kBatchSize = 50;

// Parses a search location. Throws vask::errors::Error (kind invalid)
// "unsupported location format: <trimmed text>".
fbsearch::SearchLocation ParseSearchLocation(std::string_view text);

// The kind filter of the streaming call: folders when "folder" is listed,
// files of unknown kind when "others" is, and files whose kind (by
// extension) is listed. Throws "invalid search type: <kind>" for the first
// unknown kind.
fbsearch::SearchFilterPtr NewTypeSearchFilter(const std::vector<std::string>& kinds);

struct Deps {
  vask::logger::Logger log;                  // topic "api"
  std::shared_ptr<shared::Services> services;  // users, drive registry, full names
  // The provision state of every pool (null reads as no pool).
  std::function<std::vector<int>()> pool_states;
  // Folders read at once by a streaming call; 0: the processor count,
  // clamped to 2..4.
  int workers = 0;
};

class SearchHandler {
 public:
  explicit SearchHandler(Deps deps);

  void SearchResources(vask::http::router::Context& c) const;
  // The websocket call; failures are thrown as wss::StatusError.
  void Search(const vask::ctx::Context& ctx, const nlohmann::json& params, wss::Stream& stream) const;

  // Throws the permission failures of a location ("no permission" when the
  // user lacks the view permission on the named drive).
  void CheckSearchLocationPermission(const fbsearch::SearchLocation& loc, const model::User& user) const;

 private:
  bool StorageReady() const;

  Deps deps_;
  // Both on the services' service paths and drive registry; null without
  // them (every call answers unavailable).
  std::unique_ptr<fbsearch::Searcher> searcher_;
  std::shared_ptr<fbsearch::Paths> paths_;
};

}  // namespace sundrel::api::search
