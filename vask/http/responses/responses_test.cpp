/*
 * Checks the envelopes mostly through their marshalled JSON text, which pins key order, null
 * fields and escaping along with the values. A local record type supplies both forms, and its
 * detail form can be made to fail. The cases run from single objects through failures and
 * collections to the error object and a decode of the encoded text.
 */
#include "vask/http/responses/responses.h"

#include <gtest/gtest.h>

#include "vask/http/responses/helper/payload/payload.h"

namespace vask::http::responses {
namespace {

// The name "bad" makes only the detail form throw, so one item of a collection can fail while its
// neighbour renders.
struct Item {
  std::string name;
  meta::Any ToBrief() const { return std::map<std::string, meta::Any>{{"name", name}}; }
  meta::Any ToDetail() const {
    if (name == "bad") throw errors::Internal("detail failed");
    return std::map<std::string, meta::Any>{{"name", name}, {"size", 1}};
  }
};

TEST(Envelope, SingleForms) {
  // The empty trace_id is left out by its omitempty tag, while the unset err still appears as
  // null.
  EXPECT_EQ(meta::Marshal(NewSingleResponse(Item{"a"}, kBrief)),
            R"({"err":null,"type":"single","data":{"name":"a"}})");
  EXPECT_EQ(meta::Marshal(NewSingleResponse(Item{"a"}, kDetail)),
            R"({"err":null,"type":"single","data":{"name":"a","size":1}})");
  EXPECT_EQ(meta::Marshal(NewSingleResponse(helper::payload::OK{}, kDetail)),
            R"({"err":null,"type":"single","data":"OK"})");
  EXPECT_EQ(meta::Marshal(NewSingleResponse(helper::payload::Accepted{}, kBrief)),
            R"({"err":null,"type":"single","data":"Accepted"})");
  EXPECT_TRUE(NewSingleResponse(Item{"a"}, kBrief).IsType(kSingle));
  EXPECT_FALSE(NewSingleResponse(Item{"a"}, kBrief).IsType("Single"));
}

TEST(Envelope, UnsupportedFormsAndFailuresPropagate) {
  for (const char* form : {"Brief", "DETAIL", "", "full"}) {
    try {
      NewSingleResponse(Item{"a"}, form);
      ADD_FAILURE() << form;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("dataType {} not supported", form));
    }
    // An empty list throws too, because the form is checked before the loop over the items.
    EXPECT_THROW(NewCollectionResponse(std::vector<Item>{}, form), errors::Error);
  }
  EXPECT_THROW(NewSingleResponse(Item{"bad"}, kDetail), errors::Error);
  // The first item renders and the second throws, so the exception leaves before a Collection is
  // built.
  EXPECT_THROW(NewCollectionResponse(std::vector<Item>{{"a"}, {"bad"}}, kDetail), errors::Error);
  Transform failing = [](meta::Any) -> meta::Any { throw errors::Internal("transform failed"); };
  EXPECT_THROW(NewSingleResponse(Item{"a"}, kBrief, {failing}), errors::Error);
}

TEST(Envelope, CollectionUsesOnlyTheFirstTransform) {
  int calls_second = 0;
  Transform upper = [](meta::Any v) -> meta::Any {
    // The brief form holds exactly this map type, so Get finds it and the new key is written into
    // v itself.
    auto* m = v.Get<std::map<std::string, meta::Any>>();
    (*m)["t"] = "first";
    return v;
  };
  Transform second = [&](meta::Any v) -> meta::Any {
    ++calls_second;
    return v;
  };
  // Items held by pointer are dereferenced before rendering, so the elements come out as they
  // would for plain items.
  std::vector<std::shared_ptr<Item>> items{std::make_shared<Item>(Item{"a"}), std::make_shared<Item>(Item{"b"})};
  Collection c = NewCollectionResponse(items, kBrief, {upper, second});
  EXPECT_EQ(calls_second, 0);
  EXPECT_EQ(meta::Marshal(c),
            R"({"err":null,"type":"collection","data":[{"name":"a","t":"first"},{"name":"b","t":"first"}],)"
            R"("offset":0,"limit":0,"total":2})");
  // Paging replaces the total of 2 that came from the item count.
  c.SetPaging(10, 5, 99);
  EXPECT_NE(meta::Marshal(c).find(R"("offset":10,"limit":5,"total":99)"), std::string::npos);
}

TEST(Envelope, EmptyCollectionIsAnEmptyArray) {
  // data holds an empty vector rather than no value, so it prints as [] and not null.
  Collection c = NewCollectionResponse(std::vector<Item>{}, kDetail);
  EXPECT_EQ(meta::Marshal(c), R"({"err":null,"type":"collection","data":[],"offset":0,"limit":0,"total":0})");
  EXPECT_TRUE(c.IsType(kCollection));
}

TEST(Envelope, ErrorObjectAndTraceID) {
  Single s;
  s.type = std::string(kSingle);
  s.err = Error{"Bad Request", {}, std::map<std::string, meta::Any>{{"error", "a<b&c"}}};
  s.trace_id = "t1";
  EXPECT_EQ(meta::Marshal(s),
            R"({"err":{"msg":"Bad Request","data":[],"metadata":{"error":"a\u003cb\u0026c"}},)"
            R"("type":"single","data":null,"trace_id":"t1"})");
  // Round trip, as clients decode it.
  Single back;
  meta::Unmarshal(meta::Marshal(s), back);
  ASSERT_TRUE(back.err);
  EXPECT_EQ(back.err->message, "Bad Request");
  EXPECT_EQ(back.trace_id, "t1");
}

}  // namespace
}  // namespace vask::http::responses
