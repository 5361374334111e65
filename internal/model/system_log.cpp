#include "internal/model/system_log.h"

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;

SysEvent SysLog::GetEvent() const {
  try {
    return UnmarshalSysEvent(event);
  } catch (const vask::errors::Error& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "unmarshal sys event err", e);
  }
}

View SysLog::ToBrief() const {
  nlohmann::json decoded;
  try {
    decoded = nlohmann::json::parse(event);
  } catch (const nlohmann::json::exception& e) {
    throw vask::errors::Invalid(fmt::format("decode sys log event: {}", e.what()));
  }
  return View{{"id", IdOrNull(id)},
              {"category", category},
              {"event", std::move(decoded)},
              {"templateRevision", template_revision},
              {"template", tmpl},
              {"createdAt", TimeOrNull(created_at)}};
}

void CreateSysLog(db::Executor& ex, SysLog& log) {
  if (log.id.IsNil()) log.id = Uuid::NewRandom();
  if (log.event.empty()) log.event = "{}";
  auto row = ex.QueryRow(
      "INSERT INTO sys_logs (id, category, event, template_revision, message, created_at) "
      "VALUES ($1, $2, $3::jsonb, $4, $5, COALESCE($6, now())) RETURNING created_at",
      {log.id.String(), log.category, log.event, log.template_revision, log.message,
       log.created_at == Time{} ? db::Value() : db::Value(log.created_at)});
  log.created_at = row->Get<Time>(0);
}

std::vector<SysLog> FindSysLogs(db::Executor& ex, const db::Where& cond, std::int64_t limit, std::int64_t offset) {
  std::string sql =
      "SELECT sys_logs.id, sys_logs.category, sys_logs.event::text, sys_logs.template_revision, "
      "COALESCE(t.template, ''), sys_logs.created_at FROM sys_logs "
      "LEFT JOIN sys_log_templates t ON t.event_type = sys_logs.event->>'type' "
      "AND t.revision = sys_logs.template_revision";
  std::vector<db::Value> args = cond.args;
  if (!cond.clause.empty()) sql += " WHERE " + cond.clause;
  sql += " ORDER BY sys_logs.created_at DESC, sys_logs.id";
  if (limit >= 0) {
    args.emplace_back(limit);
    sql += fmt::format(" LIMIT ${}", args.size());
  }
  if (offset > 0) {
    args.emplace_back(offset);
    sql += fmt::format(" OFFSET ${}", args.size());
  }
  std::vector<SysLog> out;
  for (const db::Row& row : ex.Query(sql, args)) {
    SysLog l;
    l.id = row.Get<Uuid>(0);
    l.category = row.Get<std::string>(1);
    l.event = row.Get<std::string>(2);
    l.template_revision = row.Get<int>(3);
    l.tmpl = row.Get<std::string>(4);
    l.created_at = row.Get<Time>(5);
    out.push_back(std::move(l));
  }
  return out;
}

void SaveSysLogTemplate(db::Executor& ex, const SysLogTemplate& t) {
  ex.Exec(
      "INSERT INTO sys_log_templates (event_type, template, revision) VALUES ($1, $2, $3) "
      "ON CONFLICT (event_type, revision) DO UPDATE SET template = EXCLUDED.template",
      {t.event_type, t.tmpl, t.revision});
}

void AddSysLogKeywords(db::Executor& ex, const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (w.empty()) continue;
    ex.Exec("INSERT INTO sys_log_keywords (word) VALUES ($1) ON CONFLICT (word) DO NOTHING", {w});
  }
}

std::vector<SysLogKeyword> FindSysLogKeywords(db::Executor& ex) {
  std::vector<SysLogKeyword> out;
  for (const db::Row& row : ex.Query("SELECT word FROM sys_log_keywords ORDER BY word")) out.push_back({row.Get<std::string>(0)});
  return out;
}

}  // namespace sundrel::model
