#pragma once

// The legacy system log: one row per logged event with its rendered message,
// the message templates by revision, and the search keywords.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/sys_event.h"
#include "vask/database/db.h"

namespace sundrel::model {

using SysLogCategory = std::string;
inline constexpr std::string_view kSysLogCategoryActivity = "activity";
inline constexpr std::string_view kSysLogCategoryStorage = "storage";
inline constexpr std::string_view kSysLogCategorySnapshots = "snapshots";
inline constexpr std::string_view kSysLogCategoryBackups = "backups";
inline constexpr std::string_view kSysLogCategoryServices = "services";

// Table sys_logs.
struct SysLog {
  Uuid id;
  SysLogCategory category;
  std::string event = "{}";  // the event as JSON
  int template_revision = 0;
  std::string tmpl;     // read only: joined from sys_log_templates
  std::string message;  // written on create only, never read back
  Time created_at{};

  // The stored event; kind invalid "unmarshal sys event err: ..." when the
  // column does not hold one.
  SysEvent GetEvent() const;
  // {id, category, event (decoded), templateRevision, template, createdAt};
  // throws when the stored event is not valid JSON.
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

// Table sys_log_templates.
struct SysLogTemplate {
  SysEventType event_type;
  std::string tmpl;
  int revision = 0;
};

// Table sys_log_keywords.
struct SysLogKeyword {
  std::string word;
};

struct SysLogKeywordRecommendationItem {
  std::string keyword;
  int count = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysLogKeywordRecommendationItem;
    return vask::meta::Record("SysLogKeywordRecommendationItem", F("Keyword", "keyword,omitempty", &R::keyword),
                              F("Count", "count,omitempty", &R::count));
  }
};

struct SysLogKeywordRecommendationResult {
  std::vector<SysLogKeywordRecommendationItem> items;
  vask::meta::Any ToBrief() const { return items; }
  vask::meta::Any ToDetail() const { return items; }
};

// Inserts the row (a nil id gets a new one, a zero time becomes now).
void CreateSysLog(vask::database::Executor& db, SysLog& log);
// Rows matching a condition on sys_logs columns (written by the program),
// newest first, each with the template of its event type and revision.
std::vector<SysLog> FindSysLogs(vask::database::Executor& db, const vask::database::Where& cond = {},
                                std::int64_t limit = -1, std::int64_t offset = 0);
// Inserts or replaces the template of (event type, revision).
void SaveSysLogTemplate(vask::database::Executor& db, const SysLogTemplate& t);
// Adds the words that are not stored yet.
void AddSysLogKeywords(vask::database::Executor& db, const std::vector<std::string>& words);
std::vector<SysLogKeyword> FindSysLogKeywords(vask::database::Executor& db);

}  // namespace sundrel::model
