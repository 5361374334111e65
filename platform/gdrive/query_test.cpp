/*
 * Checks the query language through the public Query calls alone: text is parsed, then matched
 * against small hand-made items, asked for its parent folders, or expected to throw. The items
 * live in memory, so no server or store takes part.
 */
#include "platform/gdrive/query.h"

#include <gtest/gtest.h>

namespace sundrel::platform::gdrive {
namespace {

// The item has exactly one parent and a fixed modification time that the time comparisons rely on.
// It is not starred, and its creation time stays empty.
QueryItem File(std::string name, std::string parent, bool trashed = false) {
  QueryItem i;
  i.name = std::move(name);
  i.mime_type = "text/plain";
  i.trashed = trashed;
  i.modified_time = "2024-05-01T10:00:00.000Z";
  i.parents = {std::move(parent)};
  return i;
}

TEST(GdriveQuery, MatchesTheFormsASyncClientSends) {
  const QueryItem a = File("a.txt", "P1");
  QueryItem folder = File("docs", "P1");
  folder.mime_type = "application/vnd.google-apps.folder";
  const QueryItem quoted = File("it's \\ here", "P1");
  const QueryItem gone = File("a.txt", "P1", true);
  struct Case {
    std::string q;
    const QueryItem* item;
    bool want;
  };
  // Escapes pass two layers: C++ first turns \\' into \', then the lexer turns that into a plain
  // quote. The cases point at the items above, which must outlive the loop.
  const std::vector<Case> cases = {
      {"", &a, true},
      {"trashed=false and 'P1' in parents", &a, true},
      {"trashed=false and ('P1' in parents)", &gone, false},
      {"trashed=false and ('P2' in parents)", &a, false},
      {"trashed=false and ('P1' in parents or 'P2' in parents)", &a, true},
      {"trashed=false and ('P1' in parents) and (name='b.txt' or name='a.txt')", &a, true},
      {"trashed=false and ('P1' in parents) and (name='b.txt' or name='c.txt')", &a, false},
      {"trashed=false and ('P1' in parents) and (mimeType='application/vnd.google-apps.folder')", &folder, true},
      {"trashed=false and ('P1' in parents) and (mimeType!='application/vnd.google-apps.folder')", &folder, false},
      {"trashed=false and ('P1' in parents) and (mimeType!='application/vnd.google-apps.folder')", &a, true},
      {"name='it\\'s \\\\ here'", &quoted, true},
      {"not name='a.txt'", &a, false},
      {"name contains 'q'", &a, false},
      {"name contains '.tx' AND trashed = false", &a, true},
      {"modifiedTime > '2024-01-01T00:00:00'", &a, true},
      {"modifiedTime < '2024-01-01T00:00:00'", &a, false},
      {"'me' in owners and trashed=true", &gone, true},
      {"starred=true", &a, false},
  };
  for (const auto& c : cases) {
    // Puts the query text into a failure message, since all cases share one expectation line.
    SCOPED_TRACE(c.q);
    EXPECT_EQ(Query::Parse(c.q).Matches(*c.item), c.want);
  }
}

TEST(GdriveQuery, NamesTheFoldersAMatchMustBeIn) {
  using Set = std::set<std::string>;
  // The comparisons in an "and" add no folders but do not remove the bound either, so P1 remains.
  // In the "or" further down, name='x' could match in any folder and the answer is nullopt.
  EXPECT_EQ(Query::Parse("trashed=false and ('P1' in parents) and name='x'").Parents(), Set{"P1"});
  EXPECT_EQ(Query::Parse("trashed=false and ('P1' in parents or 'P2' in parents)").Parents(), (Set{"P1", "P2"}));
  EXPECT_EQ(Query::Parse("'P1' in parents or name='x'").Parents(), std::nullopt);
  EXPECT_EQ(Query::Parse("not 'P1' in parents").Parents(), std::nullopt);
  EXPECT_EQ(Query::Parse("trashed=true").Parents(), std::nullopt);
}

TEST(GdriveQuery, RefusesMalformedText) {
  // The texts fail at different stages: the open quote and the ';' in the lexer, "name=" at the
  // end token, and "name > 'a'" because ordering is kept for times.
  for (const std::string q : {"name='open", "name=", "size='3'", "trashed='yes'", "(name='a'", "name='a' and",
                              "'x' in friends", "name > 'a'", "name='a' ; drop", "trashed contains true"}) {
    SCOPED_TRACE(q);
    EXPECT_THROW(Query::Parse(q), QueryError);
  }
}

}  // namespace
}  // namespace sundrel::platform::gdrive
