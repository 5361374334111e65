/*
 * Counts requests by connection kind in memory, writes the counts to PostgreSQL once per period
 * and sums the stored rows for the report. The middleware wraps the response writer, runs the
 * handler, then hands one sample to the recorder, which adds it to a map under a mutex. A
 * background task swaps that map for an empty one and inserts its records, so a slow database
 * holds up the task and not the requests. For a report the rows are read first, and the time
 * returned with them then bounds which rows are deleted.
 */
#include "internal/analytics/connections.h"

#include <array>
#include <charconv>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/httpext/httpext.h"
#include "vask/strings/strings.h"

namespace sundrel::analytics {

namespace db = vask::database;
namespace http = vask::http::server;

namespace {

constexpr std::array<std::string_view, 5> kKnownKinds = {"rtc_relay", "rtc_nat", "rtc_direct", "direct", "local"};
constexpr std::string_view kDropPrefix = "drop_";

// Lowers only `a`, so `b` must already be lower case, as the entries of kKnownKinds are: "RTC_Nat"
// matches "rtc_nat", but not with the arguments swapped.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (vask::strings::LowerAscii(a[i]) != b[i]) return false;
  }
  return true;
}

std::chrono::seconds PositiveSeconds(const nlohmann::json& section, const char* key, std::chrono::seconds fallback) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0) return fallback;
  return std::chrono::seconds(it->get<std::int64_t>());
}

// Counts the body bytes of the answer and whether sending them failed (the
// client gone); everything else goes to the wrapped writer.
class CountingWriter final : public http::ResponseWriter {
 public:
  explicit CountingWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override {
    Sending([&] { inner_.Write(data); }, data.size());
  }
  void WriteOwned(std::string data) override {
    const std::size_t n = data.size();
    Sending([&] { inner_.WriteOwned(std::move(data)); }, n);
  }
  void WriteFile(http::FileBody body) override {
    const std::uint64_t n = body.length();
    Sending([&] { inner_.WriteFile(std::move(body)); }, n);
  }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  void Flush() override {
    Sending([&] { inner_.Flush(); }, 0);
  }
  int Status() const override { return inner_.Status(); }
  // Traffic on the returned connection does not pass through this writer and adds nothing to
  // `bytes`.
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const http::Headers& response_headers) override {
    return inner_.UpgradeWebsocket(response_headers);
  }

  std::uint64_t bytes = 0;
  bool failed = false;

 private:
  // Adds the size only once the call has returned; a call that throws adds nothing and leaves
  // `failed` set, and its exception still reaches the handler. Writes of 100 and 50 bytes, the
  // second throwing, give bytes 100 and failed true.
  template <class F>
  void Sending(F&& send, std::uint64_t n) {
    try {
      send();
    } catch (...) {
      failed = true;
      throw;
    }
    bytes += n;
  }

  http::ResponseWriter& inner_;
};

std::uint64_t RequestSize(const http::Request& r) {
  if (r.body_reader == nullptr) return r.body.size();
  // A streamed body is read by the handler: its declared length stands for it.
  const std::string length = r.headers.Get("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // The whole value must be a number: "512" gives 512, while "512x", an empty value or one that
  // overflows gives 0.
  return ec == std::errc() && end == length.data() + length.size() ? n : 0;
}

void Add(model::ConnectionRecord& into, const model::ConnectionRecord& r) {
  into.times += r.times;
  into.request_size += r.request_size;
  into.response_size += r.response_size;
  into.chrome_times += r.chrome_times;
  into.safari_times += r.safari_times;
  into.edge_times += r.edge_times;
  into.firefox_times += r.firefox_times;
  into.other_browser_times += r.other_browser_times;
  if (r.created_at > into.created_at) into.created_at = r.created_at;
}

// Returns the address of the optional so that a kind the group lacks (null) differs from one
// without rows yet (an empty optional). Expects the kind without "drop_".
std::optional<model::ConnectionRecord>* Slot(model::ConnectionRecordGroup& g, std::string_view kind) {
  if (kind == "rtc_relay") return &g.rtc_relay;
  if (kind == "rtc_nat") return &g.rtc_nat;
  if (kind == "rtc_direct") return &g.rtc_direct;
  if (kind == "direct") return &g.direct;
  if (kind == "local") return &g.local;
  if (kind == "unknown") return &g.unknown;
  return nullptr;
}

}  // namespace

ConnectionSettings ReadConnectionSettings(const nlohmann::json& section) {
  ConnectionSettings s;
  if (!section.is_object()) return s;
  s.flush_interval = PositiveSeconds(section, "connectionFlushSeconds", s.flush_interval);
  if (auto it = section.find("connectionRecordLimit");
      it != section.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
    s.record_limit = it->get<std::int64_t>();
  }
  return s;
}

std::string ConnectionKind(std::string_view connection_type, bool dropped) {
  std::string_view kind = "unknown";
  for (std::string_view k : kKnownKinds) {
    // Takes the table's spelling, not the header's, so "RTC_Relay" and "rtc_relay" share one count
    // and arbitrary header values cannot add keys to the map.
    if (EqualsIgnoringCase(connection_type, k)) kind = k;
  }
  if (!dropped || kind == "local") return std::string(kind);
  return std::string(kDropPrefix) + std::string(kind);
}

ConnectionRecorder::ConnectionRecorder(vask::logger::Logger logger, std::shared_ptr<db::DB> db,
                                       ConnectionSettings settings)
    : logger_(std::move(logger)), db_(std::move(db)), settings_(settings) {
  // With a zero interval the task's wait would end at once and it would store without pause.
  if (settings_.flush_interval <= std::chrono::seconds::zero()) settings_.flush_interval = std::chrono::seconds(60);
  // A limit of 0 would make the trim in Store delete the rows just inserted as well.
  if (settings_.record_limit < 1) settings_.record_limit = 1;
}

ConnectionRecorder::~ConnectionRecorder() { Stop(); }

void ConnectionRecorder::Count(const ConnectionSample& sample) {
  const std::string kind = ConnectionKind(sample.connection_type, sample.dropped);
  std::lock_guard lock(mu_);
  auto it = counts_.find(kind);
  if (it == counts_.end()) {
    it = counts_.emplace(kind, model::ConnectionRecord{}).first;
    // The map key is not stored, so the record has to carry its kind; ReadStoredConnections sorts
    // the rows by this field.
    it->second.type = kind;
  }
  model::ConnectionRecord& r = it->second;
  ++r.times;
  r.request_size += sample.request_size;
  r.response_size += sample.response_size;
  if (sample.client == httpext::kClientChrome) ++r.chrome_times;
  else if (sample.client == httpext::kClientSafari) ++r.safari_times;
  else if (sample.client == httpext::kClientEdge) ++r.edge_times;
  else if (sample.client == httpext::kClientFirefox) ++r.firefox_times;
  else ++r.other_browser_times;
}

void ConnectionRecorder::Store() {
  // Held through the database work, while mu_ covers just the swap, so Count goes on filling the
  // new map during the inserts.
  std::lock_guard store(store_mu_);
  std::map<std::string, model::ConnectionRecord, std::less<>> period;
  {
    std::lock_guard lock(mu_);
    period.swap(counts_);
  }
  if (period.empty() || !db_) return;
  // One time for all rows of the period, so that DeleteStoredConnections, which compares times,
  // removes a period whole or not at all.
  const auto now = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  try {
    // Sorted newest first, the OFFSET skips the rows to keep: with a limit of 2000 and 2003 rows,
    // the 3 oldest are deleted.
    db_->Transaction([&](db::Executor& ex) {
      for (auto& [kind, record] : period) {
        record.created_at = now;
        model::Connection row;
        row.SetRecord(record);
        ex.Exec("INSERT INTO connections (record) VALUES ($1::jsonb)", {row.record});
      }
      // The oldest go first once the table is full.
      ex.Exec("DELETE FROM connections WHERE ctid IN (SELECT ctid FROM connections "
              "ORDER BY (record->>'created_at')::timestamptz DESC OFFSET $1)",
              {settings_.record_limit});
    });
  } catch (const std::exception& e) {
    logger_.Errorf("store connection records err: {}", e.what());
  }
}

void ConnectionRecorder::Start() {
  task_.Start([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a timeout and a stop request both enter the body, and
    // the check there tells them apart. Nothing notifies `cv`; the stop token wakes it, so a stop
    // need not wait out the interval.
    while (!cv.wait_for(lock, stop, settings_.flush_interval, [] { return false; })) {
      if (stop.stop_requested()) break;
      Store();
    }
  });
}

void ConnectionRecorder::Stop() {
  {
    // Released before Store, which locks mu_ itself. The flag makes a second call, such as the
    // destructor's after an explicit Stop, return at once.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  task_.Stop();
  Store();
}

NamedMiddleware ConnectionTrace(std::shared_ptr<ConnectionRecorder> recorder) {
  auto mw = [recorder = std::move(recorder)](http::Handler next) {
    return [recorder, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const auto agent = httpext::ParseUserAgent(httpext::MakeUserAgentMap(r.headers));
      if (agent.IsNlpGo() || agent.IsNCore()) return next(w, r);
      CountingWriter counting(w);
      // Has to run after the handler, when `bytes` and `failed` are final. `type` is a named
      // string because the sample only views it.
      const auto count = [&] {
        const std::string type = r.headers.Get(kConnectionTypeHeader);
        recorder->Count({.connection_type = type,
                         .client = agent.Client(),
                         .request_size = RequestSize(r),
                         .response_size = counting.bytes,
                         .dropped = counting.failed});
      };
      try {
        next(counting, r);
      } catch (...) {
        // A handler that throws is still counted, but as dropped only if a sending call failed; an
        // exception of its own leaves the request under the plain kind.
        count();
        throw;
      }
      count();
    };
  };
  return {std::string(kConnectionMiddleware), std::move(mw)};
}

StoredConnections ReadStoredConnections(db::Executor& ex) {
  StoredConnections out;
  for (const db::Row& row : ex.Query("SELECT record::text FROM connections WHERE record IS NOT NULL")) {
    model::Connection stored;
    stored.record = row.Get<std::string>(0);
    model::ConnectionRecord r;
    try {
      r = stored.GetRecord();
    } catch (const std::exception&) {
      continue;
    }
    std::string_view kind = r.type;
    model::ConnectionRecordGroup* group = &out.report.conns;
    // "drop_rtc_nat" is looked up as "rtc_nat" in drop_conns, while the record's type keeps the
    // prefix.
    if (kind.starts_with(kDropPrefix)) {
      kind.remove_prefix(kDropPrefix.size());
      group = &out.report.drop_conns;
    }
    auto* slot = Slot(*group, kind);
    if (slot == nullptr) continue;
    if (!*slot) {
      *slot = model::ConnectionRecord{};
      (*slot)->type = r.type;
    }
    // Rows of one kind from several periods add up: 5 and 7 requests give times 12 and the later
    // created_at.
    Add(**slot, r);
  }
  // An aggregate without GROUP BY returns a row even for an empty table, so the null becomes an
  // empty optional. The maximum also takes in rows the loop skipped.
  out.newest = ex.MustQueryRow("SELECT max((record->>'created_at')::timestamptz)::text FROM connections")
                   .Get<std::optional<std::string>>(0);
  return out;
}

// Pass the `newest` that ReadStoredConnections returned: rows with a later time stay for the next
// report.
void DeleteStoredConnections(db::Executor& ex, const std::string& newest) {
  ex.Exec("DELETE FROM connections WHERE (record->>'created_at')::timestamptz <= $1::timestamptz", {newest});
}

}  // namespace sundrel::analytics
