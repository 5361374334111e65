#include "internal/syseventtable/table.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "internal/sysevent/definitions.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::syseventtable {
namespace {

namespace pb = google::protobuf;
using vask::database::Bytes;

const pb::Message* CatalogLookup(std::string_view name) {
  const auto* def = sundrel::sysevent::GetEventDefinition(name);
  return def ? def->message_prototype : nullptr;
}

Bytes Encode(const pb::Message& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

sysevent::SMBConnectivityEnabledV1 Event(const std::string& user, bool with_data, bool with_panel) {
  sysevent::SMBConnectivityEnabledV1 e;
  if (with_data) e.mutable_data()->set_user(user);
  if (with_panel) e.mutable_panel_data()->mutable_performedby()->set_id("id-" + user);
  return e;
}

// A database holding the shipped `system_events` table, in its layout
// before `panel_data`.
class SystemEventTableTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(SUNDREL_SOURCE_DIR) / "migrations")) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with("_system_events.up.sql")) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      std::string sql = text.str();
      for (std::size_t start = 0, end; (end = sql.find(';', start)) != std::string::npos; start = end + 1) {
        db().Exec(sql.substr(start, end - start));
      }
      return;
    }
    FAIL() << "no system_events migration";
  }

  std::int64_t Insert(std::string_view name, const Bytes& data) {
    return db().MustQueryRow("INSERT INTO system_events (event_type, event_name, severity, data) "
                             "VALUES (1, $1, 1, $2) RETURNING id",
                             {name, data})
        .Get<std::int64_t>(0);
  }

  bool HasPanelDataColumn() {
    return db().MustQueryRow("SELECT count(*) FROM information_schema.columns WHERE table_catalog = current_database() "
                             "AND table_name = 'system_events' AND column_name = 'panel_data'")
               .Get<std::int64_t>(0) > 0;
  }

  struct Stored {
    Bytes data;
    std::optional<Bytes> panel_data;
    bool operator==(const Stored&) const = default;
  };
  Stored Row(std::int64_t id) {
    auto r = db().MustQueryRow("SELECT data, panel_data FROM system_events WHERE id = $1", {id});
    return {r.Get<Bytes>("data"), r.Get<std::optional<Bytes>>("panel_data")};
  }
  std::vector<Stored> All() {
    std::vector<Stored> out;
    for (const auto& r : db().Query("SELECT data, panel_data FROM system_events ORDER BY id")) {
      out.push_back({r.Get<Bytes>("data"), r.Get<std::optional<Bytes>>("panel_data")});
    }
    return out;
  }

  vask::logger::testing::LogCapture log_;
};

TEST_F(SystemEventTableTest, ConvertsOldRowsOnceAndLeavesUndecodableRowsAsTheyAre) {
  // A first batch in which nothing decodes must not end the walk.
  const Bytes garbage{0xff, 0xff};
  std::vector<std::int64_t> bad;
  for (int i = 0; i < 100; ++i) {
    bad.push_back(i % 2 == 0 ? Insert("SMBConnectivityEnabledV1", garbage)
                             : Insert("NoLongerDefinedV1", Encode(Event("x", true, true))));
  }
  const auto full = Event("ada", true, true);
  const auto data_only = Event("bob", true, false);
  const auto panel_only = Event("cy", false, true);
  const std::int64_t full_id = Insert("SMBConnectivityEnabledV1", Encode(full));
  const std::int64_t data_only_id = Insert("SMBConnectivityEnabledV1", Encode(data_only));
  const std::int64_t panel_only_id = Insert("SMBConnectivityEnabledV1", Encode(panel_only));

  MigratePanelDataColumn(db(), log_.Logger(), CatalogLookup);

  ASSERT_TRUE(HasPanelDataColumn());
  EXPECT_EQ(Row(full_id), (Stored{Encode(full.data()), Encode(full.panel_data())}));
  EXPECT_EQ(Row(data_only_id), (Stored{Encode(data_only.data()), std::nullopt}));
  // Without a Data message the row's data is the empty Data message, not the
  // old encoding of the whole event.
  EXPECT_EQ(Row(panel_only_id), (Stored{Bytes{}, Encode(panel_only.panel_data())}));
  EXPECT_EQ(Row(bad[0]), (Stored{garbage, std::nullopt}));
  EXPECT_EQ(Row(bad[1]), (Stored{Encode(Event("x", true, true)), std::nullopt}));
  EXPECT_EQ(log_.Count("parse event proto bytes for record"), 100);
  EXPECT_TRUE(log_.Contains(fmt::format("warning: parse event proto bytes for record {} failed: event definition "
                                        "'NoLongerDefinedV1' not found",
                                        bad[1])));

  // The column now exists in this database (whatever its name): a later
  // start changes nothing, also rows that hold no panel data.
  const auto converted = All();
  log_.Clear();
  MigratePanelDataColumn(db(), log_.Logger(), CatalogLookup);
  EXPECT_EQ(All(), converted);
  EXPECT_FALSE(log_.Contains("Migrate system_events table"));
}

TEST_F(SystemEventTableTest, FailureHalfWayLeavesTheTableAsItWasAndTheNextStartConvertsAll) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(Insert("SMBConnectivityEnabledV1", Encode(Event(std::to_string(i), true, true))));
  const auto first_before = db().MustQueryRow("SELECT data FROM system_events WHERE id = $1", {ids[0]}).Get<Bytes>(0);
  // The update of the second batch fails after the first one was written.
  db().Exec(
      "CREATE FUNCTION refuse_second_batch() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.id > " + std::to_string(ids[99]) + " THEN RAISE EXCEPTION 'disk full'; END IF; RETURN NEW; END $$");
  db().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON system_events FOR EACH ROW EXECUTE FUNCTION refuse_second_batch()");

  try {
    MigratePanelDataColumn(db(), log_.Logger(), CatalogLookup);
    FAIL() << "migration succeeded";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("update system events failed: "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(HasPanelDataColumn());
  EXPECT_EQ(db().MustQueryRow("SELECT data FROM system_events WHERE id = $1", {ids[0]}).Get<Bytes>(0), first_before);

  db().Exec("DROP TRIGGER refuse ON system_events");
  MigratePanelDataColumn(db(), log_.Logger(), CatalogLookup);
  ASSERT_TRUE(HasPanelDataColumn());
  for (int i = 0; i < 150; ++i) {
    const auto e = Event(std::to_string(i), true, true);
    ASSERT_EQ(Row(ids[i]), (Stored{Encode(e.data()), Encode(e.panel_data())})) << "row " << i;
  }
}

TEST_F(SystemEventTableTest, MissingTableFailsWithTheStepThatFailed) {
  db().Exec("DROP TABLE system_events");
  try {
    MigratePanelDataColumn(db(), log_.Logger(), CatalogLookup);
    FAIL() << "migration succeeded";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("add panel_data column failed: ", 0), 0u) << e.what();
  }
}

// A message type with one field of every kind, built at run time.
class ProtoToMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(R"pb(
      name: "kinds.proto" package: "kinds" syntax: "proto3"
      enum_type { name: "Color" value { name: "COLOR_NONE" number: 0 } value { name: "COLOR_RED" number: 2 } }
      message_type {
        name: "Inner" field { name: "id" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      }
      message_type {
        name: "Kinds"
        field { name: "text" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
        field { name: "count" number: 2 type: TYPE_INT32 label: LABEL_OPTIONAL }
        field { name: "big" number: 3 type: TYPE_INT64 label: LABEL_OPTIONAL }
        field { name: "ucount" number: 4 type: TYPE_UINT32 label: LABEL_OPTIONAL }
        field { name: "ubig" number: 5 type: TYPE_UINT64 label: LABEL_OPTIONAL }
        field { name: "ratio" number: 6 type: TYPE_FLOAT label: LABEL_OPTIONAL }
        field { name: "share" number: 7 type: TYPE_DOUBLE label: LABEL_OPTIONAL }
        field { name: "isPlural" number: 8 type: TYPE_BOOL label: LABEL_OPTIONAL }
        field { name: "raw" number: 9 type: TYPE_BYTES label: LABEL_OPTIONAL }
        field { name: "color" number: 10 type: TYPE_ENUM type_name: ".kinds.Color" label: LABEL_OPTIONAL }
        field { name: "inner" number: 11 type: TYPE_MESSAGE type_name: ".kinds.Inner" label: LABEL_OPTIONAL }
        field { name: "names" number: 12 type: TYPE_STRING label: LABEL_REPEATED }
      }
    )pb", &file));
    const pb::FileDescriptor* fd = pool_.BuildFile(file);
    ASSERT_NE(fd, nullptr);
    type_ = fd->FindMessageTypeByName("Kinds");
  }

  std::unique_ptr<pb::Message> New() { return std::unique_ptr<pb::Message>(factory_.GetPrototype(type_)->New()); }

  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* type_ = nullptr;
};

TEST_F(ProtoToMapTest, EveryDeclaredFieldWithItsValue) {
  auto set = New();
  ASSERT_TRUE(pb::TextFormat::ParseFromString(R"pb(
    text: "Pool 1" count: -3 big: -5000000000 ucount: 7 ubig: 18000000000000000000 ratio: 0.5 share: 0.25
    isPlural: true raw: "\001\002" color: COLOR_RED inner { id: "u1" } names: "a" names: "b"
  )pb", set.get()));
  auto unset = New();

  struct Case {
    std::string field;
    FieldValue when_set;
    FieldValue when_unset;
  };
  const std::vector<Case> cases = {
      {"text", std::string("Pool 1"), std::string()},
      {"count", std::int32_t{-3}, std::int32_t{0}},
      {"big", std::int64_t{-5000000000}, std::int64_t{0}},
      {"ucount", std::uint32_t{7}, std::uint32_t{0}},
      {"ubig", std::uint64_t{18000000000000000000u}, std::uint64_t{0}},
      {"ratio", 0.5f, 0.0f},
      {"share", 0.25, 0.0},
      {"isPlural", true, false},
      {"raw", BytesValue{"\x01\x02"}, BytesValue{}},
      {"color", EnumValue{2}, EnumValue{0}},
  };
  const auto with = ProtoToMap(*set);
  const auto without = ProtoToMap(*unset);
  EXPECT_EQ(with.size(), 12u);
  EXPECT_EQ(without.size(), 12u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ASSERT_TRUE(with.contains(c.field));
    EXPECT_EQ(with.at(c.field), c.when_set);
    EXPECT_EQ(without.at(c.field), c.when_unset);
  }

  // Message and list fields stay readable after the message is gone.
  const auto& inner = std::get<CompositeValue>(with.at("inner"));
  const auto& names = std::get<CompositeValue>(with.at("names"));
  set.reset();
  EXPECT_EQ(inner.field->name(), "inner");
  EXPECT_EQ(inner.owner->GetReflection()->GetMessage(*inner.owner, inner.field).ShortDebugString(), "id: \"u1\"");
  EXPECT_EQ(names.owner->GetReflection()->FieldSize(*names.owner, names.field), 2);
}

TEST(ProtoToMap, CatalogDataMessageGivesItsDescriptionKeys) {
  sysevent::SMBConnectivityEnabledV1::Data data;
  data.set_user("Ada Lovelace");
  const auto map = ProtoToMap(data);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("user"), FieldValue(std::string("Ada Lovelace")));
}

}  // namespace
}  // namespace sundrel::syseventtable
