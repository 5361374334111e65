/*
 * Exercises event sessions end to end: a real server on the loopback address, websockets dialled
 * against it, and two hand-fed event sources whose open counts show whether subscriptions are
 * released. A test opens a websocket, reads the session id from its first frame, adds
 * subscriptions to that session by HTTP, publishes into a source and decodes the frames that come
 * back. The session id must be read before anything else, since both the subscription routes and
 * the later frame reads depend on it. Server threads and the test share the sources, so each
 * source guards its own state with one mutex. The last test drives a session directly, without a
 * server.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/events/handler.h"
#include "internal/api/frame/api.h"
#include "internal/api/middleware/request_logger.h"
#include "orvane/auth/user.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::api::events {
namespace {

namespace srv = vask::http::server;
namespace wsc = vask::websocket::conn;
using json = nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using namespace std::chrono_literals;

// --- test event sources ---

// Single subscriptions fed by Publish; each counts while its source is open.
struct SingleSource {
  // Has no lock of its own: closed_ and queue_ are guarded by the source's mutex, and the source
  // must outlive the subscription because it is held by reference.
  class Sub : public Subscription {
   public:
    explicit Sub(SingleSource& src) : src_(src) {}
    void Close() override {
      std::lock_guard lock(src_.mu);
      // A second Close must not lower the open count again, or the tests' leak checks would
      // balance out wrongly.
      if (closed_) return;
      closed_ = true;
      --src_.open;
      src_.cv.notify_all();
    }
    EventValue NextEvent(const vask::ctx::Context& ctx) override {
      std::unique_lock lock(src_.mu);
      // The wait also returns when the context is stopped, possibly with an empty queue, so the
      // two checks below must come before front(). Their order means a cancelled or closed
      // subscription throws even if events are still queued.
      src_.cv.wait(lock, ctx.StopToken(), [&] { return !queue_.empty() || closed_; });
      if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
      if (closed_) throw Error(Kind::kUnavailable, "source closed");
      EventValue e = std::move(queue_.front());
      queue_.pop_front();
      return e;
    }

   private:
    friend struct SingleSource;
    SingleSource& src_;
    bool closed_ = false;
    std::deque<EventValue> queue_;
  };

  // Guards the members below and the private state of the subscriptions as well.
  std::mutex mu;
  // The _any variant is needed for the wait overload that takes a stop token.
  std::condition_variable_any cv;
  int open = 0;
  // Keeps closed subscriptions too, in the order they were made, so Pending can still look at the
  // first one after its session is gone.
  std::vector<std::shared_ptr<Sub>> subs;
  std::vector<std::string> users;  // the user each subscription's context carried

  SubscribeFunc Func() {
    return [this](const vask::ctx::Context& ctx, const json& condition) -> std::shared_ptr<Subscription> {
      // Lets a test provoke a failing subscribe through the condition. The is_object test comes
      // first because value() throws on JSON that is not an object, such as the null condition
      // used in the last test. The throw precedes the bookkeeping, so a refused request leaves the
      // open count alone.
      if (condition.is_object() && condition.value("refuse", false)) throw Error(Kind::kForbidden, "refused");
      auto sub = std::make_shared<Sub>(*this);
      std::lock_guard lock(mu);
      users.push_back(frame::GetUserID(ctx));
      subs.push_back(sub);
      ++open;
      return sub;
    };
  }
  void Publish(EventValue e) {
    std::lock_guard lock(mu);
    // Each open subscription gets its own copy of the event; closed ones are skipped so that their
    // queues stop growing.
    for (auto& s : subs) {
      if (!s->closed_) s->queue_.push_back(e);
    }
    cv.notify_all();
  }
  int Open() {
    std::lock_guard lock(mu);
    return open;
  }
  // Events not yet taken by the first subscription.
  std::size_t Pending() {
    std::lock_guard lock(mu);
    return subs.empty() ? 0 : subs[0]->queue_.size();
  }
};

// Per-session managers fed by Publish (one event per subscription) and
// failed by Fail.
struct ManagerSource {
  // Unlike Sub, one manager serves several subscription ids of a session through a single queue,
  // and each entry names the id it is for.
  class Mgr : public SessionSubscriptionTypeHandler {
   public:
    explicit Mgr(ManagerSource& src) : src_(src) {}
    void Close() override {
      std::lock_guard lock(src_.mu);
      if (closed_) return;
      closed_ = true;
      // Publish queues one entry per id, so clearing the ids keeps a closed manager from receiving
      // more.
      ids_.clear();
      --src_.open;
    }
    bool HasSubscription(const std::string& id) override {
      std::lock_guard lock(src_.mu);
      return ids_.count(id) > 0;
    }
    Received Recv(const vask::ctx::Context& ctx) override {
      std::unique_lock lock(src_.mu);
      src_.cv.wait(lock, ctx.StopToken(), [&] { return !queue_.empty() || failed_ || closed_; });
      if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
      // Failure and closing win over queued events, so after Fail the next Recv throws even if
      // something was still waiting.
      if (failed_ || closed_) throw RecvError("", Error(Kind::kUnavailable, "manager source failed"));
      Received r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    std::string Subscribe(const vask::ctx::Context&, const json&) override {
      std::lock_guard lock(src_.mu);
      // The counter belongs to the source, not the manager, so ids stay distinct across managers:
      // the first is m-1, and a replacement manager carries on from the last number.
      std::string id = "m-" + std::to_string(++src_.next_id);
      ids_.insert(id);
      return id;
    }
    void Unsubscribe(const std::string& id) override {
      std::lock_guard lock(src_.mu);
      ids_.erase(id);
    }

   private:
    friend struct ManagerSource;
    ManagerSource& src_;
    bool closed_ = false;
    bool failed_ = false;
    std::set<std::string> ids_;
    std::deque<Received> queue_;
  };

  std::mutex mu;
  std::condition_variable_any cv;
  // Never goes down, unlike open, so it tells a reused manager from a newly made one.
  int made = 0;
  int open = 0;
  int next_id = 0;
  std::vector<std::shared_ptr<Mgr>> managers;

  NewSubscriptionManager Factory() {
    return [this](Session&) -> std::shared_ptr<SessionSubscriptionTypeHandler> {
      auto m = std::make_shared<Mgr>(*this);
      std::lock_guard lock(mu);
      ++made;
      ++open;
      managers.push_back(m);
      return m;
    };
  }
  void Publish(const json& e) {
    std::lock_guard lock(mu);
    for (auto& m : managers) {
      // Two ids on one manager mean two queue entries, hence two frames for a single Publish.
      for (const auto& id : m->ids_) m->queue_.push_back({id, e});
    }
    cv.notify_all();
  }
  void Fail() {
    std::lock_guard lock(mu);
    // Marks just the managers that exist now; one created afterwards works normally.
    for (auto& m : managers) m->failed_ = true;
    cv.notify_all();
  }
  int Made() {
    std::lock_guard lock(mu);
    return made;
  }
  int Open() {
    std::lock_guard lock(mu);
    return open;
  }
};

// --- harness: the v2 engine behind the request logger on a real server ---

struct Harness {
  // The member order matters. Members are destroyed in reverse, so the server goes first, and the
  // API, the sources, the registry and the log it uses are still there while it shuts down.
  vask::logger::testing::LogCapture log{vask::logger::Level::kInfo};
  Registry registry;
  SingleSource single;
  ManagerSource managed;
  std::unique_ptr<frame::API> api;
  srv::Handler mounted;
  std::unique_ptr<srv::testing::TestServer> server;

  // With `process_registry`, the routes serve the process's registry, as the
  // start-up wiring registers them.
  explicit Harness(bool process_registry = false, srv::ServerOptions options = {}) {
    // Registered in the harness's own registry in both modes. With process_registry the routes
    // look elsewhere, which one test uses to show that test.tick is then unknown.
    registry.RegisterSubscribeFunc("test.tick", single.Func());
    registry.RegisterSubscriptionManager("test.watch", managed.Factory());
    frame::Collaborators c;
    c.api_logger = log.Logger();
    // Port 0 lets the system pick a free port, so harnesses do not compete for a fixed one.
    c.hook_addr = "127.0.0.1:0";
    api = frame::New(std::move(c));
    frame::RouteRegistrars reg;
    if (process_registry) {
      reg.groups.push_back(RegisterV2Events);
    } else {
      reg.groups.push_back([this](frame::API& a, vask::http::router::RouteGroup& root) {
        RegisterV2EventsFrom(a, root, registry);
      });
    }
    frame::RegisterV2Handlers(
        *api, [this](std::string_view prefix, srv::Handler h) { if (prefix == "/api") mounted = std::move(h); },
        json::object(), reg);
    auto logger = middleware::RequestLoggerMiddleware(vask::logger::Logger(), vask::logger::Logger());
    // Stands in for the authentication middleware: the user named by X-UserId.
    server = std::make_unique<srv::testing::TestServer>(logger([this](srv::ResponseWriter& w, srv::Request& r) {
      // A missing or empty header leaves the context without a user, which is how the tests make
      // an anonymous request.
      if (auto id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      mounted(w, r);
    }), std::move(options));
  }

  std::string URL(std::string_view query = {}) const {
    std::string url = "ws://127.0.0.1:" + std::to_string(server->Port()) + "/api/v2/events/ws";
    if (!query.empty()) url += "?" + std::string(query);
    return url;
  }
  // The caller's headers go first and the user is appended, so tests can set Host and Origin
  // themselves.
  std::unique_ptr<wsc::Conn> Dial(const std::string& user, std::string_view query = {},
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    wsc::DialOptions o;
    o.headers = std::move(headers);
    o.headers.emplace_back("X-UserId", user);
    auto conn = wsc::Dial(URL(query), o);
    // One absolute deadline for all reads on the connection, counted from dialling. A frame that
    // never arrives fails the test after ten seconds instead of hanging it.
    conn->SetReadDeadline(wsc::Conn::Clock::now() + 10s);
    return conn;
  }
  srv::testing::ClientResponse Post(const std::string& user, const std::string& session, std::string_view body) {
    srv::Headers h;
    h.Set("X-UserId", user);
    return srv::testing::Do(server->Port(), "POST", "/api/v2/events/sessions/" + session + "/subscriptions", h, body);
  }
  srv::testing::ClientResponse Delete(const std::string& user, const std::string& session, const std::string& sub) {
    srv::Headers h;
    h.Set("X-UserId", user);
    return srv::testing::Do(server->Port(), "DELETE", "/api/v2/events/sessions/" + session + "/subscriptions/" + sub,
                            h);
  }
  std::string Subscribe(const std::string& user, const std::string& session, const std::string& type) {
    auto r = Post(user, session, json{{"type", type}, {"condition", json::object()}}.dump());
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void. The
    // body is printed on failure because it holds the server's error message.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("subscriptionId", "");
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      if (l.rfind("error:", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

// One frame as sent: both segments decoded and checked.
struct Frame {
  json header;
  json body;
};

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would otherwise be
// sign-extended into the upper bits. The bytes 00 00 01 02 give 258. The caller must make sure
// that four bytes exist at the position.
std::uint32_t BE32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// A frame is two segments, header then body, each with a four-byte prefix, a four-byte big-endian
// length and JSON text. With a 20-byte header, the body's prefix starts at 28, its length at 32
// and its text at 36; a 50-byte body then makes the message 86 bytes long.
Frame ReadFrame(wsc::Conn& conn) {
  auto m = conn.ReadMessage();
  EXPECT_EQ(m.type, wsc::MessageType::kBinary);
  const std::string& d = m.data;
  // Throws instead of merely recording a failure, because the reads that follow would run past the
  // end of a short message.
  if (d.size() < 8) throw std::runtime_error("short frame");
  // The length is passed explicitly since the prefix contains zero bytes, at which a plain string
  // literal would be cut off.
  EXPECT_EQ(std::string(d.data(), 4), std::string("\x01\x01\x00\x00", 4));
  std::size_t hlen = BE32(d, 4);
  std::size_t at = 8 + hlen;
  if (d.size() < at + 8) throw std::runtime_error("short frame");
  EXPECT_EQ(std::string(d.data() + at, 4), std::string("\x02\x01\x00\x00", 4));
  std::size_t blen = BE32(d, at + 4);
  // Demands an exact fit, so trailing bytes or a length that is too large are reported.
  EXPECT_EQ(d.size(), at + 8 + blen);
  return {json::parse(d.substr(8, hlen)), json::parse(d.substr(at + 8, blen))};
}

// Has to be the first read on a connection: the server announces the session before it sends
// anything else, and this frame is where a test learns the id it needs for the subscription
// routes.
std::string OpenSession(wsc::Conn& conn) {
  Frame f = ReadFrame(conn);
  EXPECT_EQ(f.header.value("name", ""), "session_created");
  EXPECT_EQ(f.header.value("type", ""), "event");
  EXPECT_EQ(f.body.value("type", ""), "session_created");
  return f.body["payload"].value("sessionId", "");
}

// Polls every 10 ms for up to five seconds, for effects that happen on server threads. The
// predicate is called many times, so it must tolerate being repeated.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last try after the deadline covers a condition that came true during the final sleep.
  return pred();
}

// Sends the close frame and returns without waiting for the server to act on it, so tests that
// check the aftermath have to poll.
void CloseNormally(wsc::Conn& conn, std::uint16_t code = wsc::kCloseNormalClosure) {
  conn.WriteControl(wsc::MessageType::kClose, wsc::FormatCloseMessage(code), wsc::Conn::Clock::now() + 5s);
}

// A websocket opened over a bare socket, for the tests that count the
// process's threads (a client connection of this library runs a thread of
// its own). -1 when it is not upgraded within the time-out.
int OpenBareWebsocket(std::uint16_t port, const std::string& user) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Limits each single recv to five seconds, here and later in NextFrameByte, since the option
  // stays with the socket.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /api/v2/events/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-UserId: " +
      user + "\r\n\r\n";
  std::string head;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  // Reads one byte at a time to stop exactly at the blank line. A larger read could swallow the
  // start of the first websocket frame, which NextFrameByte expects to find.
  while (ok && head.find("\r\n\r\n") == std::string::npos) {
    char ch;
    ok = ::recv(fd, &ch, 1, 0) == 1;
    head.push_back(ch);
  }
  if (!ok || head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first byte of the next frame on a bare websocket (-1 when none comes).
int NextFrameByte(int fd) {
  // Unsigned, so that a byte such as 0x82 comes back as 130 and cannot be confused with the -1 for
  // no byte.
  unsigned char ch = 0;
  return ::recv(fd, &ch, 1, 0) == 1 ? ch : -1;
}

// Linux lists one entry per thread of the process in this directory; names beginning with a dot
// are the directory links and are not counted.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// --- tests ---

const json kStreamErrorPayload = {{"message", "subscription stream error"}, {"code", "internal_error"}};

TEST(EventWebsocket, SessionCreatedFirstThenEventsOfASubscriptionInTheRequestedTimeFormat) {
  Harness h;
  // The time format is fixed by the websocket's query and applies to the events sent on it, as the
  // second event shows.
  auto conn = h.Dial("user-a", "X-Time-Format=unixMilli");
  std::string session = OpenSession(*conn);
  ASSERT_EQ(session.size(), 36u);

  std::string sub = h.Subscribe("user-a", session, "test.tick");
  ASSERT_FALSE(sub.empty());
  h.single.Publish(EventValue::Of(json{{"n", 1}}));
  // One second after the epoch, so the payload must arrive as the number 1000 in milliseconds.
  h.single.Publish(EventValue::Of(frame::JsonTime{std::chrono::sys_time<std::chrono::nanoseconds>(1s)}));

  Frame first = ReadFrame(*conn);
  EXPECT_EQ(first.header.value("name", ""), "event");
  json event = {{"subscription_id", sub}, {"event_type", "test.tick"}, {"payload", {{"n", 1}}}};
  EXPECT_EQ(first.body, (json{{"type", "event"}, {"payload", event}}));
  Frame second = ReadFrame(*conn);
  EXPECT_EQ(second.body["payload"]["payload"], json(1000));
  // The source saw the websocket's user in the session's context.
  EXPECT_EQ(h.single.users, std::vector<std::string>{"user-a"});
  CloseNormally(*conn);
}

// A session that belongs to someone else is answered exactly like one that does not exist, so the
// 404 does not reveal that the id is in use.
TEST(EventWebsocket, AnotherUserCannotChangeTheSessionsSubscriptions) {
  Harness h;
  auto conn = h.Dial("user-a");
  std::string session = OpenSession(*conn);
  std::string sub = h.Subscribe("user-a", session, "test.tick");

  auto post = h.Post("user-b", session, R"({"type":"test.tick"})");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(json::parse(post.body)["err"]["msg"], "session not found");
  auto del = h.Delete("user-b", session, sub);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(json::parse(del.body)["err"]["msg"], "session not found");
  // A request without any user gets the same refusal as one from the wrong user.
  auto anonymous = h.Post("", session, R"({"type":"test.tick"})");
  EXPECT_EQ(anonymous.status, 404);

  // Nothing changed: one source, and the first user's subscription still delivers.
  EXPECT_EQ(h.single.Open(), 1);
  h.single.Publish(EventValue(json{{"still", true}}));
  // Reading the very next frame also shows that the refused requests put nothing on the websocket.
  EXPECT_EQ(ReadFrame(*conn).body["payload"]["subscription_id"], sub);
  CloseNormally(*conn);
}

TEST(EventWebsocket, OriginRule) {
  struct Case {
    std::string host;
    std::vector<std::string> origins;
    bool ok;
  };
  // The table spells out two ways to pass. A loopback host, bare or with a numeric port, passes
  // whatever the Origin says; a name that merely begins with a loopback host, or a port that is
  // empty or not a number, does not. Another host needs exactly one Origin equal to it as text, so
  // a scheme in front or a second Origin value fails.
  const Case cases[] = {
      {"localhost", {}, true},
      {"localhost:8080", {}, true},
      {"127.0.0.1:80", {"http://elsewhere.example"}, true},
      {"localhost.evil.example", {"http://evil.example"}, false},
      {"localhost.evil.example", {}, false},
      {"127.0.0.1.evil.example", {}, false},
      {"localhost:80x", {}, false},
      {"localhost:", {}, false},
      {"console.example", {"console.example"}, true},
      {"console.example", {"http://console.example"}, false},
      {"console.example", {"other.example", "console.example"}, false},
      {"console.example", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOrigin(c.host, c.origins), c.ok) << c.host;
  }
}

TEST(EventWebsocket, UpgradeFromAForeignOriginIsRefused403) {
  Harness h;
  // Sent as a plain HTTP request with the upgrade headers written out, because Dial throws on a
  // refusal and would not give the test a status to compare.
  srv::Headers hd;
  hd.Set("Host", "localhost.evil.example");
  hd.Set("Origin", "http://evil.example");
  hd.Set("Connection", "Upgrade");
  hd.Set("Upgrade", "websocket");
  hd.Set("Sec-WebSocket-Version", "13");
  hd.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  hd.Set("X-UserId", "user-a");
  auto r = srv::testing::Do(h.server->Port(), "GET", "/api/v2/events/ws", hd);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(h.log.Count("Websocket upgrade failed (403)'[GET] /api/v2/events/ws'"), 1);

  // A loopback host with a port and no Origin, and a host its Origin names exactly, are upgraded.
  auto loop = h.Dial("user-a", {}, {{"Host", "localhost:1234"}});
  EXPECT_FALSE(OpenSession(*loop).empty());
  auto same = h.Dial("user-a", {}, {{"Host", "console.example"}, {"Origin", "console.example"}});
  EXPECT_FALSE(OpenSession(*same).empty());
  // Dial reports a refused upgrade by throwing. Reaching ADD_FAILURE means the connection was
  // accepted even though the Origin differs from the host by its scheme.
  try {
    h.Dial("user-a", {}, {{"Host", "console.example"}, {"Origin", "http://console.example"}});
    ADD_FAILURE() << "upgraded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("403"), std::string::npos) << e.what();
  }
  CloseNormally(*loop);
  CloseNormally(*same);
}

TEST(EventWebsocket, BadSubscriptionRequests) {
  Harness h;
  auto conn = h.Dial("user-a");
  std::string session = OpenSession(*conn);
  struct Case {
    std::string body;
    int status;
    std::string msg;
  };
  // The first four bodies fail while being read and get 400: empty, not JSON, not an object, and a
  // type that is not a string. The rest are readable but cannot be subscribed to, and get 500 with
  // one common message.
  const Case cases[] = {
      {"", 400, "invalid payload"},
      {"not json", 400, "invalid payload"},
      {"[1,2]", 400, "invalid payload"},
      {R"({"type": 5})", 400, "invalid payload"},
      {R"({"type": "no.such.type"})", 500, "subscribe failed"},
      {R"({"condition": {}})", 500, "subscribe failed"},
      {R"({"type": ""})", 500, "subscribe failed"},
      {R"({"type": "test.tick", "condition": {"refuse": true}})", 500, "subscribe failed"},
  };
  for (const auto& c : cases) {
    auto r = h.Post("user-a", session, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["err"]["msg"], c.msg) << c.body;
  }
  // Three of the cases name no registered type: an unknown one, an absent one and an empty one.
  // The refused test.tick is a known type that fails later, in its source, so it does not count.
  EXPECT_EQ(h.log.Count("invalid event type"), 3);
  // The session keeps working.
  std::string sub = h.Subscribe("user-a", session, "test.tick");
  h.single.Publish(EventValue(json{{"ok", true}}));
  EXPECT_EQ(ReadFrame(*conn).body["payload"]["subscription_id"], sub);
  // An unknown session, and an id that was never issued.
  EXPECT_EQ(h.Post("user-a", "no-such-session", R"({"type":"test.tick"})").status, 404);
  // Deleting an unknown id in one's own session still gives 204, so a repeated delete is harmless;
  // it takes an unknown session to get a 404.
  EXPECT_EQ(h.Delete("user-a", session, "never-issued").status, 204);
  CloseNormally(*conn);
}

TEST(EventWebsocket, CloseWith1000EndsEverySubscriptionWithoutAnErrorLog) {
  Harness h;
  auto conn = h.Dial("user-a");
  std::string session = OpenSession(*conn);
  h.Subscribe("user-a", session, "test.tick");
  h.Subscribe("user-a", session, "test.tick");
  h.Subscribe("user-a", session, "test.watch");
  // Two subscriptions of a single type open two sources, while the manager type opens one manager.
  // Asserted before the close so that the zeros checked later mean something.
  ASSERT_EQ(h.single.Open(), 2);
  ASSERT_EQ(h.managed.Open(), 1);

  CloseNormally(*conn);
  // Until the session is gone, each poll succeeds and adds another real subscription. Those have
  // to end with the session too, which the open counts below also cover.
  EXPECT_TRUE(Eventually([&] { return h.Post("user-a", session, R"({"type":"test.tick"})").status == 404; }));
  auto r = h.Post("user-a", session, R"({"type":"test.tick"})");
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "session not found");
  EXPECT_EQ(h.Delete("user-a", session, "x").status, 404);
  // Polled separately, as the session may stop being found before its sources have finished
  // closing.
  EXPECT_TRUE(Eventually([&] { return h.single.Open() == 0 && h.managed.Open() == 0; }));
  for (const auto& line : h.Errors()) {
    EXPECT_NE(line.find("session not found"), std::string::npos) << line;  // only the two refused requests
  }
}

TEST(EventWebsocket, CloseWithAnotherCodeIsLogged) {
  Harness h;
  auto conn = h.Dial("user-a");
  OpenSession(*conn);
  // Any code other than the normal 1000 would do; the log line has to repeat the one that was
  // sent.
  CloseNormally(*conn, 4000);
  EXPECT_TRUE(Eventually([&] { return h.log.Count("Websocket connection closed with error (4000)") == 1; }));
}

TEST(EventWebsocket, ClientMessagesAreLoggedAndDropped) {
  Harness h;
  auto conn = h.Dial("user-a");
  std::string session = OpenSession(*conn);
  // The websocket carries events one way. A message from the client is written to the log at info
  // level and otherwise ignored, and the subscription made afterwards shows that the session
  // survived it.
  conn->WriteMessage(wsc::MessageType::kText, "hello there");
  EXPECT_TRUE(Eventually([&] { return h.log.Count("info: Received unexpected message: hello there") == 1; }));
  std::string sub = h.Subscribe("user-a", session, "test.tick");
  h.single.Publish(EventValue(json{{"n", 2}}));
  EXPECT_EQ(ReadFrame(*conn).body["payload"]["subscription_id"], sub);
  CloseNormally(*conn);
}

TEST(EventWebsocket, DeletingASingleSubscriptionEndsItWithOneErrorFrame) {
  Harness h;
  auto conn = h.Dial("user-a");
  std::string session = OpenSession(*conn);
  std::string sub = h.Subscribe("user-a", session, "test.tick");
  // The delete ends the source's stream, which the session reports like any other stream failure:
  // the 204 answers the request, and an error frame follows on the websocket.
  EXPECT_EQ(h.Delete("user-a", session, sub).status, 204);
  Frame f = ReadFrame(*conn);
  EXPECT_EQ(f.header.value("name", ""), "error");
  // The frame holds a fixed text and code; the source's own message is not passed on to the
  // client.
  EXPECT_EQ(f.body, (json{{"type", "error"}, {"payload", kStreamErrorPayload}}));
  EXPECT_EQ(h.single.Open(), 0);
  EXPECT_EQ(h.log.Count("Event session got error: " + sub + ": [test.tick] (internal_error) subscription stream error"),
            1);
  CloseNormally(*conn);
}

TEST(EventWebsocket, SubscriptionsOfAManagerTypeShareOneManagerAndEndWithIt) {
  Harness h;
  auto conn = h.Dial("user-a");
  std::string session = OpenSession(*conn);
  std::string a = h.Subscribe("user-a", session, "test.watch");
  std::string b = h.Subscribe("user-a", session, "test.watch");
  EXPECT_NE(a, b);
  // Both subscriptions went through one manager, although their ids differ.
  EXPECT_EQ(h.managed.Made(), 1);

  h.managed.Publish(json{{"path", "/x"}});
  // Collected in a set, so the test does not depend on which subscription's frame comes first.
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    Frame f = ReadFrame(*conn);
    EXPECT_EQ(f.body["payload"]["event_type"], "test.watch");
    got.insert(f.body["payload"]["subscription_id"].get<std::string>());
  }
  EXPECT_EQ(got, (std::set<std::string>{a, b}));

  // Unsubscribing one leaves the other with the manager.
  EXPECT_EQ(h.Delete("user-a", session, a).status, 204);
  h.managed.Publish(json{{"path", "/y"}});
  // A frame for the removed subscription would have been read here in place of this one, so the
  // comparison also proves its absence.
  EXPECT_EQ(ReadFrame(*conn).body["payload"]["subscription_id"], b);

  // A failing manager: one error frame, and a later subscription gets a new manager.
  h.managed.Fail();
  EXPECT_EQ(ReadFrame(*conn).body, (json{{"type", "error"}, {"payload", kStreamErrorPayload}}));
  // Waits until the failed manager is closed before subscribing again, so that the new
  // subscription cannot land on the old manager.
  EXPECT_TRUE(Eventually([&] { return h.managed.Open() == 0; }));
  std::string c = h.Subscribe("user-a", session, "test.watch");
  EXPECT_EQ(h.managed.Made(), 2);
  {
    // Server threads may be using the list, hence the lock. Managers are stored in creation order,
    // which makes the first entry the failed one.
    std::lock_guard lock(h.managed.mu);
    h.managed.managers.erase(h.managed.managers.begin());  // the failed one
  }
  h.managed.Publish(json{{"path", "/z"}});
  EXPECT_EQ(ReadFrame(*conn).body["payload"]["subscription_id"], c);
  CloseNormally(*conn);
}

TEST(EventWebsocket, TheWiringsRegistrationServesTheProcessRegistry) {
  Harness h(/*process_registry=*/true);
  static SingleSource source;  // the process registry keeps it
  // Registered after the harness has set up its routes, and still found: the type is looked up
  // when a request arrives, not when the routes are registered.
  RegisterSubscribeFunc("test.process", source.Func());
  auto conn = h.Dial("user-a");
  std::string session = OpenSession(*conn);
  EXPECT_EQ(h.Post("user-a", session, R"({"type":"test.tick"})").status, 500);  // only in the harness's own registry
  std::string sub = h.Subscribe("user-a", session, "test.process");
  source.Publish(EventValue(json{{"enabled", true}}));
  EXPECT_EQ(ReadFrame(*conn).body["payload"]["subscription_id"], sub);
  CloseNormally(*conn);
  EXPECT_TRUE(Eventually([&] { return source.Open() == 0; }));
}

// An open websocket holds none of the server's handler threads, nor any
// thread of its own: with far more websockets open than handler threads, a
// plain request is still answered.
TEST(EventWebsocket, OpenWebsocketsHoldNoThreads) {
  srv::ServerOptions options;
  options.max_handler_threads = 8;
  options.max_queued_requests = 16;
  Harness h(false, options);
  // Taken once the server is running, so its existing threads are part of the baseline.
  const int before = ThreadCount();
  std::vector<int> sockets;
  // 300 websockets against 8 handler threads and 16 queue places: if an open websocket kept a
  // handler thread, upgrades would stall long before the loop ended.
  for (int i = 0; i < 300; ++i) {
    int fd = OpenBareWebsocket(h.server->Port(), "user-a");
    ASSERT_GE(fd, 0) << "websocket " << i << " was not upgraded";
    sockets.push_back(fd);
  }
  // Each got its session: the first frame is a final binary one.
  for (int fd : sockets) EXPECT_EQ(NextFrameByte(fd), 0x82);
  // The 404 is the handler's own answer, which proves that a handler thread was free to run it
  // with all the websockets still open.
  auto r = h.Post("user-a", "no-such-session", R"({"type":"test.tick"})");
  EXPECT_EQ(r.status, 404) << r.body;
  // The handler threads, two shared websocket I/O threads and a few more.
  EXPECT_LT(ThreadCount(), before + options.max_handler_threads + 8);
  for (int fd : sockets) ::close(fd);
  // The peers left without a close frame: each end is logged as a failure.
  EXPECT_TRUE(Eventually([&] { return h.log.Count("Error while handling websocket connection") == 300; }));
}

TEST(EventSession, EndStopsTasksBlockedOnAFullQueueAndRefusesLaterSubscriptions) {
  Registry registry;
  SingleSource single;
  ManagerSource managed;
  registry.RegisterSubscribeFunc("test.tick", single.Func());
  registry.RegisterSubscriptionManager("test.watch", managed.Factory());
  // No websocket is attached, so nothing takes events out of the session's queue unless the test
  // does so itself.
  auto session = NewSession(registry, vask::ctx::Background(), "user-a");
  session->Subscribe("test.tick", nullptr);
  session->Subscribe("test.watch", nullptr);
  // Nobody drains the queue: the task waits once 100 events are queued.
  for (std::size_t i = 0; i < kQueueCapacity + 20; ++i) single.Publish(EventValue(json(i)));
  // Of the events 0 to 119, the first 100 fill the queue, the task holds number 100 while it waits
  // for room, and 101 to 119 stay in the source: 19. Waiting for this count makes sure the task
  // really is blocked when End is called.
  EXPECT_TRUE(Eventually([&] { return single.Pending() == 20 - 1; }));
  session->End();
  // Checked without polling: by the time End returns, the blocked task has been released and both
  // sources are closed.
  EXPECT_EQ(single.Open(), 0);
  EXPECT_EQ(managed.Open(), 0);

  for (const char* type : {"test.tick", "test.watch"}) {
    // Both kinds must refuse, and the counts below must still be zero, so a late subscribe may not
    // leave a source open behind its exception.
    EXPECT_THROW(session->Subscribe(type, nullptr), Error) << type;
  }
  EXPECT_EQ(single.Open(), 0);
  EXPECT_EQ(managed.Open(), 0);
  // What was queued before the end is still there for a writer.
  std::stop_source never;
  // The token is never stopped, so a result here comes from the queue itself. It must be event 0,
  // the oldest, which shows that End neither empties the queue nor reorders it.
  auto first = session->PopOutgoing(never.get_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<EventPayload>(*first).payload.ToJSON(), json(0));
}

}  // namespace
}  // namespace sundrel::api::events
