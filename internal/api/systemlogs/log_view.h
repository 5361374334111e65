#pragma once

// The system log as the console shows it: the system events of
// `system_events` and the rows of the legacy log (`sys_logs`) in one list,
// newest first, filtered by one vocabulary (categories, types, severities,
// general event names, keywords, a time window), with keyword suggestions
// and the tables a client needs to build its filters.
//
//   LogRequest req = ParseLogRequest("type=storagePool&severity=low&limit=20");
//   nlohmann::json page = QueryLogs(sources, ctx, req);
//   // {"entries": [...], "nextPageToken": "..."}; the next page repeats the
//   // filters with pageToken=<that token>.
//
// Parsing throws vask::errors::Error of kind invalid whose text names the
// parameter at fault; nothing else of a request reaches SQL but as a
// statement parameter. Reads throw what the log query and the legacy log
// engine throw.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/syseventlog/query.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::systemlog {
class LogQueryEngine;
}  // namespace sundrel::systemlog

namespace sundrel::api::systemlogs {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int kDefaultLogLimit = 100;
inline constexpr int kMaxLogLimit = syseventlog::LogQuery::kMaxLimit;
inline constexpr int kDefaultKeywordLimit = 5;
inline constexpr int kMaxKeywordLimit = 50;

// Where the previous page ended in each of the two logs. Legacy rows are
// never added, only the oldest removed, so they page by offset below the
// time of the first page.
struct PageToken {
  syseventlog::Cursor events;
  bool events_has_id = false;  // false: below `events.created_at` only
  TimePoint legacy_before{};
  std::int64_t legacy_offset = 0;
  bool operator==(const PageToken&) const = default;
};
std::string EncodePageToken(const PageToken& token);
// Throws kind invalid "invalid pageToken" for text that no page gave out.
PageToken DecodePageToken(std::string_view text);

// The filters of one page. Lists come comma-separated in the query:
// "category", "type", "severity", "eventName" (general event names or event
// message names), "keywords" (every one must occur in the description,
// letter case aside); "before" (exclusive) and "after" (inclusive) are
// RFC 3339 times; "limit" is 1 to 1000 (100 when absent); "pageToken" is the
// "nextPageToken" of the page before.
struct LogRequest {
  std::vector<std::string> types;  // the named types, narrowed to the named categories
  bool types_set = false;          // a category or type was named (an empty `types` then matches nothing)
  std::vector<std::string> severities;
  std::vector<std::string> event_names;
  std::vector<std::string> keywords;
  std::optional<TimePoint> before;
  std::optional<TimePoint> after;
  int limit = kDefaultLogLimit;
  std::optional<PageToken> page;
};
LogRequest ParseLogRequest(std::string_view raw_query);

// What the log reads.
struct LogSources {
  std::shared_ptr<vask::database::DB> db;                 // required
  std::shared_ptr<systemlog::LogQueryEngine> legacy;      // null: the legacy rows are left out
  vask::logger::Logger logger;
};

// One page: {"entries": [entry...], "nextPageToken": text, absent on the
// last page}. An entry: "id", "legacy" (true for a row of the legacy log),
// "category" and "type" (their names), "name" (the event message name or
// the legacy key), "generalName" (absent when there is none), "severity",
// "title", "description" (the rendered text), "data" (field to value),
// "panelData" (field to {"type", "data"}), "createdAt".
nlohmann::json QueryLogs(const LogSources& sources, const vask::ctx::Context& ctx, const LogRequest& req);

// The suggestions for a search text: "keyword" (required), "limit" (1 to 50,
// 5 when absent), "before", "after".
struct KeywordRequest {
  std::string keyword;
  int limit = kDefaultKeywordLimit;
  std::optional<TimePoint> before;
  std::optional<TimePoint> after;
};
KeywordRequest ParseKeywordRequest(std::string_view raw_query);

// [{"keyword", "count"}...]: words of the log holding the search text, and
// the text itself, each with the number of entries holding it (among the
// newest 1000 system events that hold the text, plus the legacy rows);
// highest count first, equal counts by keyword.
nlohmann::json RecommendKeywords(const LogSources& sources, const vask::ctx::Context& ctx,
                                 const KeywordRequest& req);

// {"categories": [{"name", "description", "types": [...]}], "types": [{"name",
// "description"}], "severities": [...], "labels": [{"name", "description"}],
// "definitions": [{"name", "generalName", "category", "type", "severity",
// "title", "description", "panels": [{"label", "description"}]}],
// "generalEventNames": [{"name", "title", "messageNames"}]}.
nlohmann::json LogDefinitions();

}  // namespace sundrel::api::systemlogs
