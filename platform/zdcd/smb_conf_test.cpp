// The real SMB server's configuration: which share documents become which
// shares, which are refused, and that Samba's own parser reads the file
// with the same sections.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/zdcd/smb_conf.h"
#include "platform/zdcd/smb_server.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These tests render share documents into the text of an smb.conf and compare the result line by
// line, without starting a server. Doc builds a document as JSON text, RenderSmbConf turns a set
// of documents into one configuration, and Section cuts out the lines of one share for comparison.
// Two tests go further: they write the file to a temporary folder and let Samba's testparm read it
// back. The refusal tests hold RenderSmbConf to all or nothing, so one bad document or personal
// drive makes the whole call throw.
constexpr const char* kRoot = "/volume/7d0a4f0e-2f6b-4c6e-9d55-1b2c3d4e5f60/.srv/.sundrel";

// The lists are plain json, so a test can pass wrong shapes too: {"ed"} becomes an array of one
// string, nullptr becomes null, and a bare "ed" stays a string, which the refusal cases use as a
// list that is no list.
std::string Doc(const std::string& name, json write, json read, const std::string& root = kRoot) {
  return json{{"share_drive", {{"write_list", write}, {"read_list", read}, {"comment", "c"}, {"quota", -1},
                               {"name", name}, {"root_path", root}, {"uuid", "u"}}},
              {"timestamp", 1}}
      .dump(4);
}

// The lines of one section of a rendered file, without the header.
std::vector<std::string> Section(const std::string& conf, const std::string& name) {
  // A section that is missing and one without lines both come back as an empty vector.
  std::vector<std::string> out;
  std::istringstream in(conf);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      // The whole header must match, case included; any other header ends the section before it.
      inside = line == "[" + name + "]";
      continue;
    }
    // Parameters may be indented with tabs in the file; the tests name them without the indent.
    if (inside && !line.empty()) out.push_back(line.substr(line.find_first_not_of('\t')));
  }
  return out;
}

TEST(SmbConfTest, ADocumentIsAShareOfTheDataFolderForBothListsWritableByTheWriteList) {
  const std::string conf =
      RenderSmbConf("/sb/state/smb", {Doc("team", {"ed", "qxshd-1"}, {"vic", "ed", "qxshd-2"})});
  // The order counts here. The valid users are the write list followed by the read list's new
  // names: ed stands in both and is written once, giving ed, qxshd-1, vic, qxshd-2. The share
  // itself is read only, and the write list lifts that for its own members.
  EXPECT_EQ(Section(conf, "team"),
            (std::vector<std::string>{"path = " + std::string(kRoot) + "/team/.data", "guest ok = no",
                                      "read only = yes", R"(valid users = "ed", "qxshd-1", "vic", "qxshd-2")",
                                      R"(write list = "ed", "qxshd-1")", "force user = root",
                                      "follow symlinks = no", "wide links = no"}));
  const auto global = Section(conf, "global");
  for (const char* line : {"server role = standalone server", "map to guest = never", "smb ports = 445",
                           "interfaces = lo", "passdb backend = tdbsam:/sb/state/smb/private/passdb.tdb",
                           "pid directory = /sb/state/smb/run"}) {
    // The global section is only searched for these lines, so it may hold others in any order.
    EXPECT_NE(std::find(global.begin(), global.end(), line), global.end()) << line;
  }
}

TEST(SmbConfTest, EmptyListsMakeAShareThatIsNotAvailableNeverOneForEveryUser) {
  // Null and an empty array have to mean the same: nobody.
  for (const auto& [write, read] : std::vector<std::pair<json, json>>{{nullptr, nullptr}, {json::array(), nullptr},
                                                                        {json::array(), json::array()}}) {
    const std::string conf = RenderSmbConf("/s", {Doc("empty", write, read)});
    const auto lines = Section(conf, "empty");
    // Samba reads a share without valid users as open to every user who can log in, so leaving
    // that line out must go together with switching the share off.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "available = no"), lines.end()) << conf;
    EXPECT_EQ(conf.find("valid users"), std::string::npos) << conf;
  }
  // A read list alone opens the share read-only, with no write list.
  const auto lines = Section(RenderSmbConf("/s", {Doc("ro", nullptr, {"vic"})}), "ro");
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(valid users = "vic")"), lines.end());
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("write list")) << l;
}

TEST(SmbConfTest, RefusesNamesAndFoldersThatCouldChangeTheFileOrWidenAccess) {
  struct Case {
    const char* what;
    std::string doc;
  };
  // Each case spoils one value of an otherwise good document. Some characters would end a header
  // or start a new line, % begins a Samba substitution, and @ or + in front of a name makes it a
  // group. The climbing root has the right beginning and the right end, so comparing only those
  // two would let it pass; what lies between them must be one real folder name.
  const std::vector<Case> cases = {
      {"closing bracket", Doc("te]am", {"ed"}, nullptr)},
      {"opening bracket", Doc("te[am", {"ed"}, nullptr)},
      {"line break", Doc("team\n[global]", {"ed"}, nullptr)},
      {"carriage return", Doc("team\r", {"ed"}, nullptr)},
      {"percent", Doc("50%", {"ed"}, nullptr)},
      {"quote", Doc("it's", {"ed"}, nullptr)},
      {"double quote", Doc("a\"b", {"ed"}, nullptr)},
      {"comma", Doc("a,b", {"ed"}, nullptr)},
      {"leading blank", Doc(" team", {"ed"}, nullptr)},
      {"trailing blank", Doc("team ", {"ed"}, nullptr)},
      {"empty", Doc("", {"ed"}, nullptr)},
      {"slash", Doc("a/b", {"ed"}, nullptr)},
      {"dot dot", Doc("..", {"ed"}, nullptr)},
      {"global section", Doc("Global", {"ed"}, nullptr)},
      {"homes section", Doc("homes", {"ed"}, nullptr)},
      {"user with bracket", Doc("team", {"ed]"}, nullptr)},
      {"user with line break", Doc("team", nullptr, {"ed\nwrite list = vic"})},
      {"user with comma", Doc("team", {"ed,vic"}, nullptr)},
      {"user with trailing blank", Doc("team", {"ed "}, nullptr)},
      {"user naming a group", Doc("team", {"@staff"}, nullptr)},
      {"user naming a group with +", Doc("team", nullptr, {"+staff"})},
      {"user that is no text", Doc("team", {1}, nullptr)},
      {"list that is no list", Doc("team", "ed", nullptr)},
      {"root outside the pools", Doc("team", {"ed"}, nullptr, "/etc")},
      {"root climbing out", Doc("team", {"ed"}, nullptr, "/volume/p/.srv/.sundrel/../../x/.srv/.sundrel")},
      {"root of pool ..", Doc("team", {"ed"}, nullptr, "/volume/../.srv/.sundrel")},
      {"root of no pool", Doc("team", {"ed"}, nullptr, "/volume//.srv/.sundrel")},
      {"legacy root with a slash", Doc("team", {"ed"}, nullptr, "/srv/.sundrel/")},
      {"no share document", R"({"timestamp": 1})"},
  };
  for (const auto& c : cases) {
    try {
      // A good document goes first, which shows that one bad document refuses the whole file
      // instead of being left out of it.
      RenderSmbConf("/s", {Doc("other", {"ann"}, nullptr), c.doc});
      ADD_FAILURE() << c.what << " was rendered";
    } catch (const vask::errors::Error& e) {
      // Other exception types are not caught here and fail the test, so a JSON type error, as from
      // the user 1, has to arrive as kind invalid as well.
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << c.what;
    }
  }
  // The same legacy root is refused above when it ends in a slash.
  EXPECT_NO_THROW(RenderSmbConf("/s", {Doc("team", {"ed"}, nullptr, "/srv/.sundrel")}));
  // Blanks are refused only at the ends of a name, not inside it.
  EXPECT_NO_THROW(RenderSmbConf("/s", {Doc("Team Room", {"ed smith"}, nullptr)}));
}

TEST(SmbConfTest, TwoSharesOfOneNameAreRefusedWhateverTheCase) {
  // Samba compares section names without regard to case, so [team] and [TEAM] would be one share
  // with mixed access.
  EXPECT_THROW(RenderSmbConf("/s", {Doc("team", {"ed"}, nullptr), Doc("TEAM", {"vic"}, nullptr)}),
               vask::errors::Error);
}

TEST(SmbConfTest, SambasParserReadsTheSameSections) {
  // The process id keeps test processes running side by side out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("smb-conf-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string conf = RenderSmbConf(dir.string(), {Doc("team", {"ed"}, {"vic"}), Doc("Docs Room", nullptr, {"vic"}),
                                                        Doc("empty", nullptr, nullptr)});
  // The global section points into these folders, for example for the pid files and the passdb, so
  // they are made before testparm reads the file.
  for (const auto& d : SmbStateFolders(dir.string())) fs::create_directories(d);
  WriteFileByRename((dir / "smb.conf").string(), conf);
  EXPECT_FALSE(fs::exists(dir / "smb.conf.tmp"));
  // With -s testparm prints the sections without waiting for a key press. A missing testparm shows
  // as exit code 127, from the child whose exec failed.
  const auto r = RunWithInput({"testparm", "-s", (dir / "smb.conf").string()}, "");
  // Removed before the assertion, which would leave the test early and the folder behind.
  fs::remove_all(dir);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> sections;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // The output holds standard error too; only the section headers matter here.
    if (line.starts_with("[")) sections.push_back(line);
  }
  // The sections keep the order of the documents, and the share that is not available is still
  // listed.
  EXPECT_EQ(sections, (std::vector<std::string>{"[global]", "[team]", "[Docs Room]", "[empty]"})) << r.output;
}

// The personal drives' section: each user's own drive, for the users
// switched on; none of them: not available; refused like a document.
TEST(SmbConfTest, ThePersonalDriveSectionServesEachSwitchedOnUsersOwnDrive) {
  const std::string conf =
      RenderSmbConf("/s", {Doc("team", {"ed"}, nullptr)}, SmbPersonalDrive{kRoot, {"ann", "ed", "ann"}});
  // Samba puts the session's user name in place of %U, so one section leads each user to a
  // different folder. The doubled ann is written once, and the section is writable as such, with
  // no write list.
  EXPECT_EQ(Section(conf, kPersonalDriveShare),
            (std::vector<std::string>{"path = " + std::string(kRoot) + "/homes/%U/.data", "guest ok = no",
                                      "read only = no", R"(valid users = "ann", "ed")", "force user = root",
                                      "follow symlinks = no", "wide links = no"}));
  // With nobody switched on the section stays in the file but is not available, the same rule as
  // for a document with empty lists.
  EXPECT_EQ(Section(RenderSmbConf("/s", {}, SmbPersonalDrive{kRoot, {}}), kPersonalDriveShare),
            (std::vector<std::string>{"path = " + std::string(kRoot) + "/homes/%U/.data", "guest ok = no",
                                      "read only = yes", "available = no"}));
  EXPECT_TRUE(Section(RenderSmbConf("/s", {}, SmbPersonalDrive{"", {"ann"}}), kPersonalDriveShare).empty());

  struct Refused {
    SmbPersonalDrive personal;
    std::vector<std::string> documents;
  };
  // The last case has a good drive and a good document, but the document's name differs from the
  // section's own only in case.
  for (const auto& r : {Refused{{"/volume/p/.srv/other", {"ann"}}, {}}, Refused{{kRoot, {"@staff"}}, {}},
                        Refused{{kRoot, {"ann\n[global]"}}, {}}, Refused{{kRoot, {"a,b"}}, {}},
                        Refused{{kRoot, {"ann"}}, {Doc("personal-drive", {"ed"}, nullptr)}}}) {
    EXPECT_THROW(RenderSmbConf("/s", r.documents, r.personal), vask::errors::Error) << r.personal.service;
  }
}

TEST(SmbConfTest, SambasParserReadsThePersonalDriveSection) {
  const fs::path dir = fs::temp_directory_path() / ("smb-conf-personal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string conf =
      RenderSmbConf(dir.string(), {Doc("team", {"ed"}, {"vic"})}, SmbPersonalDrive{kRoot, {"ann"}});
  for (const auto& d : SmbStateFolders(dir.string())) fs::create_directories(d);
  WriteFileByRename((dir / "smb.conf").string(), conf);
  const auto r = RunWithInput({"testparm", "-s", (dir / "smb.conf").string()}, "");
  fs::remove_all(dir);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> sections, paths;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) sections.push_back(line);
    const auto at = line.find("path = ");
    // 7 is the length of "path = ", so what remains is the bare path.
    if (at != std::string::npos) paths.push_back(line.substr(at + 7));
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"[global]", "[team]", "[Personal-Drive]"})) << r.output;
  // testparm leaves %U as it is, since no session gives it a value.
  EXPECT_EQ(paths, (std::vector<std::string>{std::string(kRoot) + "/team/.data", std::string(kRoot) + "/homes/%U/.data"}))
      << r.output;
}

}  // namespace
}  // namespace sundrel::platform::zdcd
