/*
 * Exercises the validator through a sample record whose fields carry rule strings, and pins the
 * exact error texts. The fixture registers the custom rule that the record needs, builds a record
 * that passes, and turns a thrown validation error into a string. The table test damages one fresh
 * record per row and compares that string. The remaining tests call the validator directly on
 * lists, single values and maps, and separate values that break a rule from mistakes in the rules
 * or the types passed in.
 */
#include "vask/meta/validate.h"

#include <gtest/gtest.h>

namespace vask::meta {
namespace {

// Used both as a list entry and as a nested record, so the same rules are reported under paths
// such as CreateReq.Members[0].ID and CreateReq.Owner.ID. The first name given to F is the one
// that shows up in those paths.
struct Member {
  std::string id;
  std::string role;
  static constexpr auto Fields() {
    // The order of rules matters: an empty id is expected to be reported as 'required' and not
    // also as 'uuid', because a field stops at its first failing rule.
    return Record("Member", F("ID", "id", &Member::id, "required,uuid"),
                  F("Role", "role", &Member::role, "oneof=viewer editor manager"));
  }
};

struct CreateReq {
  std::string name;
  // Optional so that an absent quota differs from a quota of 0: the absent one is skipped by
  // omitempty, while a present 0 is checked and fails gt=0.
  std::optional<std::int64_t> quota;
  std::vector<Member> members;
  std::vector<std::string> tags;
  std::string email;
  std::uint32_t count = 0;
  std::string kind;
  std::string path;
  Member owner;
  static constexpr auto Fields() {
    // Rules before "dive" apply to the list and rules after it to the entries. With
    // "max=2,dive,min=1", three tags fail as 'Tags' on max, while {"a", ""} fails as 'Tags[1]' on
    // min. Owner has no rules of its own, yet its nested fields are still checked.
    return Record("CreateReq", F("Name", "name", &CreateReq::name, "required,notblank,max=8"),
                  F("Quota", "quota", &CreateReq::quota, "omitempty,gt=0"),
                  F("Members", "members", &CreateReq::members, "omitempty,dive"),
                  F("Tags", "tags", &CreateReq::tags, "max=2,dive,min=1"),
                  F("Email", "email", &CreateReq::email, "omitempty,email"),
                  F("Count", "count", &CreateReq::count, "gte=0,lte=10"),
                  F("Kind", "kind", &CreateReq::kind, "required"),
                  F("Path", "path", &CreateReq::path, "required_if=Kind folder"),
                  F("Owner", "owner", &CreateReq::owner));
  }
};

class ValidatorTest : public ::testing::Test {
 protected:
  // Runs before each test, since the rule string of CreateReq.name uses notblank and a name the
  // validator doesn't know raises an internal error instead of a validation failure.
  ValidatorTest() {
    v_.RegisterValidation("notblank", [](const FieldLevel& fl) {
      const auto& f = fl.Field();
      // Values that are not strings have no characters to look at, so they pass when they are not
      // zero.
      if (f.kind != FieldValue::Kind::kString) return !f.zero;
      // An empty string also yields npos, so it counts as blank just like "  ".
      return f.s.find_first_not_of(" \t\r\n") != std::string_view::npos;
    });
  }
  // Baseline that has to pass all rules, otherwise rows of the table would report extra errors.
  // Path may stay empty because kind is "file", and email may because of omitempty.
  static CreateReq Good() {
    CreateReq r;
    r.name = "drive";
    r.kind = "file";
    r.owner = Member{"0b5c3a1e-8d2f-4b6a-9c1d-2e3f4a5b6c7d", "manager"};
    return r;
  }
  // Returns an empty string when nothing is thrown, which is what the table expects for valid
  // rows. Other exception types are not caught here and fail the calling test.
  std::string Errors(const CreateReq& r) {
    try {
      v_.Struct(r);
      return "";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.code(), kValidationFailedCode);
      return e.what();
    }
  }
  Validator v_;
};

// Covers one rule or edge case per row. The umlaut name has 8 characters but 16 bytes in UTF-8 and
// must pass max=8, so length is counted in characters. The row with a bad role uses an upper-case
// id, which the uuid rule must accept.
TEST_F(ValidatorTest, RulesTable) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(CreateReq&);
    const char* errors;
  } cases[] = {
      {"valid", [](CreateReq&) {}, ""},
      {"missing name", [](CreateReq& r) { r.name = ""; },
       "Key: 'CreateReq.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {"blank name", [](CreateReq& r) { r.name = "  "; },
       "Key: 'CreateReq.Name' Error:Field validation for 'Name' failed on the 'notblank' tag"},
      {"long name counts characters", [](CreateReq& r) { r.name = "ÄÖÜäöüßé"; }, ""},
      {"too long name", [](CreateReq& r) { r.name = "123456789"; },
       "Key: 'CreateReq.Name' Error:Field validation for 'Name' failed on the 'max' tag"},
      {"present zero quota", [](CreateReq& r) { r.quota = 0; },
       "Key: 'CreateReq.Quota' Error:Field validation for 'Quota' failed on the 'gt' tag"},
      {"positive quota", [](CreateReq& r) { r.quota = 5; }, ""},
      {"member with bad id", [](CreateReq& r) { r.members = {Member{"nope", "viewer"}}; },
       "Key: 'CreateReq.Members[0].ID' Error:Field validation for 'ID' failed on the 'uuid' tag"},
      {"member with bad role",
       [](CreateReq& r) { r.members = {Member{"0B5C3A1E-8D2F-4B6A-9C1D-2E3F4A5B6C7D", "root"}}; },
       "Key: 'CreateReq.Members[0].Role' Error:Field validation for 'Role' failed on the 'oneof' tag"},
      {"empty tag", [](CreateReq& r) { r.tags = {"a", ""}; },
       "Key: 'CreateReq.Tags[1]' Error:Field validation for 'Tags[1]' failed on the 'min' tag"},
      {"too many tags", [](CreateReq& r) { r.tags = {"a", "b", "c"}; },
       "Key: 'CreateReq.Tags' Error:Field validation for 'Tags' failed on the 'max' tag"},
      {"bad email", [](CreateReq& r) { r.email = "a@"; },
       "Key: 'CreateReq.Email' Error:Field validation for 'Email' failed on the 'email' tag"},
      {"good email", [](CreateReq& r) { r.email = "a.b@example.com"; }, ""},
      {"count too big", [](CreateReq& r) { r.count = 11; },
       "Key: 'CreateReq.Count' Error:Field validation for 'Count' failed on the 'lte' tag"},
      {"folder needs path", [](CreateReq& r) { r.kind = "folder"; },
       "Key: 'CreateReq.Path' Error:Field validation for 'Path' failed on the 'required_if' tag"},
      {"nested record", [](CreateReq& r) { r.owner.id = ""; },
       "Key: 'CreateReq.Owner.ID' Error:Field validation for 'ID' failed on the 'required' tag"},
      {"two fields fail",
       [](CreateReq& r) {
         // Both failures must be reported, joined by a newline in the order of Fields(). The empty
         // kind is not "folder", so Path adds no third error.
         r.name = "";
         r.kind = "";
       },
       "Key: 'CreateReq.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
       "Key: 'CreateReq.Kind' Error:Field validation for 'Kind' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    // A new record for each row keeps one row's change from leaking into the next.
    CreateReq r = Good();
    c.change(r);
    EXPECT_EQ(Errors(r), c.errors) << c.what;
  }
}

// Without an enclosing record the path starts at the index: an absent entry is reported as '[1]',
// a bad field inside an entry as '[0].ID'.
TEST_F(ValidatorTest, ListsAreValidatedEntryByEntry) {
  std::vector<std::optional<Member>> list{Member{"0b5c3a1e-8d2f-4b6a-9c1d-2e3f4a5b6c7d", "viewer"}, std::nullopt};
  try {
    v_.Validate(list);
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "Key: '[1]' Error:Field validation for '[1]' failed on the 'required' tag");
    // ASSERT stops the test here, so the next line cannot index an empty list.
    ASSERT_EQ(e.Fields().size(), 1u);
    EXPECT_EQ(e.Fields()[0].tag, "required");
  }
  std::vector<Member> records{Member{"x", "viewer"}};
  try {
    v_.Validate(records);
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "Key: '[0].ID' Error:Field validation for 'ID' failed on the 'uuid' tag");
  }
}

// A bare string is neither a record nor a list of records, so it is refused with its own code, not
// as a failed rule.
TEST_F(ValidatorTest, NonRecordsCannotBeValidated) {
  try {
    v_.Validate(std::string("x"));
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "validator: (nil string)");
    EXPECT_EQ(e.code(), kInvalidValidationCode);
  }
}

TEST_F(ValidatorTest, AbsentOptionalsAndAlternatives) {
  std::optional<std::string> absent;
  // omitempty ends the checks for an absent value; without it, as in the min=3 case below, absence
  // is itself a failure.
  EXPECT_NO_THROW(v_.Var(absent, "omitempty,min=3"));
  EXPECT_NO_THROW(v_.Var(absent, ""));
  EXPECT_THROW(v_.Var(absent, "min=3"), ValidationError);
  EXPECT_THROW(v_.Var(absent, "notblank"), ValidationError);
  std::optional<std::string> empty = "";
  EXPECT_NO_THROW(v_.Var(empty, "required"));  // present counts as given
  // A present but empty optional is not skipped by omitempty, so min=1 still runs and fails.
  EXPECT_THROW(v_.Var(empty, "omitempty,min=1"), ValidationError);
  // Rules joined by | pass when one of them holds: "abc" fails len=2 but meets len=3.
  EXPECT_NO_THROW(v_.Var(std::string("abc"), "len=2|len=3"));
  try {
    v_.Var(std::string("a"), "len=2|len=3");
    FAIL();
  } catch (const ValidationError& e) {
    // When no alternative holds, the whole group is reported as the tag.
    EXPECT_EQ(e.Fields()[0].tag, "len=2|len=3");
  }
  // For maps, dive checks the values and puts the key in the path: 1 passes gte=0, -1 fails and
  // gives [b].
  std::map<std::string, std::int64_t> m{{"a", 1}, {"b", -1}};
  try {
    v_.Var(m, "dive,gte=0");
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.Fields()[0].ns, "[b]");
  }
}

// Mistakes in a rule string or its use must surface as errors of kind internal, so callers can't
// confuse them with bad input.
TEST_F(ValidatorTest, ProgrammingErrorsAreInternal) {
  try {
    v_.Var(std::string("x"), "nosuchrule");
    FAIL();
  } catch (const ValidationError&) {
    // Handled ahead of errors::Error so that an ordinary rule failure cannot pass for the expected
    // internal error.
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.kind(), errors::Kind::kInternal);
    EXPECT_STREQ(e.what(), "undefined validation function 'nosuchrule' on field ''");
  }
  // The rule exists but its parameter is not a number; the next line applies a string rule to a
  // bool.
  EXPECT_THROW(v_.Var(std::string("x"), "min=abc"), errors::Error);
  EXPECT_THROW(v_.Var(true, "uuid"), errors::Error);
}

}  // namespace
}  // namespace vask::meta
