/*
 * Reads system logs from a PostgreSQL database as pages, totals, grouped counts and keyword
 * suggestions. A caller's options are applied to one Parameter, Filter turns it into SQL
 * conditions, and Statement collects the values those conditions refer to by number, so a text and
 * its arguments must be built and passed together. Query failures in the engine are rethrown with
 * the failed step named. Apart from that, a process-wide template map guarded by a mutex is filled
 * by InitEventTypeToTemplateMap and read by EventTypeTemplate, which finds nothing until a load
 * has succeeded.
 */
#include "internal/systemlog/log_center.h"

#include <fmt/format.h>

#include <mutex>

#include "vask/errors/error.h"

namespace sundrel::systemlog {

namespace db = vask::database;

namespace {

// These limits are in place before the options run, so they hold unless an option replaces them.
constexpr std::int64_t kDefaultQueryLimit = 25;
constexpr std::int64_t kDefaultRecommendLimit = 5;

// A default-constructed time point means "not given"; any time that is not later than it counts as
// not given too.
bool IsSet(TimePoint t) { return t > TimePoint{}; }

// Statement text with its positional parameters.
struct Statement {
  std::string text;
  std::vector<db::Value> args;

  // The mark is the position of the value just added: the first call returns "$1", the second
  // "$2". Arguments may only be appended, since removing or reordering them would make marks
  // already written into the text point at other values.
  std::string Bind(db::Value v) {
    args.push_back(std::move(v));
    return fmt::format("${}", args.size());
  }
};

Parameter Apply(const std::vector<Option>& options, std::int64_t default_limit) {
  Parameter p;
  p.limit = default_limit;
  // Options run in the given order, so of two that set the same field the later one wins. Empty
  // options are skipped.
  for (const auto& opt : options) {
    if (opt) opt(p);
  }
  return p;
}

// With ILIKE, the surrounding percent signs match the word anywhere in a text, regardless of case.
std::string Contains(const std::string& word) { return "%" + word + "%"; }

// The conditions on category and time window.
void AddCategoryAndWindow(const Parameter& p, Statement& st, std::vector<std::string>& conds) {
  if (!p.category.empty()) conds.push_back("sys_logs.category = " + st.Bind(p.category));
  const bool after = IsSet(p.created_after);
  const bool before = IsSet(p.created_before);
  if (after && before) {
    // BETWEEN includes both ends, matching the >= and <= of the one-sided cases. The two Bind
    // calls may run in either order, because each returned mark belongs to its own value.
    conds.push_back("sys_logs.created_at BETWEEN " + st.Bind(p.created_after) + " AND " + st.Bind(p.created_before));
  } else if (after) {
    conds.push_back("sys_logs.created_at >= " + st.Bind(p.created_after));
  } else if (before) {
    conds.push_back("sys_logs.created_at <= " + st.Bind(p.created_before));
  }
}

// The filter of the page, count and grouped queries, joined with AND.
std::vector<std::string> Filter(const Parameter& p, Statement& st) {
  std::vector<std::string> conds;
  AddCategoryAndWindow(p, st, conds);
  // Without event types no condition is added, as an empty "IN ()" is not valid SQL. With a
  // category bound first, two types give "IN ($2, $3)".
  if (!p.event_types.empty()) {
    std::vector<std::string> marks;
    for (const auto& t : p.event_types) marks.push_back(st.Bind(t));
    conds.push_back(fmt::format("sys_logs.event->>'type' IN ({})", fmt::join(marks, ", ")));
  }
  for (const auto& k : p.keywords) {
    // Each keyword adds its own condition, so a message has to contain all of them. An empty
    // keyword would only produce the pattern "%%", which filters nothing useful.
    if (!k.empty()) conds.push_back("sys_logs.message ILIKE " + st.Bind(Contains(k)));
  }
  return conds;
}

// The leading space and the empty result let callers append this directly to a table name or join,
// with or without conditions.
std::string Where(const std::vector<std::string>& conds) {
  return conds.empty() ? std::string() : fmt::format(" WHERE {}", fmt::join(conds, " AND "));
}

// Both the stored group keys and the keys looked up in CountsResult are made here, so the two
// sides stay in step when the format changes.
std::string JoinTexts(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, ",")); }

// Holds the grouped counts under their joined texts, together with the field order of the query.
// That order is needed to rebuild the same key from a caller's map, which is sorted by name
// instead.
class CountsResult final : public SysLogCountsResult {
 public:
  CountsResult(std::vector<std::string> fields, std::map<std::string, std::int64_t> results)
      : fields_(std::move(fields)), results_(std::move(results)) {}

  // Fields are read in query order, a missing one counts as an empty text, and extra ones are
  // ignored. The flag tells a group that was not found from a real count.
  std::pair<std::int64_t, bool> Get(const std::map<std::string, std::string>& fields) const override {
    std::vector<std::string> texts;
    for (const auto& f : fields_) {
      const auto it = fields.find(f);
      texts.push_back(it == fields.end() ? std::string() : it->second);
    }
    const auto it = results_.find(JoinTexts(texts));
    if (it == results_.end()) return {0, false};
    return {it->second, true};
  }

 private:
  std::vector<std::string> fields_;
  std::map<std::string, std::int64_t> results_;
};

class LogCenter final : public LogQueryEngine {
 public:
  LogCenter(std::shared_ptr<db::DB> db, vask::logger::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  std::int64_t QuerySysLogCount(const vask::ctx::Context& ctx, const std::vector<Option>& options) override {
    // Count reads neither limit nor offset, so the default of 0 has no effect.
    return Count(ctx, Apply(options, 0));
  }

  std::unique_ptr<SysLogCountsResult> QuerySysLogCountsByEventDataFields(const vask::ctx::Context& ctx,
                                                                         const std::vector<std::string>& fields,
                                                                         const std::vector<Option>& options) override {
    // Without fields the statement would end in an empty GROUP BY, so this is refused before any
    // SQL is built.
    if (fields.empty()) throw vask::errors::Invalid("missing eventDataFields");
    const Parameter p = Apply(options, 0);
    Statement st;
    // Columns are named c1..cn: the caller's field names travel only as
    // bound JSON keys.
    std::vector<std::string> columns{"COUNT(*) AS count"};
    std::vector<std::string> groups;
    std::vector<std::string> keys;
    // The field names are bound before the filter values. For two fields the keys are $1 and $2,
    // the columns c1 and c2, and the filter starts at $3.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      keys.push_back(st.Bind(fields[i]));
      columns.push_back(fmt::format("sys_logs.event->'data'->{}->>'text' AS c{}", keys.back(), i + 1));
      groups.push_back(fmt::format("c{}", i + 1));
    }
    std::vector<std::string> conds = Filter(p, st);
    // Reuses the marks bound above instead of binding the names again. Rows where a field is
    // absent drop out as well, because NULL <> '' is not true, so each text read below is present
    // and non-empty.
    for (const auto& key : keys) conds.push_back(fmt::format("sys_logs.event->'data'->{}->>'text' <> ''", key));
    st.text = fmt::format("SELECT {} FROM sys_logs{} GROUP BY {}", fmt::join(columns, ", "), Where(conds),
                          fmt::join(groups, ", "));
    db::Result rows;
    try {
      rows = db_->Query(ctx, st.text, st.args);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "failed to query group counts");
    }
    std::map<std::string, std::int64_t> results;
    for (const db::Row& row : rows) {
      std::int64_t count = 0;
      std::vector<std::string> texts;
      try {
        count = row.Get<std::int64_t>(0);
        // Column 0 holds the count, so field i is found in column i + 1.
        for (std::size_t i = 0; i < fields.size(); ++i) texts.push_back(row.Get<std::string>(static_cast<int>(i + 1)));
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "failed to scan row");
      }
      results[JoinTexts(texts)] = count;
    }
    return std::make_unique<CountsResult>(fields, std::move(results));
  }

  std::pair<std::vector<model::SysLog>, Pagination> QuerySysLogs(const vask::ctx::Context& ctx,
                                                                  const std::vector<Option>& options) override {
    const Parameter p = Apply(options, kDefaultQueryLimit);
    // Both checks run before the first query. WithPagination ignores a limit that is not positive,
    // so offset 0 with limit 0 asks for 25 rows, while a negative offset gets this far and is
    // refused.
    if (p.offset < 0) throw vask::errors::Invalid("invalid offset");
    if (p.limit <= 0) throw vask::errors::Invalid("invalid limit");
    // The total covers all rows that match the filter, not just the page, and is taken by its own
    // statement.
    const std::int64_t total = Count(ctx, p);

    Statement st;
    // The filter binds its values first, then limit and offset follow: with only a category set
    // they become $2 and $3.
    const std::string where = Where(Filter(p, st));
    const std::string limit = st.Bind(p.limit);
    const std::string offset = st.Bind(p.offset);
    // Without detail an empty literal fills the template column, so the reads by index below fit
    // both forms. With detail, the LEFT JOIN keeps logs whose type and revision have no template,
    // and COALESCE turns their NULL into an empty text.
    const std::string tmpl = p.detail ? "COALESCE(t.template, '')" : "''";
    const std::string join = p.detail ? " LEFT JOIN sys_log_templates AS t ON t.event_type = sys_logs.event->>'type' "
                                        "AND t.revision = sys_logs.template_revision"
                                      : "";
    // The id breaks ties between logs of the same time; without it their order could change
    // between queries, and paging could repeat or skip rows.
    st.text = fmt::format(
        "SELECT sys_logs.id, sys_logs.category, sys_logs.event::text, sys_logs.template_revision, {}, "
        "sys_logs.created_at FROM sys_logs{}{} ORDER BY sys_logs.created_at DESC, sys_logs.id LIMIT {} OFFSET {}",
        tmpl, join, where, limit, offset);
    db::Result rows;
    try {
      rows = db_->Query(ctx, st.text, st.args);
    } catch (const std::exception& e) {
      if (p.detail) throw vask::errors::Wrapf(e, "failed to query with detail");
      throw vask::errors::Wrapf(e, "failed to query");
    }
    std::vector<model::SysLog> logs;
    for (const db::Row& row : rows) {
      model::SysLog l;
      l.id = row.Get<model::Uuid>(0);
      l.category = row.Get<std::string>(1);
      l.event = row.Get<std::string>(2);
      l.template_revision = row.Get<int>(3);
      l.tmpl = row.Get<std::string>(4);
      l.created_at = row.Get<model::Time>(5);
      logs.push_back(std::move(l));
    }
    return {std::move(logs), Pagination{p.offset, p.limit, total}};
  }

  model::SysLogKeywordRecommendationResult RecommendKeywords(const vask::ctx::Context& ctx,
                                                             const std::vector<Option>& options) override {
    const Parameter p = Apply(options, kDefaultRecommendLimit);
    if (p.keywords.empty()) throw vask::errors::Invalid("missing keywords");
    // Suggestions are based on the first keyword alone; further ones are not used here.
    const std::string& text = p.keywords.front();

    std::vector<std::string> words;
    try {
      // Candidates must contain the text, and the trigram similarity then ranks them, so short
      // words close to the text come first.
      for (const db::Row& row : db_->Query(
               ctx,
               "SELECT word, similarity(word, $1) AS sim FROM sys_log_keywords WHERE word ILIKE $2 "
               "ORDER BY sim DESC LIMIT $3",
               {text, Contains(text), p.limit})) {
        words.push_back(row.Get<std::string>(0));
      }
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "failed to find similar keywords");
    }
    // The searched text is counted too, even when it is no stored keyword, so up to limit + 1
    // words go on. If it was found but not ranked first, it is listed twice, and the UNION below
    // folds the two equal rows into one.
    if (words.empty() || words.front() != text) words.push_back(text);
    log_.Debugf("top similar words: [{}]", fmt::join(words, " "));

    Statement st;
    std::vector<std::string> parts;
    // Each word gets its own SELECT, but all share one Statement, so the numbering runs on: with a
    // category set, the first word uses $1 to $3 and the second $4 to $6.
    for (const auto& word : words) {
      std::vector<std::string> conds;
      const std::string keyword = st.Bind(word);
      AddCategoryAndWindow(p, st, conds);
      conds.push_back("sys_logs.message ILIKE " + st.Bind(Contains(word)));
      parts.push_back(
          fmt::format("SELECT {}::text AS keyword, count(*) AS count FROM sys_logs{}", keyword, Where(conds)));
    }
    // A word without matching logs still appears with 0, since count(*) without GROUP BY returns a
    // row in any case. Equal counts are ordered by keyword.
    st.text = fmt::format("{} ORDER BY count DESC, keyword", fmt::join(parts, " UNION "));
    model::SysLogKeywordRecommendationResult result;
    try {
      for (const db::Row& row : db_->Query(ctx, st.text, st.args)) {
        result.items.push_back({row.Get<std::string>(0), static_cast<int>(row.Get<std::int64_t>(1))});
      }
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "failed to union");
    }
    return result;
  }

 private:
  std::int64_t Count(const vask::ctx::Context& ctx, const Parameter& p) {
    Statement st;
    // Filter fills st.args while the text is put together, so both are complete before the query
    // runs.
    st.text = "SELECT count(*) FROM sys_logs" + Where(Filter(p, st));
    try {
      // An ungrouped count(*) returns exactly one row, even for an empty table, which makes index
      // 0 valid.
      return db_->Query(ctx, st.text, st.args)[0].Get<std::int64_t>(0);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "failed to get total count");
    }
  }

  std::shared_ptr<db::DB> db_;
  vask::logger::Logger log_;
};

// Must be held for every use of the map behind Templates(), including reads through the returned
// reference.
std::mutex templates_mu;
std::map<std::string, model::SysLogTemplate>& Templates() {
  // The map is created on the first call, so it does not depend on the order in which static
  // objects are initialized.
  static std::map<std::string, model::SysLogTemplate> templates;
  return templates;
}

}  // namespace

// Like the other options, this one owns its value and copies it into the Parameter, so it can
// outlive the caller's argument and be applied more than once.
Option WithCategory(model::SysLogCategory category) {
  return [category = std::move(category)](Parameter& p) { p.category = category; };
}
Option WithEventTypes(std::vector<std::string> event_types) {
  return [event_types = std::move(event_types)](Parameter& p) { p.event_types = event_types; };
}
Option WithKeywords(std::vector<std::string> keywords) {
  return [keywords = std::move(keywords)](Parameter& p) { p.keywords = keywords; };
}
Option WithCreatedBefore(TimePoint t) {
  return [t](Parameter& p) { p.created_before = t; };
}
Option WithCreatedAfter(TimePoint t) {
  return [t](Parameter& p) { p.created_after = t; };
}
Option WithPagination(std::int64_t offset, std::int64_t limit) {
  return [offset, limit](Parameter& p) {
    p.offset = offset;
    // A limit of zero or less leaves the query's default in place, while the offset is taken as
    // given.
    if (limit > 0) p.limit = limit;
  };
}
Option WithDetail() {
  return [](Parameter& p) { p.detail = true; };
}

std::shared_ptr<LogQueryEngine> NewLogCenter(std::shared_ptr<db::DB> db, vask::logger::Logger logger) {
  return std::make_shared<LogCenter>(std::move(db), std::move(logger));
}

void InitEventTypeToTemplateMap(const vask::logger::Logger& logger, db::Executor& ex) {
  // Rows are gathered in a local map first, so the mutex is held only for the final replacement
  // and readers do not wait for the database.
  std::map<std::string, model::SysLogTemplate> loaded;
  try {
    for (const db::Row& row : ex.Query("SELECT event_type, template, revision FROM sys_log_templates")) {
      model::SysLogTemplate t{row.Get<std::string>(0), row.Get<std::string>(1), row.Get<int>(2)};
      auto it = loaded.find(t.event_type);
      // Keeps the highest revision of each event type whatever the row order: revisions 1, 3, 2
      // leave 3. On a tie the first row stays.
      if (it == loaded.end() || it->second.revision < t.revision) loaded[t.event_type] = std::move(t);
    }
  } catch (const std::exception& e) {
    logger.Errorf("failed to init eventType2Template mapping: {}", e.what());
    // Drops rows read before the failure. The error is logged and not rethrown, and the empty map
    // then replaces whatever an earlier load had stored.
    loaded.clear();
  }
  std::lock_guard lock(templates_mu);
  Templates() = std::move(loaded);
}

std::optional<model::SysLogTemplate> EventTypeTemplate(const std::string& event_type) {
  std::lock_guard lock(templates_mu);
  const auto it = Templates().find(event_type);
  if (it == Templates().end()) return std::nullopt;
  // Returns a copy made under the lock, so a later reload cannot change what the caller holds.
  return it->second;
}

}  // namespace sundrel::systemlog
