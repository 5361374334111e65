#pragma once

// The legacy system log: the rows of `sys_logs` written before the system
// event service kept its own table, their message templates and the words
// of their messages. Nothing adds rows any more; the log views still page,
// count, group and search them.
//
//   auto center = systemlog::NewLogCenter(db, logger.WithField("topic", "syslogCenter"));
//   auto [logs, page] = center->QuerySysLogs(ctx, {systemlog::WithCategory("activity"),
//                                                  systemlog::WithKeywords({"alice"}),
//                                                  systemlog::WithPagination(0, 50)});
//
// Every value reaches the server as a statement parameter: categories,
// event types, keywords, parameter names and limits never become SQL text.
// Failures are vask::errors::Error: the option checks ("invalid offset",
// "invalid limit", "missing eventDataFields", kind invalid) come before any
// database work; a database failure is wrapped with the query's phrase and
// keeps the database error as its cause. A cancelled context ends the query
// with the database's error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/system_log.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::systemlog {

using TimePoint = std::chrono::system_clock::time_point;

// What a query selects; set only through the options below. A time at or
// before the Unix epoch counts as not set.
struct Parameter {
  model::SysLogCategory category;
  std::vector<std::string> event_types;
  std::vector<std::string> keywords;
  TimePoint created_before{};
  TimePoint created_after{};
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  bool detail = false;
};

using Option = std::function<void(Parameter&)>;

Option WithCategory(model::SysLogCategory category);
Option WithEventTypes(std::vector<std::string> event_types);
Option WithKeywords(std::vector<std::string> keywords);
Option WithCreatedBefore(TimePoint t);
Option WithCreatedAfter(TimePoint t);
// Sets the offset; the limit only when it is above 0.
Option WithPagination(std::int64_t offset, std::int64_t limit);
Option WithDetail();

struct Pagination {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
};

// Counts by the texts of event parameters.
class SysLogCountsResult {
 public:
  virtual ~SysLogCountsResult() = default;
  // The count of the rows whose asked parameters have these texts (a field
  // the map lacks counts as empty); false when no row had the combination.
  // Texts holding "," can make two combinations share one key.
  virtual std::pair<std::int64_t, bool> Get(const std::map<std::string, std::string>& fields) const = 0;
};

class LogQueryEngine {
 public:
  virtual ~LogQueryEngine() = default;
  // The number of rows that pass the filter (no default limit, no checks).
  virtual std::int64_t QuerySysLogCount(const vask::ctx::Context& ctx, const std::vector<Option>& options) = 0;
  // Rows grouped by the texts of the named parameters; a row in which any
  // of them is missing or empty is not counted.
  virtual std::unique_ptr<SysLogCountsResult> QuerySysLogCountsByEventDataFields(
      const vask::ctx::Context& ctx, const std::vector<std::string>& event_data_fields,
      const std::vector<Option>& options) = 0;
  // A page of rows, newest first (default limit 25), and the count of all
  // that pass the filter. With the detail option each row carries the
  // template of its revision (empty when there is none).
  virtual std::pair<std::vector<model::SysLog>, Pagination> QuerySysLogs(const vask::ctx::Context& ctx,
                                                                          const std::vector<Option>& options) = 0;
  // Stored words like the first keyword (default limit 5), plus the keyword
  // itself when it is not the best match, each with the number of messages
  // holding it in the category and time window; highest count first, equal
  // counts by keyword.
  virtual model::SysLogKeywordRecommendationResult RecommendKeywords(const vask::ctx::Context& ctx,
                                                                     const std::vector<Option>& options) = 0;
};

// The log center over the main database.
std::shared_ptr<LogQueryEngine> NewLogCenter(std::shared_ptr<vask::database::DB> db, vask::logger::Logger logger);

// Reads every template row into the process-wide map from event type to the
// row of its highest revision. A failed read is logged ("failed to init
// eventType2Template mapping: ...") and leaves the map empty.
void InitEventTypeToTemplateMap(const vask::logger::Logger& logger, vask::database::Executor& db);
// The template of the highest revision of an event type, from that map.
std::optional<model::SysLogTemplate> EventTypeTemplate(const std::string& event_type);

}  // namespace sundrel::systemlog
