/*
 * Checks the events the manager builds for created, updated, deleted, attached and transferred
 * files and for finished operations, down to their names, recipients and bodies. The main test
 * first fills a table of results and then compares them in one loop, either whole or by selected
 * body keys. Later tests cover paths that belong to no drive, audiences that cannot be read, and
 * old paths under a configured root. They lean on state of the fixture such as its resource map,
 * its directory switch, its log and its database, so a step that breaks one of these has to follow
 * the steps that need it.
 */
#include "internal/notification/resource.h"

#include "internal/notification/families_testing.h"
#include "internal/zdpath/drive_path.h"

namespace sundrel::notification {
namespace {

using nlohmann::json;
using namespace testing;

class ResourceNotificationTest : public FamiliesTest {};

// The size 7 is deliberately not zero: a case that expects it proves that the stored record was
// found, since a zero record would report 0.
model::Resource FileNamed(const std::string& os_path, const std::string& name) {
  model::Resource r;
  r.item.path = os_path;
  r.item.name = name;
  r.item.size = 7;
  return r;
}

// Each constructor runs while its row is pushed, so everything it reads, such as the entries of
// `resources_`, must be in place before the first `push_back`.
TEST_F(ResourceNotificationTest, EveryConstructorsNameRecipientsAndBody) {
  // The two parsed paths stand for the two kinds of audience: `homes/ann` resolves to the one
  // owner, `docs` to the whole shared audience.
  const auto mine = zdpath::ParseDriveFilePath(paths_, OS("homes/ann/.data/docs/a.txt"));
  const auto shared = zdpath::ParseDriveFilePath(paths_, OS("docs/.data/b.txt"));
  // The key is the same OS path that the lookup constructors are given. The record holds that OS
  // path as well, yet the rows expect `/mydrive/docs/a.txt`, so a constructor that passed the
  // record on unchanged would fail.
  resources_[OS("homes/ann/.data/docs/a.txt")] = FileNamed(OS("homes/ann/.data/docs/a.txt"), "a.txt");
  resources_[OS(".trashcan/homes/gone/c.txt")] = FileNamed(OS(".trashcan/homes/gone/c.txt"), "c.txt");
  // Already carries the URL path, because a resource handed to a constructor is expected in the
  // body with the path it came with.
  model::Resource given = FileNamed("/mydrive/docs/a.txt", "a.txt");
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Written by the model's own formatter, so the rows check that the time arrives and not how its
  // text looks.
  const std::string at_text = model::JSONTime(at);
  // The order counts: the loop below compares recipient lists as vectors, administrator first.
  const std::vector<std::string> docs_audience = {kAdmin, kAnn, kBo};

  // One row of the table. For rows with `resource_keys`, the body inside `want` stays empty and
  // only the listed keys are compared; a null `resource_keys` asks for a comparison through
  // `Expect` instead.
  struct Case {
    std::string what;
    event::Events got;
    std::vector<Want> want;
    // Keys of the resource body checked beside the name and recipients.
    json resource_keys;
  };
  std::vector<Case> cases;
  // `oldPath` is expected as an empty string, so a creation carries the key and does not drop it.
  cases.push_back({"created in a personal drive: its owner only", manager_->NewResCreateEvents(mine, &given),
                   {{"RESOURCE_CREATED", false, {kAnn}, {}}},
                   {{"path", "/mydrive/docs/a.txt"}, {"name", "a.txt"}, {"size", 7}, {"oldPath", ""}}});
  // Without a resource the event still goes out, with a zero record as its body: empty path, size
  // 0.
  cases.push_back({"created in a shared drive: administrators, members and group members",
                   manager_->NewResCreateEvents(shared, nullptr), {{"RESOURCE_CREATED", false, docs_audience, {}}},
                   {{"path", ""}, {"size", 0}}});
  cases.push_back({"created, looked up: owners and URL paths",
                   manager_->NewResCreateEventsWithoutResource(OS("homes/ann/.data/docs/a.txt")),
                   {{"RESOURCE_CREATED", false, {kAnn}, {}}},
                   {{"path", "/mydrive/docs/a.txt"}, {"name", "a.txt"}}});
  // The home directory inside the trash path does not make its user a recipient. Size 7 shows that
  // the record was read from the map.
  cases.push_back({"restored into the system trash: the administrators",
                   manager_->NewResCreateEventsWithoutResource(OS(".trashcan/homes/gone/c.txt")),
                   {{"RESOURCE_CREATED", false, {kAdmin}, {}}},
                   {{"size", 7}}});
  // The old path is already a URL path here and must come through untouched, whereas the next row
  // hands in an OS path that has to be translated.
  cases.push_back({"updated: the old path as given", manager_->NewResUpdateEvents("/mydrive/old.txt", mine, &given),
                   {{"RESOURCE_UPDATED", false, {kAnn}, {}}},
                   {{"oldPath", "/mydrive/old.txt"}, {"path", "/mydrive/docs/a.txt"}}});
  // Both paths go in as OS paths. `homes/ann/.data/old.txt` loses its home and `.data` parts and
  // comes out as `/mydrive/old.txt`.
  cases.push_back({"updated, looked up: the old path as URL path",
                   manager_->NewResUpdateEventsWithoutResource(OS("homes/ann/.data/old.txt"),
                                                               OS("homes/ann/.data/docs/a.txt")),
                   {{"RESOURCE_UPDATED", false, {kAnn}, {}}},
                   {{"oldPath", "/mydrive/old.txt"}, {"path", "/mydrive/docs/a.txt"}}});
  cases.push_back({"deleted", manager_->NewResDeleteEvents(shared, "/shared/docs/b.txt"),
                   {{"RESOURCE_DELETED", false, docs_audience, {{"path", "/shared/docs/b.txt"}}}},
                   nullptr});
  // The name is the last part of the attachment's path: `/t/a.txt.thumb.jpg` gives
  // `a.txt.thumb.jpg`. The path itself lies in no drive and is sent as given.
  cases.push_back({"attachment, paths as given",
                   manager_->NewResAttchCreateEvents(mine, "/mydrive/docs/a.txt", "/t/a.txt.thumb.jpg", "thumbnail", at),
                   {{"RESOURCE_ATTACHMENT_CREATED",
                     false,
                     {kAnn},
                     {{"name", "a.txt.thumb.jpg"},
                      {"path", "/t/a.txt.thumb.jpg"},
                      {"type", "thumbnail"},
                      {"modifyTime", at_text},
                      {"resourcePath", "/mydrive/docs/a.txt"}}}},
                   nullptr});
  // Takes paths relative to the service root and translates both, so `docs/.data/b.txt.pdf`
  // becomes `/shared/docs/b.txt.pdf`.
  cases.push_back({"attachment notification, URL paths",
                   manager_->NewResAttchCreateNotification("docs/.data/b.txt", "docs/.data/b.txt.pdf", "preview", at)
                       ->Events(),
                   {{"RESOURCE_ATTACHMENT_CREATED",
                     false,
                     docs_audience,
                     {{"name", "b.txt.pdf"},
                      {"path", "/shared/docs/b.txt.pdf"},
                      {"type", "preview"},
                      {"modifyTime", at_text},
                      {"resourcePath", "/shared/docs/b.txt"}}}},
                   nullptr});
  // The new owner appears in the body under `toUser` but is not a recipient; Ann is described to
  // the administrators and not told herself.
  cases.push_back({"transfer into a personal drive: administrators only, with its owner",
                   manager_->NewResTransferNotification("docs/.data/b.txt", "homes/ann/.data/b.txt")->Events(),
                   {{"RESOURCE_TRANSFERRED",
                     false,
                     {kAdmin},
                     {{"toUser",
                       {{"id", kAnn},
                        {"avatar", ""},
                        {"firstName", "Ann"},
                        {"lastName", "Lee"},
                        {"fullName", "Ann Lee"},
                        {"email", "ann@example.com"},
                        {"username", "ann"}}},
                      {"path", "/mydrive/b.txt"},
                      {"oldPath", "/shared/docs/b.txt"}}}},
                   nullptr});
  // The `toUser` key is absent from the expected body, not null, when the target has no single
  // owner.
  cases.push_back({"transfer into a shared drive: no owner",
                   manager_->NewResTransferNotification("homes/ann/.data/b.txt", "docs/.data/b.txt")->Events(),
                   {{"RESOURCE_TRANSFERRED",
                     false,
                     {kAdmin},
                     {{"path", "/shared/docs/b.txt"}, {"oldPath", "/mydrive/b.txt"}}}},
                   nullptr});
  cases.push_back({"operation without error", manager_->NewResOperationNotification(kCy, "op-1", 0)->Events(),
                   {{"RESOURCE_OP_COMPLETED", false, {kCy}, {{"asyncID", "op-1"}}}},
                   nullptr});
  cases.push_back({"operation with 409", manager_->NewResOperationNotification(kCy, "op-1", 409)->Events(),
                   {{"RESOURCE_OP_COMPLETED", false, {kCy}, {{"asyncID", "op-1"}, {"errorStatusCode", 409}}}},
                   nullptr});
  const auto async = model::Uuid::MustParse("30000000-0000-4000-8000-000000000001");
  // `json::array()` is spelled out because a bare `{}` would not produce a JSON array, and the
  // body must hold `[]`.
  cases.push_back({"batch without failures: an empty list",
                   manager_->NewResBatchOperationNotification(model::Uuid::MustParse(kCy), async, 2, {})->Events(),
                   {{"RESOURCE_BATCH_OP_COMPLETED",
                     false,
                     {kCy},
                     {{"asyncID", async.String()}, {"totalCnt", 2}, {"failed", json::array()}}}},
                   nullptr});
  model::ResourceBatchOperationError failure;
  failure.url_path = "/mydrive/x";
  failure.error_code = "E_NOT_FOUND";
  cases.push_back(
      {"batch with a failure",
       manager_->NewResBatchOperationNotification(model::Uuid::MustParse(kCy), async, 3, {failure})->Events(),
       {{"RESOURCE_BATCH_OP_COMPLETED",
         false,
         {kCy},
         {{"asyncID", async.String()},
          {"totalCnt", 3},
          {"failed", json::array({{{"path", "/mydrive/x"}, {"errorCode", "E_NOT_FOUND"}}})}}}},
       nullptr});

  for (auto& c : cases) {
    if (c.resource_keys.is_null()) {
      Expect(c.got, c.want, c.what);
      continue;
    }
    // Stops the test here when the count is wrong, since the lines below index the first event.
    ASSERT_EQ(c.got.size(), 1u) << c.what;
    EXPECT_EQ(c.got[0].name, c.want[0].name) << c.what;
    EXPECT_EQ(c.got[0].to, c.want[0].to) << c.what;
    EXPECT_FALSE(c.got[0].to_all) << c.what;
    const json body = json::parse(c.got[0].Body());
    // A missing key reads as null and so fails with the row and key named, instead of throwing.
    // Keys that the row does not list are not compared.
    for (const auto& [key, value] : c.resource_keys.items()) EXPECT_EQ(body.value(key, json()), value) << c.what << " " << key;
  }
}

TEST_F(ResourceNotificationTest, PathsOutsideEveryDriveAndUnreadableAudiencesReachNobody) {
  // A path that parses to no drive yields no event at all, and the log keeps the path with the
  // reason.
  EXPECT_TRUE(manager_->NewResCreateEventsWithoutResource("/elsewhere/a.txt").empty());
  EXPECT_TRUE(log_.Contains("failed to parse path /elsewhere/a.txt: "));
  EXPECT_TRUE(manager_->NewResUpdateEventsWithoutResource("/elsewhere/a", "/elsewhere/b").empty());

  // A snapshot path tells nobody, and a missing resource still sends the
  // zero record.
  auto in_snapshot = manager_->NewResCreateEventsWithoutResource(OS(".snapshot/homes/ann/s1/a.txt"));
  // Holds for each event built from the snapshot path, however many there are.
  for (const auto& e : in_snapshot) EXPECT_TRUE(e.to.empty());

  // The owner's directory record unreadable: the local record goes out.
  directory_down_ = true;
  // The directory is switched off only now. The transfer needs the target owner's details for
  // `toUser`, and with the directory failing they must come from the local record, so the user
  // name is still `ann`.
  auto moved = manager_->NewResTransferNotification("docs/.data/b.txt", "homes/ann/.data/b.txt")->Events();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(json::parse(moved[0].body)["toUser"]["username"], "ann");
  EXPECT_TRUE(log_.Contains("failed to get nos user: "));

  // Comes last because dropping the table breaks the audience read for the rest of this test. The
  // same transfer that just gave one event must now give none.
  db().Exec("DROP TABLE groups_users CASCADE");
  EXPECT_TRUE(manager_->NewResTransferNotification("docs/.data/b.txt", "homes/ann/.data/b.txt")->Events().empty());
  EXPECT_TRUE(log_.Contains("failed to get drive manager: "));
}

// The configured drive root: an old path beneath it is read relative to
// it, one below a service path relative to that.
TEST_F(ResourceNotificationTest, OldPathsBeneathTheConfiguredRootAreReadRelativeToIt) {
  const std::string root = "/legacy/drives";
  const std::string now = OS("homes/ann/.data/docs/a.txt");
  // In the first row, removing the root from `/legacy/drives/homes/ann/.data/old.txt` leaves
  // `homes/ann/.data/old.txt`, which is `/mydrive/old.txt` to its owner. The second row keeps the
  // root set but lies below a service path; the third has no root configured.
  struct Case {
    std::string root, old_path, want;
  } cases[] = {
      {root, root + "/homes/ann/.data/old.txt", "/mydrive/old.txt"},
      {root, OS("homes/ann/.data/old.txt"), "/mydrive/old.txt"},
      {"", OS("homes/ann/.data/old.txt"), "/mydrive/old.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.old_path);
    // The root is fixed when a manager is built, so each row needs its own instead of the
    // fixture's. It gets no source of resources, and one event is still expected because only
    // `oldPath` matters here.
    Manager manager(ManagerDeps{
        .logger = log_.Logger(), .db = handle(), .service_paths = &paths_, .root_dir = c.root});
    const auto got = manager.NewResUpdateEventsWithoutResource(c.old_path, now);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0].Body()).value("oldPath", ""), c.want);
  }
}

TEST(ResourceEvents, TheHandlersBodiesAreTheConstructorsBodies) {
  // Compares the literal text. The keys stand in alphabetical order because nlohmann's default
  // object sorts them, whatever order they were added in.
  EXPECT_EQ(ResBatchOperationEvent("u", "a", 0, {}).body, R"({"asyncID":"a","failed":[],"totalCnt":0})");
  EXPECT_EQ(ResOperationEvent("u", "a", 0).body, R"({"asyncID":"a"})");
  EXPECT_EQ(ResOperationEvent("u", "a", 404).to, std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace sundrel::notification
