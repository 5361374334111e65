/*
 * Stands in for the legacy log where only grouped counts matter: a test fills the counts, the code
 * under test queries them, and the options it passed can be inspected afterwards. Each query
 * answers with a FakeCounts built from a copy, so later changes to the counts do not reach a
 * result already given.
 */
#pragma once

// A legacy system log for the tests of the sign-in counts: the grouped
// counts it answers, and what it was asked.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/systemlog/log_center.h"

namespace sundrel::api::systemstats::testing {

// Grouped counts as the legacy log gives them, keyed "<platform>,<preposition>".
class FakeCounts final : public systemlog::SysLogCountsResult {
 public:
  explicit FakeCounts(std::map<std::string, std::int64_t> counts) : counts_(std::move(counts)) {}
  // Platform "macOS" with preposition "via" looks up "macOS,via". Both fields must be in the
  // filter, as at() throws for a missing one; an unknown pair gives zero and false.
  std::pair<std::int64_t, bool> Get(const std::map<std::string, std::string>& f) const override {
    const auto it = counts_.find(f.at("platform") + "," + f.at("preposition"));
    return it == counts_.end() ? std::pair<std::int64_t, bool>{0, false} : std::pair{it->second, true};
  }

 private:
  std::map<std::string, std::int64_t> counts_;
};

class FakeLog final : public systemlog::LogQueryEngine {
 public:
  std::int64_t QuerySysLogCount(const vask::ctx::Context&, const std::vector<systemlog::Option>&) override { return 0; }
  std::unique_ptr<systemlog::SysLogCountsResult> QuerySysLogCountsByEventDataFields(
      const vask::ctx::Context&, const std::vector<std::string>& fields,
      const std::vector<systemlog::Option>& options) override {
    fields_asked = fields;
    // Options are functions that write into a Parameter, so they run on an emptied one to show
    // this query's filters alone.
    asked = {};
    for (const auto& o : options) o(asked);
    return std::make_unique<FakeCounts>(counts);
  }
  std::pair<std::vector<model::SysLog>, systemlog::Pagination> QuerySysLogs(
      const vask::ctx::Context&, const std::vector<systemlog::Option>&) override {
    return {};
  }
  model::SysLogKeywordRecommendationResult RecommendKeywords(const vask::ctx::Context&,
                                                             const std::vector<systemlog::Option>&) override {
    return {};
  }
  std::map<std::string, std::int64_t> counts;
  std::vector<std::string> fields_asked;
  systemlog::Parameter asked;
};

}  // namespace sundrel::api::systemstats::testing
