/*
 * Serves framed protobuf requests on a Unix socket and carries them out on a folder tree, keeping
 * its records in one JSON document. Start opens the socket, AcceptLoop gives a connection its
 * thread, ServeConn gives a request another, and HandleOne logs it, applies a fault if one is set
 * and calls Impl::Handle. Handlers report failure by throwing, and HandleOne turns the error into
 * a status; the document is written to disk once a changing handler has returned. One mutex guards
 * connections, faults and the request log, another the tree and the document; where both are held,
 * the daemon's own is taken first.
 */
#include "platform/zdcd/daemon.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <crypt.h>
#include <fcntl.h>
#include <netdb.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/frame.h"
#include "pkg/osext/osext.h"
#include "platform/control/zfs_pools.h"
#include "platform/zdcd/accounts.h"
#include "platform/zdcd/btrfs.h"
#include "platform/zdcd/ecryptfs_bind.h"
#include "platform/zdcd/encrypted_folders.h"
#include "platform/zdcd/zfs_datasets.h"
#include "platform/zdcd/gocryptfs.h"
#include "platform/zdcd/nfs_exports.h"
#include "platform/zdcd/rsyncd_files.h"
#include "platform/zdcd/smb_server.h"
#include "platform/zdcd/tree.h"
#include "vask/errors/error.h"
#include "vask/logger/redact/redact.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;
using nlohmann::json;

namespace {

// 16 << 20 is 16777216 bytes, so 16 MiB; ServeConn hands it to ReadFrame as the size limit of a
// request frame.
constexpr std::uint32_t kMaxRequestFrame = 16u << 20;
// 1 << 20 is 1048576 bytes. ShareUpdate compares the file's size with it before it allocates the
// buffer for the text.
constexpr std::int64_t kMaxShareDocument = 1 << 20;

// The masks write the version nibble 4 and the variant bits 10 into random bits: low bits 0xabcd
// of `a` become 0x4bcd, and a leading 0xf of `b` becomes 0xb. The generator belongs to the thread,
// so concurrent callers need no lock.
std::string RandomUUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

// Checks the shape and not the version: 36 characters, hyphens at 8, 13, 18 and 23, hex digits
// elsewhere. An accepted id thus holds no slash or dot, which matters because share ids become
// file names. Both letter cases pass, so two spellings of one UUID count as different ids.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// The null prefix, zero count and null random bytes let libcrypt choose its default method and
// cost and draw the salt itself. The same secret therefore hashes differently each time, and a
// stored hash can be compared only through CheckSecret.
std::string HashSecret(const std::string& secret) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    throw errors::Internal("crypt salt unavailable");
  }
  // crypt_data takes tens of kilobytes, so it goes on the heap and not on the stack of a request
  // thread.
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(secret.c_str(), salt, data.get());
  // libcrypt may report failure by a string that starts with an asterisk instead of a null
  // pointer; without this test such a string would be stored as a hash.
  if (h == nullptr || h[0] == '*') throw errors::Internal("crypt failed");
  return h;
}

bool CheckSecret(const std::string& secret, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting, as it begins with the method, cost and salt it was made
  // with; the right secret gives the same string again.
  const char* h = crypt_r(secret.c_str(), hash.c_str(), data.get());
  if (h == nullptr || hash.size() != std::strlen(h)) return false;
  // The differences of all bytes are gathered before the verdict, so the time taken does not tell
  // where the first wrong byte is.
  unsigned diff = 0;
  for (std::size_t i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned>(h[i] ^ hash[i]);
  return diff == 0;
}

// A name made up of digits alone is taken as the number itself, without asking the account
// database: "1000" gives 1000, while "1000x" leaves a character over and is looked up as a name.
// An empty name, an unknown one and a failed lookup all give nullopt.
std::optional<unsigned> LookupUser(const std::string& name) {
  if (name.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec == std::errc() && p == name.data() + name.size()) return v;
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) return pw.pw_uid;
  return std::nullopt;
}

std::optional<unsigned> LookupGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec == std::errc() && p == name.data() + name.size()) return v;
  group gr{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) return gr.gr_gid;
  return std::nullopt;
}

// The properties are stored as a string of JSON text inside the state document. Fields that are
// not set are left out of the text, so PropFromJson gives them back as not set.
std::string PropToJson(const pb::Prop& prop) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(prop, &out, o);
  return out;
}

pb::Prop PropFromJson(const json& j) {
  pb::Prop prop;
  // Anything but a string, null included, yields an empty Prop, which the callers read as no
  // property recorded.
  if (j.is_string()) (void)google::protobuf::util::JsonStringToMessage(j.get<std::string>(), &prop);
  return prop;
}

// Unlike PropToJson this gives a JSON value and also prints plain fields at their defaults, so a
// false or a 0 shows in the recorded state.
template <typename M>
json MessageJson(const M& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return json::parse(out);
}

// Kinds without a case of their own end as an internal server error, and forbidden and
// unauthorized share one status. HandleOne uses this for the errors thrown by handlers.
pb::Status StatusOfKind(errors::Kind kind) {
  switch (kind) {
    case errors::Kind::kInvalid: return pb::STATUS_BAD_REQUEST;
    case errors::Kind::kNotFound: return pb::STATUS_NOT_FOUND;
    case errors::Kind::kConflict: return pb::STATUS_CONFLICT;
    case errors::Kind::kForbidden:
    case errors::Kind::kUnauthorized: return pb::STATUS_FORBIDDEN;
    case errors::Kind::kUnsupported: return pb::STATUS_NOT_IMPLEMENTED;
    default: return pb::STATUS_INTERNAL_SERVER_ERROR;
  }
}

// What the request log holds in place of a secret.
constexpr std::string_view kErased = "<erased>";

// Erases every non-empty text field whose name marks it as a secret
// (passwords, keys, tokens), at any depth.
void EraseSecrets(google::protobuf::Message& m) {
  const auto* refl = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields names just the fields that are set, so MutableMessage below creates no empty
  // submessages and the recursion ends where the data ends.
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    using FD = google::protobuf::FieldDescriptor;
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) EraseSecrets(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        EraseSecrets(*refl->MutableMessage(&m, f));
      }
    } else if (f->cpp_type() == FD::CPPTYPE_STRING && vask::logger::redact::IsSensitiveKey(f->name())) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) refl->SetRepeatedString(&m, f, i, std::string(kErased));
      } else if (!refl->GetString(m, f).empty()) {
        refl->SetString(&m, f, std::string(kErased));
      }
    }
  }
}

// True when an export client's host is a plain name to resolve (not a
// wildcard, netgroup, address or network).
bool IsHostName(const std::string& host) {
  if (host.empty() || host.find_first_of("*?/@[") != std::string::npos) return false;
  addrinfo hints{};
  // With this flag getaddrinfo only parses literal addresses and sends no query, so success means
  // the host is an address.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    ::freeaddrinfo(res);
    return false;
  }
  return true;
}

// Asks the system resolver and blocks until it answers. Exports calls it while the request holds
// the state mutex, so other requests wait for a slow name server.
bool Resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

// Keys of the state document that hold per-path records.
constexpr const char* kPathKeyed[] = {"drives", "quotas", "snapshots", "mounts", "workspaces", "ecryptfs_keys"};

// Compares whole path components: "a/b" lies under "a", but "ab" does not. A path counts as under
// itself, and the empty base is the root, which covers everything. Without the slash test,
// deleting "pool/x" would also drop the records of "pool/xy".
bool UnderRel(const std::string& path, const std::string& base) {
  if (base.empty()) return true;
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

}  // namespace

// The request handlers and the state they keep. One mutex serialises them:
// the stand-in is for correctness, not speed.
struct Daemon::Impl {
  // Loads the state document, then fills in defaults and drops dead mounts. A missing file means a
  // fresh start, but one that does not parse stops construction, so that a later Save does not
  // replace it with an empty document.
  Impl(const Options& o, vask::logger::Logger l)
      : options(o), log(std::move(l)), tree(o.root, o.allowed.empty()), accounts(o.account_dir) {
    state = json::object();
    // Without a state folder the document lives in memory, and the empty state_file turns Save
    // into a no-op.
    if (!options.state_dir.empty()) {
      std::filesystem::create_directories(options.state_dir);
      state_file = options.state_dir + "/zdcd-state.json";
      std::ifstream in(state_file);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        try {
          state = json::parse(ss.str());
        } catch (const json::exception& e) {
          throw errors::Internal("zdcd state file " + state_file + " is corrupt: " + e.what());
        }
      }
    }
    DefaultUnits();
    // Encrypted folders are real mounts, as binds are.
    if (options.gocryptfs) options.ecryptfs_binds = true;
    // Has to follow the line above, which may switch the binds on, and the loading of the state,
    // whose mounts it goes through.
    if (options.ecryptfs_binds) ForgetVanishedMounts();
    // Turned into relative paths once, so that Path can compare them with the relative paths it
    // checks.
    for (const auto& a : options.allowed) allowed.push_back(tree.Rel(a));
    // Just built here; Daemon::Start brings it up when the socket is listening.
    if (!options.real_smb_dir.empty()) smb = std::make_unique<SmbServer>(options.real_smb_dir, log);
  }

  // The installed share documents, with `uuid` given `text` (added or
  // replaced) unless `uuid` is empty, and without `dropped`.
  std::vector<std::string> ShareDocuments(const std::string& uuid = "", const std::string& text = "",
                                          const std::string& dropped = "") {
    // Builds the set of documents as it would be after a change, so that the SMB server can be
    // asked to take it before the state is touched. A document being replaced is skipped in the
    // loop and its new text is added at the end.
    std::vector<std::string> out;
    json& shares = Section("samba")["shares"];
    // Indexing an absent key of a JSON object inserts a null, so before the first share `shares`
    // is null and not an object.
    if (shares.is_object()) {
      for (auto& [id, t] : shares.items()) {
        if (id != uuid && id != dropped && t.is_string()) out.push_back(t.get<std::string>());
      }
    }
    if (!uuid.empty()) out.push_back(text);
    return out;
  }

  // The real SMB server's personal drives' section: the users whose drive
  // is switched on, in the service folder of the recorded personal drives
  // (the first pool holding one of theirs, else any holding one; none
  // recorded: no section). One section serves one pool's personal drives.
  SmbPersonalDrive PersonalDrive() {
    SmbPersonalDrive out;
    json& on = Section("samba")["drives_on"];
    if (on.is_object()) {
      for (auto& [name, v] : on.items()) {
        if (v.is_boolean() && v.get<bool>()) out.users.push_back(name);
      }
    }
    std::string any;
    for (auto& [rel, v] : Section("drives").items()) {
      const std::string sp = ServiceRel(rel);
      // The 7 is the length of "/homes/". For "volume/p1/.srv/.sundrel/homes/anna" the service
      // folder is "volume/p1/.srv/.sundrel" and the user "anna". The length test also refuses an
      // empty user, and the slash test below skips folders deeper than a personal drive.
      if (sp.empty() || rel.size() <= sp.size() + 7 || rel.compare(sp.size(), 7, "/homes/") != 0) continue;
      const std::string user = rel.substr(sp.size() + 7);
      if (user.find('/') != std::string::npos) continue;
      if (any.empty()) any = sp;
      if (std::find(out.users.begin(), out.users.end(), user) != out.users.end()) {
        out.service = AbsNormal(sp);
        return out;
      }
    }
    if (!any.empty()) out.service = AbsNormal(any);
    return out;
  }

  // The absolute path of a folder of the tree, as the server reads it.
  std::string AbsNormal(const std::string& rel) {
    // Works on the text alone: dots and doubled slashes go, but symbolic links are not resolved.
    return std::filesystem::path(tree.Abs(rel)).lexically_normal().string();
  }

  // Samba's personal switch of a user: the section follows at once; a name
  // the section cannot take changes nothing.
  void SetDriveOn(const std::string& name, bool on) {
    json& flags = Section("samba")["drives_on"];
    // The earlier value is kept as an optional, so that the undo below can tell a flag that was
    // false from one that was never set.
    const std::optional<json> before = flags.is_object() && flags.contains(name) ? std::optional<json>(flags[name])
                                                                                : std::nullopt;
    // The flag is set before Apply because PersonalDrive reads it from the state; the server would
    // otherwise be given the old list of users.
    SetFlag("drives_on", name, on);
    if (!smb) return;
    try {
      smb->Apply(ShareDocuments(), PersonalDrive());
    } catch (const errors::Error& e) {
      // Refused while rendering: nothing was written.
      if (e.kind() == errors::Kind::kInvalid) {
        json& again = Section("samba")["drives_on"];
        if (before) {
          again[name] = *before;
        } else {
          again.erase(name);
        }
      }
      throw;
    }
  }

  // Real mounts outlive a restart of the daemon but not of its namespace:
  // the recorded ones are read back from the mount table.
  void ForgetVanishedMounts() {
    if (!state.contains("mounts") || !state["mounts"].is_object()) return;
    std::set<std::string> table = osext::MountPoints();
    json& mounts = state["mounts"];
    for (auto it = mounts.begin(); it != mounts.end();) {
      // A record survives if its absolute path is exactly a mount point in the table. The removal
      // happens in memory, and the file follows with the next Save.
      if (table.count(tree.Abs(it.key())) == 0) {
        it = mounts.erase(it);
      } else {
        ++it;
      }
    }
  }

  void DefaultUnits() {
    // Units loaded from the state file are left alone; the defaults come in on a first start and
    // after Reset has emptied the document.
    if (!state.contains("units")) {
      state["units"] = {{"zstorage-import.service", "active"}, {"nfs-server", "inactive"}};
    }
  }

  // Writes a temporary file beside the target and renames it over the old one, so that a crash
  // midway leaves the previous document in place. The inner scope closes the stream before the
  // rename, and the flush comes before the test because write errors may show up only then.
  void Save() {
    if (state_file.empty()) return;
    std::string tmp = state_file + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << state.dump();
      out.flush();
      if (!out) throw errors::Internal("save zdcd state err: " + tmp);
    }
    std::filesystem::rename(tmp, state_file);
  }

  // Returns a live reference into the state and makes the section if it is absent, so even a read
  // can add an empty section in memory. The JSON objects are maps, so a reference stays valid
  // while other sections or keys are added, but not once its own entry is erased.
  json& Section(const char* key) {
    json& s = state[key];
    if (!s.is_object()) s = json::object();
    return s;
  }

  // The pool's service path of a relative path: the prefix ending in
  // ".srv/.sundrel" (or the legacy "srv/.sundrel").
  std::string ServiceRel(const std::string& rel) {
    // Walks the components and stops at the first matching pair:
    // "volume/p1/.srv/.sundrel/homes/anna" gives "volume/p1/.srv/.sundrel". The loop bound keeps
    // the look at the next component within the vector. A path without such a pair is refused by
    // an error, so callers need not test for an empty result.
    std::vector<std::string> parts;
    std::stringstream ss(rel);
    for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if ((parts[i] == ".srv" || parts[i] == "srv") && parts[i + 1] == ".sundrel") {
        std::string out;
        for (std::size_t k = 0; k <= i + 1; ++k) out = JoinRel(out, parts[k]);
        return out;
      }
    }
    throw errors::Invalid(fmt::format("{} lies in no pool service folder", tree.Abs(rel)));
  }

  // Turns a request's absolute path into the relative one used as record key, and refuses it
  // outside the allowed folders; an empty list allows the whole tree. The path need not exist,
  // which suits targets, and may be the root, whose relative path is empty, so callers that cannot
  // work on the root test for that.
  std::string Path(const std::string& abs) {
    std::string rel = tree.Rel(abs);
    if (allowed.empty()) return rel;
    for (const auto& base : allowed) {
      if (UnderRel(rel, base)) return rel;
    }
    throw errors::Invalid(fmt::format("path {} lies outside the folders this daemon serves", abs));
  }

  // The variant for sources: the path has to exist and may not be the root, so a handler that
  // begins with this has a non-empty key.
  std::string ExistingPath(const std::string& abs) {
    std::string rel = Path(abs);
    if (rel.empty()) throw errors::Invalid("the root itself cannot be a drive");
    if (!tree.Exists(rel)) throw errors::NotFound(fmt::format("{} does not exist", abs));
    return rel;
  }

  // Drops the records of a folder and of all below it. If they stayed, a drive made later at the
  // same path would inherit the old quota, properties and password hash.
  void ForgetUnder(const std::string& rel) {
    for (const char* key : kPathKeyed) {
      json& s = Section(key);
      for (auto it = s.begin(); it != s.end();) {
        if (UnderRel(it.key(), rel)) {
          it = s.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void MoveUnder(const std::string& from, const std::string& to) {
    for (const char* key : kPathKeyed) {
      json& s = Section(key);
      // Matching records are collected first and put back after the loop, so the map does not gain
      // entries while it is walked. Moving "a/x" to "a/y" turns the key "a/x/sub" into "a/y" plus
      // "/sub", and "a/x" itself into "a/y".
      json moved = json::object();
      for (auto it = s.begin(); it != s.end();) {
        if (UnderRel(it.key(), from)) {
          moved[to + it.key().substr(from.size())] = it.value();
          it = s.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [k, v] : moved.items()) s[k] = v;
    }
    // The source of a snapshot is a value and not a key, so the loop above misses it. Coverage,
    // the rollback check and the unlocking of snapshots find a drive's snapshots by this field and
    // would lose them after a rename.
    for (auto& [k, v] : Section("snapshots").items()) {
      if (v.contains("source") && UnderRel(v["source"].get<std::string>(), from)) {
        v["source"] = to + v["source"].get<std::string>().substr(from.size());
      }
    }
  }

  // Removes now, or moves into the pool's ".deleted" under `name` (a fresh
  // name when empty) for the cleaner to commit later.
  void Delete(const std::string& rel, bool deferred, const std::string& name) {
    // Has to come first: it reads the lower folders from the drive records, which ForgetUnder
    // erases at the end, and it frees the mounts that would hold up a move or a removal.
    ReleaseDatasets(rel);
    if (deferred) {
      std::string entry = name.empty() ? RandomUUID() : name;
      if (!IsPlainName(entry)) throw errors::Invalid(fmt::format("deferred-deletion name {:?} is not a plain name", entry));
      // A deferred deletion needs a pool's service folder to park the entry in. The entry lies
      // directly in ".deleted" under one plain name, whatever its depth was before, so two
      // deletions with the same name collide and the second is refused. DriveCommitDeletion finds
      // it again by that name.
      std::string sp = ServiceRel(rel);
      if (rel == sp) throw errors::Invalid("a service folder cannot be deleted");
      std::string target = JoinRel(JoinRel(sp, ".deleted"), entry);
      if (tree.Exists(target)) throw errors::Conflict(fmt::format("{} exists already", tree.Abs(target)));
      MoveAway(rel, target);
    } else {
      RemoveTree(rel);
    }
    ForgetUnder(rel);
  }

  // Renames a folder that is going to be deleted. A read-only snapshot is
  // made writable first, as only then can it change folders; it stays
  // read-only when the rename fails.
  void MoveAway(const std::string& from, const std::string& to) {
    bool read_only = options.btrfs && IsSubvolume(tree, from) && SubvolumeReadOnly(tree, from);
    if (read_only) SetSubvolumeReadOnly(tree, from, false);
    try {
      tree.Rename(from, to);
    } catch (...) {
      // The flag is put back on failure alone; a snapshot that has moved stays writable at its new
      // place until it is removed.
      if (read_only) SetSubvolumeReadOnly(tree, from, true);
      throw;
    }
  }

  // Removes a folder tree; in btrfs mode the subvolumes in it (read-only
  // snapshots too) are deleted as subvolumes.
  void RemoveTree(const std::string& rel) {
    if (options.btrfs) {
      RemoveWithSubvolumes(tree, rel);
    } else {
      tree.RemoveAll(rel);
    }
  }

  void ApplyOwner(const std::string& rel, const std::string& user, const std::string& group) {
    // Changing owners needs root, so otherwise the folders keep the daemon's own user.
    if (::geteuid() != 0) return;
    auto uid = LookupUser(user);
    auto gid = LookupGroup(group);
    // An id of -1 tells chown to leave that half as it is: a known user 1000 with an unknown group
    // changes the user alone.
    if (uid || gid) tree.Chown(rel, uid.value_or(static_cast<unsigned>(-1)), gid.value_or(static_cast<unsigned>(-1)));
  }

  pb::Prop DriveProp(const std::string& rel) {
    json& d = Section("drives");
    // Asks with contains before indexing, as indexing an unknown path would add an empty drive
    // record.
    if (d.contains(rel) && d[rel].contains("prop")) return PropFromJson(d[rel]["prop"]);
    return {};
  }

  // Changes the properties and keeps the rest of the record, such as the password hash and the
  // lower folder; a missing record is made.
  void SetDriveProp(const std::string& rel, const pb::Prop& prop) { Section("drives")[rel]["prop"] = PropToJson(prop); }

  // An explicit quota wins over the refquota property. A quota of 0 is a real limit that leaves no
  // room, while a refquota of 0 means no limit.
  std::optional<std::int64_t> Limit(const std::string& rel) {
    json& q = Section("quotas");
    if (q.contains(rel)) return q[rel].get<std::int64_t>();
    pb::Prop p = DriveProp(rel);
    if (p.has_refquota() && p.refquota() > 0) return static_cast<std::int64_t>(p.refquota());
    return std::nullopt;
  }

  pb::QuotaInfo Quota(std::int64_t usage, std::optional<std::int64_t> limit, std::int64_t free) {
    pb::QuotaInfo q;
    q.set_usage(usage);
    q.set_limit(limit.value_or(0));
    std::int64_t avail = free;
    // The room left is the smaller of the free space and the rest of the limit. With usage 70,
    // limit 100 and 50 free it is 30; with usage 120 the rest would be -20 and becomes 0. Without
    // a limit it is the free space, and the limit is reported as 0.
    if (limit) avail = std::min(free, std::max<std::int64_t>(0, *limit - usage));
    q.set_avail(avail);
    return q;
  }

  void Handle(const pb::Request& req, pb::Response& resp);

  // Drives.
  void DriveCreate(const pb::DriveCreate& m) {
    std::string rel = Path(m.path());
    if (rel.empty()) throw errors::Invalid("the root itself cannot be a drive");
    // The real daemon's words, which callers look for.
    if (tree.Exists(rel)) throw errors::Conflict(fmt::format("{} already exists", m.path()));
    if (options.btrfs) {
      CreateSubvolume(tree, rel);
    } else {
      tree.MakeDir(rel, 0755);
    }
    std::string lower;
    // The encrypted mount goes onto the empty folder before the subfolders are made, so that they
    // land in the mounted view; made earlier, they would be hidden beneath the mount.
    if (EncryptedDatasets() && !m.with_encryption_password().empty()) lower = CreateEncryptedDataset(rel, m);
    tree.MakeDir(JoinRel(rel, ".data"), 0755);
    tree.MakeDir(JoinRel(rel, ".trashcan"), 0755);
    // The staging folder of uploads into the drive, as a real drive has it.
    tree.MakeDir(JoinRel(rel, ".uploads"), 0700);
    ApplyOwner(rel, m.user(), m.group());
    ApplyOwner(JoinRel(rel, ".data"), m.user(), m.group());
    ApplyOwner(JoinRel(rel, ".trashcan"), m.user(), m.group());
    ApplyOwner(JoinRel(rel, ".uploads"), m.user(), m.group());
    pb::Prop prop = m.prop();
    json d = {{"user", m.user()}, {"group", m.group()}, {"checksum", m.with_data_checksum()}};
    if (!m.with_encryption_password().empty()) {
      // A password turns encryption on where the request left it unspecified or off; a more
      // specific setting is kept.
      if (prop.encryption() <= pb::PROP_ENCRYPTION_OFF) prop.set_encryption(pb::PROP_ENCRYPTION_ON);
      // The state document receives the hash, not the password. EncryptionUnlock checks against it
      // later.
      d["key_hash"] = HashSecret(m.with_encryption_password());
      d["locked"] = false;
    }
    if (options.zfs_datasets && prop.encryption() == pb::PROP_ENCRYPTION_UNSPECIFIED) {
      prop.set_encryption(pb::PROP_ENCRYPTION_OFF);
    }
    if (!lower.empty()) d["lower"] = lower;
    // Only a locked dataset shows a root owned by 0:0.
    if (options.zfs_datasets && lower.empty() && ::geteuid() == 0) {
      // ApplyOwner leaves an unknown owner as it is, which for root's new folder would be 0:0, so
      // a plain dataset gets a fixed id instead. An encrypted one is left out here, as
      // CreateEncryptedDataset has set the owner of its lower folder.
      tree.Chown(rel, LookupUser(m.user()).value_or(kUnknownDatasetOwner),
                 LookupGroup(m.group()).value_or(kUnknownDatasetOwner));
    }
    // Comes after the subfolders and the ownership changes, which need a writable dataset.
    if (options.zfs_datasets && prop.has_readonly() && prop.readonly()) SetDatasetReadOnly(tree, rel, true);
    d["prop"] = PropToJson(prop);
    // Recorded last, so a step that throws before this leaves no drive record behind.
    Section("drives")[rel] = d;
  }

  // ZFS datasets (zfs_datasets.h).
  bool EncryptedDatasets() const { return options.zfs_datasets && options.gocryptfs; }

  // The lower folder of an encrypted dataset, or empty.
  std::string DatasetLower(const std::string& rel) {
    // The empty answer doubles as the test for "no encrypted dataset" throughout. Snapshots of
    // encrypted datasets have a drive record with a lower folder of their own, so the same
    // question works for them.
    json& d = Section("drives");
    if (!d.contains(rel) || !d[rel].contains("lower")) return "";
    return d[rel]["lower"].get<std::string>();
  }

  // Makes the lower folder of the new encrypted dataset `rel` and mounts it
  // there; the dataset's root takes its owner (an unknown owner a fixed
  // non-root one, as only a locked dataset shows 0:0).
  std::string CreateEncryptedDataset(const std::string& rel, const pb::DriveCreate& m) {
    // The ciphertext lies under a random name in the pool's service folder and not beside the
    // drive, so its place does not depend on the drive's path.
    std::string lower = JoinRel(JoinRel(ServiceRel(rel), kDatasetAreaDir), RandomUUID());
    tree.MakeDirs(lower, 0700);
    try {
      tree.Chown(lower, LookupUser(m.user()).value_or(kUnknownDatasetOwner),
                 LookupGroup(m.group()).value_or(kUnknownDatasetOwner));
      MountDataset(tree, lower, rel, m.with_encryption_password());
      dataset_keys[rel] = m.with_encryption_password();
    } catch (...) {
      // Clears away the folder DriveCreate has just made as well as the ciphertext; if it stayed,
      // a second try would be told that the drive already exists.
      tree.RemoveAll(lower);
      RemoveTree(rel);
      throw;
    }
    return lower;
  }

  // A snapshot of an encrypted dataset: a copy of its ciphertext, mounted
  // read-only at the snapshot's path while the dataset is unlocked.
  std::string SnapshotEncryptedDataset(const std::string& rel, const std::string& lower, const std::string& dest) {
    std::string snapshot_lower = JoinRel(JoinRel(ServiceRel(dest), kDatasetAreaDir), RandomUUID());
    tree.CopyTree(lower, snapshot_lower);
    try {
      tree.MakeDirs(dest, 0755);
      tree.Chown(dest, 0, 0);
      // The password is at hand just while the dataset is unlocked. Otherwise the snapshot stays a
      // bare folder owned by 0:0 and is mounted by the next EncryptionUnlock.
      auto key = dataset_keys.find(rel);
      if (key != dataset_keys.end() && IsMountPoint(tree, rel)) MountSnapshot(snapshot_lower, dest, key->second);
    } catch (...) {
      // The mount goes before the folder, so that the removal works on the empty mount point and
      // not through the mount into the ciphertext.
      DetachMountsBelow(tree, dest);
      if (tree.Exists(dest)) tree.RemoveAll(dest);
      tree.RemoveAll(snapshot_lower);
      throw;
    }
    return snapshot_lower;
  }

  void MountSnapshot(const std::string& lower, const std::string& dest, const std::string& password) {
    MountDataset(tree, lower, dest, password);
    SetDatasetReadOnly(tree, dest, true);
  }

  // The encrypted snapshots of a dataset that are still there.
  std::vector<std::string> EncryptedSnapshots(const std::string& rel) {
    std::vector<std::string> out;
    for (auto& [k, v] : Section("snapshots").items()) {
      if (v.value("source", "") == rel && !DatasetLower(k).empty() && tree.Exists(k)) out.push_back(k);
    }
    return out;
  }

  // The passwords of the encrypted datasets mounted now, kept in memory
  // only (a snapshot taken while its dataset is unlocked is mounted with it).
  std::map<std::string, std::string> dataset_keys;

  // A rename in dataset mode: an encrypted dataset's mount moves along; a
  // plain dataset held read-only by a bind of itself is renamed bare and
  // bound again.
  void RenameDataset(const std::string& from, const std::string& to) {
    // Nothing is mounted on a writable plain dataset or on a locked encrypted one, so the folder
    // alone moves.
    if (!IsMountPoint(tree, from)) {
      tree.Rename(from, to);
      return;
    }
    if (!DatasetLower(from).empty()) {
      MoveDatasetMount(tree, from, to);
      // The password is looked up by path, so it has to follow the rename, or a snapshot of the
      // renamed dataset would not be mounted.
      if (auto key = dataset_keys.find(from); key != dataset_keys.end()) {
        dataset_keys[to] = key->second;
        dataset_keys.erase(from);
      }
      return;
    }
    UnbindPoint(tree, from);
    try {
      tree.Rename(from, to);
    } catch (...) {
      // The failed rename left the folder at its old path, where the read-only bind is made again.
      SetDatasetReadOnly(tree, from, true);
      throw;
    }
    SetDatasetReadOnly(tree, to, true);
  }

  // Before a dataset tree is deleted: its mounts go, and the lower folders
  // of the encrypted datasets in it with them.
  void ReleaseDatasets(const std::string& rel) {
    if (!options.zfs_datasets) return;
    // The lower folders are read from the records first, then the mounts are detached and the
    // ciphertext removed last, so that it is not pulled away under a live mount. Folders without
    // encryption have no "lower" and lose just their mounts.
    std::vector<std::string> lowers;
    for (auto& [k, v] : Section("drives").items()) {
      if (UnderRel(k, rel) && v.contains("lower")) lowers.push_back(v["lower"].get<std::string>());
    }
    DetachMountsBelow(tree, rel);
    for (auto it = dataset_keys.begin(); it != dataset_keys.end();) {
      it = UnderRel(it->first, rel) ? dataset_keys.erase(it) : std::next(it);
    }
    for (const auto& l : lowers) {
      if (tree.Exists(l)) tree.RemoveAll(l);
    }
  }

  // Also serves the move to the trash. The folder moves before the records, so a rename that fails
  // leaves them pointing at the old path, where the folder still is.
  void DriveRename(const std::string& from_abs, const std::string& to_abs) {
    std::string to = Path(to_abs);
    std::string from = ExistingPath(from_abs);
    // UnderRel is true for equal paths too, so this refuses renaming a drive onto itself as well
    // as into one of its own subfolders.
    if (to.empty() || UnderRel(to, from)) throw errors::Invalid(fmt::format("cannot rename {} to {}", from_abs, to_abs));
    if (tree.Exists(to)) throw errors::Conflict(fmt::format("{} exists already", to_abs));
    if (options.zfs_datasets) {
      RenameDataset(from, to);
    } else {
      tree.Rename(from, to);
    }
    MoveUnder(from, to);
  }

  void DriveQuotaSet(const pb::DriveQuotaSet& m) {
    std::string rel = ExistingPath(m.path());
    bool qgroup = options.btrfs && IsSubvolume(tree, rel);
    if (m.limit() == "none") {
      // The kernel's limit is changed before the record, here and below, so a failure leaves the
      // recorded quota as it was.
      if (qgroup) SetQgroupLimit(tree, rel, std::nullopt);
      Section("quotas").erase(rel);
      return;
    }
    std::int64_t v = 0;
    const std::string& t = m.limit();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text has to be one number: "10G" stops at the G and is refused, as is a number too
    // large for 64 bits. The minus needs its own test because from_chars would accept it; "0" is a
    // valid limit.
    if (t.empty() || t[0] == '-' || t[0] == '+' || ec != std::errc() || p != t.data() + t.size()) {
      throw errors::Invalid(fmt::format("quota limit {:?} is neither \"none\" nor a number of bytes", t));
    }
    if (qgroup) SetQgroupLimit(tree, rel, v);
    Section("quotas")[rel] = v;
  }

  // The space a path reports. On a ZFS console every dataset of a pool
  // reports its pool's size and "available", not the free space of the
  // folder the stand-in keeps the pool in.
  SpaceInfo SpaceOf(const std::string& rel) {
    if (!options.zfs_pools_dir.empty()) {
      const auto first = rel.find('/');
      if (first != std::string::npos && rel.compare(0, first, "volume") == 0) {
        const auto second = rel.find('/', first + 1);
        // For "volume/p1/.srv" the slashes are at 6 and 9, so two characters from 7 on give "p1";
        // without a second slash the rest of the path is the pool.
        const std::string pool = rel.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        // The pools are loaded anew for each question, so changes to their files count at once. A
        // pool the model does not know falls through to the space of the folder.
        const control::ZfsPoolModel model(control::LoadZfsPools(options.zfs_pools_dir));
        if (const auto space = model.Space(pool)) {
          return {static_cast<std::int64_t>(space->size), static_cast<std::int64_t>(space->available)};
        }
      }
    }
    return tree.Space(rel);
  }

  pb::QuotaInfo DriveQuotaGet(const pb::DriveQuotaGet& m) {
    std::string rel = ExistingPath(m.path());
    // Writes land at once in a folder, so uncommitted writes count the same;
    // a qgroup counts them at the next commit.
    std::int64_t usage = options.btrfs && IsSubvolume(tree, rel)
                             ? QgroupUsage(tree, rel, m.with_writes_uncommitted())
                             : tree.Size(rel);
    return Quota(usage, Limit(rel), SpaceOf(rel).free);
  }

  pb::QuotaInfo DriveQuotaGroupGet(const pb::DriveQuotaGroupGet& m) {
    std::string sp = Path(m.path());
    if (!tree.IsDir(sp)) throw errors::NotFound(fmt::format("{} does not exist", m.path()));
    SpaceInfo space = SpaceOf(sp);
    std::int64_t usage = 0;
    switch (m.group()) {
      case pb::QUOTA_GROUP_GLOBAL: {
        usage = tree.Size(sp);
        std::optional<std::int64_t> limit = Limit(sp);
        // Without a limit the larger of the two sums keeps the available figure equal to the free
        // space. With total 100, usage 30 and 80 free, the limit becomes 110 and 80 stay
        // available; 100 would have cut that to 70.
        if (!limit) limit = std::max(space.total, usage + space.free);
        return Quota(usage, limit, space.free);
      }
      case pb::QUOTA_GROUP_PERSONAL_DRIVE:
        if (tree.IsDir(JoinRel(sp, "homes"))) usage = tree.Size(JoinRel(sp, "homes"));
        break;
      case pb::QUOTA_GROUP_SHARE_DRIVE:
      case pb::QUOTA_GROUP_INTERNAL:
        // These two groups split the direct children of the service folder: names with a leading
        // dot are internal, the others are share drives. "homes" belongs to neither, as it is the
        // personal group above.
        for (const auto& name : tree.List(sp)) {
          bool internal = name[0] == '.';
          if (name == "homes" || internal != (m.group() == pb::QUOTA_GROUP_INTERNAL)) continue;
          usage += tree.Size(JoinRel(sp, name));
        }
        break;
      default:
        throw errors::Invalid("quota group unspecified");
    }
    return Quota(usage, std::nullopt, space.free);
  }

  pb::Prop DrivePropGet(const pb::DrivePropGet& m) {
    std::string rel = ExistingPath(m.path());
    pb::Prop all = DriveProp(rel);
    if (options.zfs_datasets && all.encryption() == pb::PROP_ENCRYPTION_UNSPECIFIED) {
      all.set_encryption(pb::PROP_ENCRYPTION_OFF);
    }
    std::int64_t used = tree.Size(rel);
    // Both sizes are worked out from the tree on each call and not taken from the record. With a
    // ratio of 1.5, 1000 used bytes are reported as 1500 logical ones, the fraction cut off.
    all.set_used(static_cast<std::uint64_t>(used));
    all.set_logicalused(static_cast<std::uint64_t>(static_cast<double>(used) * options.compression_ratio));
    // Without a mask the whole set is returned. A mask that is present but empty gives an empty
    // Prop, and one unknown name fails the request.
    if (!m.has_field_mask()) return all;
    pb::Prop out;
    for (const auto& name : m.field_mask().paths()) {
      if (name == "sync") out.set_sync(all.sync());
      else if (name == "recordsize") out.set_recordsize(all.recordsize());
      else if (name == "compression") out.set_compression(all.compression());
      else if (name == "dedup") out.set_dedup(all.dedup());
      else if (name == "encryption") out.set_encryption(all.encryption());
      else if (name == "readonly") { if (all.has_readonly()) out.set_readonly(all.readonly()); }
      else if (name == "reservation") { if (all.has_reservation()) out.set_reservation(all.reservation()); }
      else if (name == "refquota") { if (all.has_refquota()) out.set_refquota(all.refquota()); }
      else if (name == "used") out.set_used(all.used());
      else if (name == "logicalused") out.set_logicalused(all.logicalused());
      else throw errors::Invalid(fmt::format("unknown property {:?}", name));
    }
    return out;
  }

  void DrivePropSet(const pb::DrivePropSet& m) {
    std::string rel = ExistingPath(m.path());
    pb::Prop cur = DriveProp(rel);
    const pb::Prop& p = m.prop();
    // Merges into the recorded properties. For these five fields 0 means "leave as it is", while
    // the three below go by presence, so readonly can be switched off and refquota set back to 0.
    if (p.sync() != 0) cur.set_sync(p.sync());
    if (p.recordsize() != 0) cur.set_recordsize(p.recordsize());
    if (p.compression() != 0) cur.set_compression(p.compression());
    if (p.dedup() != 0) cur.set_dedup(p.dedup());
    if (p.encryption() != 0) cur.set_encryption(p.encryption());
    if (p.has_readonly()) cur.set_readonly(p.readonly());
    if (p.has_reservation()) cur.set_reservation(p.reservation());
    if (p.has_refquota()) cur.set_refquota(p.refquota());
    // A locked encrypted dataset takes the flag when it is mounted again.
    bool locked = !DatasetLower(rel).empty() && !IsMountPoint(tree, rel);
    if (options.zfs_datasets && p.has_readonly() && !locked) SetDatasetReadOnly(tree, rel, p.readonly());
    SetDriveProp(rel, cur);
  }

  void DriveWorkspaceInit(const pb::DriveWorkspaceInit& m) {
    std::string sp = Path(m.path());
    tree.MakeDirs(sp, 0755);
    ApplyOwner(sp, m.user(), m.group());
    for (const char* sub : {"homes", ".snapshot", ".deleted", ".trashcan"}) {
      std::string rel = JoinRel(sp, sub);
      tree.MakeDirs(rel, 0755);
      ApplyOwner(rel, m.user(), m.group());
    }
    // Replaces the whole record, so repeating the call opens a closed workspace again.
    Section("workspaces")[sp] = {{"user", m.user()}, {"group", m.group()}, {"open", true}};
  }

  void DriveWorkspaceClose(const pb::DriveWorkspaceClose& m) {
    std::string sp = ExistingPath(m.path());
    json& w = Section("workspaces")[sp];
    if (!w.is_object()) w = json::object();
    w["open"] = false;
  }

  void DriveCommitDeletion(const pb::DriveDeletionCommit& m) {
    // The id becomes one component of a path, so it is checked before it is joined; a slash in it
    // could name a folder outside ".deleted".
    if (!IsPlainName(m.id())) throw errors::Invalid(fmt::format("deletion id {:?} is not a plain name", m.id()));
    if (m.root_path().empty()) throw errors::Invalid("deletion commit without a root path");
    std::string entry = JoinRel(JoinRel(Path(m.root_path()), ".deleted"), m.id());
    if (!tree.Exists(entry)) throw errors::NotFound(fmt::format("{} does not exist", tree.Abs(entry)));
    // No records need dropping here: Delete has forgotten them under the original path when it
    // moved the folder.
    RemoveTree(entry);
  }

  // Snapshots.
  void DriveSnapshotTake(const pb::DriveSnapshotTake& m) {
    std::string rel = ExistingPath(m.path());
    if (!tree.IsDir(rel)) throw errors::Invalid(fmt::format("{} is not a drive folder", m.path()));
    std::string dest;
    if (!m.custom_destination().empty()) {
      dest = Path(m.custom_destination());
    } else {
      if (!IsPlainName(m.name())) throw errors::Invalid(fmt::format("snapshot name {:?} is not a plain name", m.name()));
      std::string sp = ServiceRel(rel);
      // The drive's path inside the service folder is repeated under ".snapshot": "homes/anna"
      // with the name "s1" ends as ".snapshot/homes/anna/s1". The minimum keeps substr in range
      // when the drive is the service folder itself; that case is then refused by the overlap
      // test.
      std::string inside = rel.substr(std::min(rel.size(), sp.size() + 1));
      dest = JoinRel(JoinRel(JoinRel(sp, ".snapshot"), inside), m.name());
    }
    // Refuses nesting in either direction, so a copy cannot run into its own output.
    if (dest.empty() || UnderRel(dest, rel) || UnderRel(rel, dest)) {
      throw errors::Invalid("a snapshot cannot lie inside its drive");
    }
    std::string lower = EncryptedDatasets() ? DatasetLower(rel) : "";
    std::string snapshot_lower;
    if (!lower.empty()) {
      // Tested before the helper is called, because its cleanup removes `dest` after a failure and
      // must not hit a folder that was there before.
      if (tree.Exists(dest)) throw errors::Conflict(fmt::format("{} exists already", tree.Abs(dest)));
      snapshot_lower = SnapshotEncryptedDataset(rel, lower, dest);
    } else if (options.btrfs && IsSubvolume(tree, rel)) {
      SnapshotSubvolume(tree, rel, dest, m.with_write_permission());
    } else {
      // The encrypted case has been dealt with above; a folder copy of an unlocked dataset would
      // write its files out in plain text.
      tree.CopyTree(rel, dest);
    }
    pb::Prop prop = DriveProp(rel);
    prop.set_readonly(!m.with_write_permission());
    // Starts from the drive's own record, so a snapshot of an encrypted drive carries its password
    // hash along.
    json d = Section("drives").contains(rel) ? Section("drives")[rel] : json::object();
    d["prop"] = PropToJson(prop);
    // Replaces the lower folder copied from the drive's record. If that stayed, deleting the
    // snapshot would remove the ciphertext of the live drive through ReleaseDatasets.
    if (!snapshot_lower.empty()) d["lower"] = snapshot_lower;
    Section("drives")[dest] = d;
    // The order of takes, for the rollback rule of the ZFS behaviour.
    std::int64_t seq = 0;
    // One counter runs over the snapshots of all drives: with 1, 2 and 5 present the next is 6.
    // Records without a number count as 0, so as older than numbered ones.
    for (auto& [k, v] : Section("snapshots").items()) seq = std::max(seq, v.value("seq", std::int64_t{0}));
    Section("snapshots")[dest] = {{"source", rel}, {"name", m.name()}, {"seq", seq + 1}};
  }

  // A rollback can only go to the newest snapshot of a dataset: refuses
  // while `live` has a snapshot taken after `snap` that is still there.
  void RefuseRollbackPastNewer(const std::string& snap, const std::string& live) {
    json& snaps = Section("snapshots");
    // A folder that was not recorded as a snapshot has no place in the order and is let through.
    if (!snaps.contains(snap)) return;
    std::int64_t seq = snaps[snap].value("seq", std::int64_t{0});
    for (auto& [k, v] : snaps.items()) {
      // The sequence is shared by all drives, so the source has to match too. Records whose folder
      // is gone do not block.
      if (k != snap && v.value("source", "") == live && v.value("seq", std::int64_t{0}) > seq && tree.Exists(k)) {
        throw errors::Conflict(fmt::format("{} has snapshots newer than {}", tree.Abs(live), tree.Abs(snap)));
      }
    }
  }

  // The copy of a snapshot that a restore puts in place: a writable snapshot
  // of it when both are subvolumes, else a folder copy. With the mid-copy
  // failure switch on, a copy stops after its first entry and fails.
  void StageRestore(const std::string& snap, const std::string& live, const std::string& staged) {
    // The live path has to be a subvolume or absent; otherwise the restore would turn a plain
    // folder into a subvolume.
    bool subvolumes = options.btrfs && IsSubvolume(tree, snap) && (!tree.Exists(live) || IsSubvolume(tree, live));
    try {
      if (subvolumes) {
        // Taken writable even from a read-only snapshot, as the copy still has to be renamed; the
        // caller sets the wanted flag afterwards.
        SnapshotSubvolume(tree, snap, staged, true);
      } else if (restore_fails_mid_copy) {
        tree.MakeDir(staged, 0755);
        auto entries = tree.List(snap);
        if (!entries.empty()) tree.CopyTree(JoinRel(snap, entries.front()), JoinRel(staged, entries.front()));
        throw errors::Internal(fmt::format("restore of {} failed after part of its copy", tree.Abs(snap)));
      } else {
        tree.CopyTree(snap, staged);
      }
    } catch (...) {
      // Removes a partial copy, so a failed restore leaves just the untouched live drive.
      if (tree.Exists(staged)) RemoveTree(staged);
      throw;
    }
  }

  void DriveSnapshotRestore(const pb::DriveSnapshotRestore& m) {
    // The live path need not exist, so a drive that has been deleted can be restored from its
    // snapshot.
    std::string live = Path(m.restore_path());
    std::string snap = ExistingPath(m.snapshot_path());
    if (live.empty() || UnderRel(live, snap) || UnderRel(snap, live)) {
      throw errors::Invalid("snapshot and restore path overlap");
    }
    if (options.zfs_rollback) RefuseRollbackPastNewer(snap, live);
    // Copy first, swap last: the live drive is only moved once the copy is whole.
    std::string staged = live + ".restore-" + RandomUUID();
    StageRestore(snap, live, staged);
    if (tree.Exists(live)) {
      std::string sp = ServiceRel(live);
      // A deferred deletion parks the replaced drive in ".deleted"; otherwise it gets a temporary
      // name beside the live path and is removed once the copy is in place.
      std::string old = m.with_deferred_deletion() ? JoinRel(JoinRel(sp, ".deleted"), RandomUUID())
                                                   : live + ".replaced-" + RandomUUID();
      // A plain dataset held read-only by a bind of itself cannot be moved
      // while bound (EBUSY); the replaced dataset goes without its flag.
      const bool bound = options.zfs_datasets && DatasetLower(live).empty() && IsMountPoint(tree, live);
      try {
        if (bound) UnbindPoint(tree, live);
        MoveAway(live, old);
      } catch (...) {
        // The live drive could not be moved away, so its read-only bind is restored and the staged
        // copy dropped, which brings back the state before the request.
        if (bound && tree.Exists(live)) SetDatasetReadOnly(tree, live, true);
        RemoveTree(staged);
        throw;
      }
      tree.Rename(staged, live);
      if (!m.with_deferred_deletion()) RemoveTree(old);
    } else {
      tree.Rename(staged, live);
    }
    // The properties come from the snapshot's record and not from the replaced drive's; readonly
    // is taken from the request.
    pb::Prop prop = DriveProp(snap);
    prop.set_readonly(m.with_readonly_permission());
    SetDriveProp(live, prop);
    // The restored dataset's mount carries the flag it was restored with.
    if (options.zfs_datasets && prop.readonly() && DatasetLower(live).empty()) SetDatasetReadOnly(tree, live, true);
  }

  pb::DriveSnapshotCoverageGetResponse Coverage(const pb::DriveSnapshotCoverageGet& m) {
    std::vector<std::string> rels;
    // All paths are resolved before any is measured, so one that is refused fails the whole
    // request.
    for (const auto& p : m.paths()) rels.push_back(Path(p));
    pb::DriveSnapshotCoverageGetResponse out;
    for (const auto& rel : rels) {
      // The entry is added before the test, so the answers stay in the order of the asked paths,
      // and a path that is no folder reports zeros.
      auto* c = out.add_snapshot_coverages();
      if (rel.empty() || !tree.IsDir(rel)) continue;
      auto live = tree.Files(rel);
      // A file counts as kept by snapshots when a snapshot holds the same
      // path with the same size and time.
      std::map<std::string, std::set<std::pair<std::int64_t, std::int64_t>>> held;
      for (auto& [dest, v] : Section("snapshots").items()) {
        if (v.value("source", "") != rel || !tree.IsDir(dest)) continue;
        // A set of size and time pairs holds a version once, however many snapshots keep it, so
        // its bytes are counted once.
        for (auto& [name, st] : tree.Files(dest)) held[name].insert({st.size, st.mtime_ns});
      }
      // Unprotected bytes are live files held by no snapshot in that version; protected ones exist
      // in snapshots alone. If a live file is 10 bytes and snapshots hold that version plus an
      // older one of 8, unprotected is 0 and protected 8. A new live file of 5 adds 5 to
      // unprotected.
      std::int64_t unprotected = 0, prot = 0;
      for (auto& [name, st] : live) {
        auto it = held.find(name);
        if (it == held.end() || !it->second.count({st.size, st.mtime_ns})) unprotected += st.size;
      }
      for (auto& [name, versions] : held) {
        auto it = live.find(name);
        for (auto& [size, mtime] : versions) {
          if (it != live.end() && it->second.size == size && it->second.mtime_ns == mtime) continue;
          prot += size;
        }
      }
      c->set_protected_space_bytes(prot);
      c->set_unprotected_space_bytes(unprotected);
    }
    return out;
  }

  // Encryption. The kernel here has no eCryptfs and a test process must not
  // change the host's mounts, so mounts (eCryptfs and bind mounts) are
  // recorded pairs; with ecryptfs_binds (in a mount namespace of its own)
  // also real bind mounts.
  void EcryptfsMount(const pb::DriveEcryptfsMount& m) {
    std::string point = Path(m.mount_point());
    std::string lower = ExistingPath(m.encrypted_dir());
    if (options.gocryptfs) {
      MountEncryptedFolder(tree, options, Section("mounts"), lower, point, m.password(),
                           static_cast<int>(m.mount_type()), false);
      return;
    }
    if (point.empty()) throw errors::Invalid("the root cannot be a mount point");
    json& mounts = Section("mounts");
    if (mounts.contains(point)) throw errors::Conflict(fmt::format("{} is mounted already", m.mount_point()));
    json& keys = Section("ecryptfs_keys");
    // A lower folder removed and made anew at the same path holds nothing of
    // the old passphrase, so it takes a new one.
    json& folders = Section("ecryptfs_key_folders");
    std::string identity = FolderIdentity(tree, lower);
    if (folders.contains(lower) && folders[lower].get<std::string>() != identity) keys.erase(lower);
    // The first mount of a lower folder fixes its passphrase as a hash, and later mounts have to
    // match it.
    if (keys.contains(lower)) {
      if (!CheckSecret(m.password(), keys[lower].get<std::string>())) {
        throw errors::Error(errors::Kind::kForbidden, "wrong passphrase");
      }
    } else {
      keys[lower] = HashSecret(m.password());
    }
    tree.MakeDirs(point, 0700);
    if (options.ecryptfs_binds) BindLowerOnPoint(tree, lower, point);
    folders[lower] = identity;
    // The record follows the real bind, so a mount that fails is not listed.
    mounts[point] = {{"source", lower}, {"kind", "ecryptfs"}, {"type", static_cast<int>(m.mount_type())}};
  }

  void Unmount(const std::string& abs) {
    std::string point = Path(abs);
    json& mounts = Section("mounts");
    if (!mounts.contains(point)) throw errors::NotFound(fmt::format("{} is not mounted", abs));
    // Undone before the record is erased, so a mount that cannot be released stays listed and can
    // be tried again.
    if (options.ecryptfs_binds) UnbindPoint(tree, point);
    mounts.erase(point);
  }

  // With real binds the answer is read back from the mount table: every
  // recorded mount, eCryptfs or bind, that is really there. Otherwise the
  // recorded eCryptfs mounts.
  pb::DriveEcryptfsMountFindResponse MountFind(const pb::DriveEcryptfsMountFind& m) {
    pb::DriveEcryptfsMountFindResponse out;
    std::set<std::string> table;
    if (options.ecryptfs_binds) table = osext::MountPoints();
    for (auto& [point, v] : Section("mounts").items()) {
      // With real binds a record counts if the mount table has its point, whatever its kind;
      // without them the kind alone decides, and bind records are left out.
      if (options.ecryptfs_binds ? !table.count(tree.Abs(point)) : v.value("kind", "") != "ecryptfs") continue;
      std::string source = tree.Abs(v["source"].get<std::string>());
      std::string target = tree.Abs(point);
      // An empty filter matches every mount; otherwise the absolute paths have to be equal as
      // text.
      if (!m.source().empty() && m.source() != source) continue;
      if (!m.target().empty() && m.target() != target) continue;
      auto* e = out.add_mounts();
      e->set_source(source);
      e->set_target(target);
    }
    return out;
  }

  void EncryptionLock(const pb::DriveEncryptionLock& m) {
    std::string rel = ExistingPath(m.path());
    // Three forms of encryption are tried in turn: an encrypted dataset, an encrypted drive
    // folder, and last the recorded form, where locking changes the state alone.
    if (EncryptedDatasets() && !DatasetLower(rel).empty()) {
      for (const auto& snap : EncryptedSnapshots(rel)) {
        if (IsMountPoint(tree, snap)) UnmountDataset(tree, snap);
      }
      if (IsMountPoint(tree, rel)) UnmountDataset(tree, rel);
      // Without the password in memory a snapshot taken while the dataset is locked stays
      // unmounted until the next unlock.
      dataset_keys.erase(rel);
      Section("drives")[rel]["locked"] = true;
      return;
    }
    if (options.gocryptfs && IsEncryptedDriveFolder(tree, rel)) {
      LockDriveFolder(tree, options, Section("mounts"), rel);
      return;
    }
    bool done = false;
    json& drives = Section("drives");
    if (drives.contains(rel) && drives[rel].contains("key_hash")) {
      drives[rel]["locked"] = true;
      done = true;
    }
    json& mounts = Section("mounts");
    for (auto it = mounts.begin(); it != mounts.end();) {
      // A mount belongs to the drive if either its point or its source lies in it. Dropping one
      // such mount is enough for success, so a drive without a password of its own, but with
      // encrypted mounts, can be locked too.
      if (UnderRel(it.key(), rel) || UnderRel(it.value()["source"].get<std::string>(), rel)) {
        it = mounts.erase(it);
        done = true;
      } else {
        ++it;
      }
    }
    if (!done) throw errors::Invalid(fmt::format("{} is not an encrypted drive", m.path()));
  }

  void EncryptionUnlock(const pb::DriveEncryptionUnlock& m) {
    std::string rel = ExistingPath(m.path());
    if (EncryptedDatasets() && !DatasetLower(rel).empty()) {
      json& d = Section("drives")[rel];
      // Checked against the hash before anything is mounted, so a wrong password is answered as
      // forbidden and not as a mount failure.
      if (!CheckSecret(m.password(), d["key_hash"].get<std::string>())) {
        throw errors::Error(errors::Kind::kForbidden, "wrong encryption password");
      }
      // Unlocking an unlocked dataset skips this step but still goes on to the snapshots, so those
      // not mounted yet are caught up.
      if (!IsMountPoint(tree, rel)) {
        // Mounted writable, and read-only by the mount's flag, which a
        // property change lifts again.
        MountDataset(tree, d["lower"].get<std::string>(), rel, m.password());
        pb::Prop prop = DriveProp(rel);
        if (prop.has_readonly() && prop.readonly()) SetDatasetReadOnly(tree, rel, true);
      }
      dataset_keys[rel] = m.password();
      // Snapshots share the password of their dataset. Those taken while it was locked are mounted
      // here for the first time.
      for (const auto& snap : EncryptedSnapshots(rel)) {
        if (!IsMountPoint(tree, snap)) MountSnapshot(DatasetLower(snap), snap, m.password());
      }
      d["locked"] = false;
      return;
    }
    if (options.gocryptfs && IsEncryptedDriveFolder(tree, rel)) {
      UnlockDriveFolder(tree, options, Section("mounts"), rel, m.password(), static_cast<int>(m.mount_type()));
      return;
    }
    json& drives = Section("drives");
    if (!drives.contains(rel) || !drives[rel].contains("key_hash")) {
      throw errors::Invalid(fmt::format("{} is not an encrypted drive", m.path()));
    }
    if (!CheckSecret(m.password(), drives[rel]["key_hash"].get<std::string>())) {
      throw errors::Error(errors::Kind::kForbidden, "wrong encryption password");
    }
    // In the recorded form nothing is mounted; the flag alone changes.
    drives[rel]["locked"] = false;
  }

  void BindMount(const pb::DriveBindMount& m) {
    std::string point = Path(m.mount_point());
    std::string source = ExistingPath(m.source_dir());
    if (point.empty()) throw errors::Invalid("the root cannot be a mount point");
    json& mounts = Section("mounts");
    if (mounts.contains(point)) throw errors::Conflict(fmt::format("{} is mounted already", m.mount_point()));
    tree.MakeDirs(point, 0755);
    if (options.ecryptfs_binds) BindLowerOnPoint(tree, source, point);
    // The kind keeps this record out of MountFind when mounts are merely recorded.
    mounts[point] = {{"source", source}, {"kind", "bind"}};
  }

  // SMB share documents.
  void ShareUpdate(const pb::SambaShareUpdate& m) {
    if (options.samba_config_dir.empty()) NotBuiltMsg("share files (no SMB configuration folder set)");
    if (!IsUUID(m.uuid())) throw errors::Invalid(fmt::format("share id {:?} is not a UUID", m.uuid()));
    if (m.payload_path().empty() || m.payload_path()[0] != '/') throw errors::Invalid("share document path is not absolute");
    // With O_NOFOLLOW a symbolic link as the last component makes open fail, and the request is
    // answered as invalid.
    int fd = ::open(m.payload_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) throw errors::NotFound(fmt::format("share document {} does not exist", m.payload_path()));
      throw errors::Invalid(fmt::format("share document {}: {}", m.payload_path(), std::strerror(errno)));
    }
    Fd doc(fd);
    struct stat st {};
    // Asks about the open descriptor and not the path, so the checks hold for the very file that
    // is read below. The size is limited before the buffer is allocated.
    if (::fstat(doc.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxShareDocument) {
      throw errors::Invalid("share document is not a regular file of at most 1 MiB");
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so it goes on until the recorded size is reached.
    // A 0 before that means the file has shrunk, which counts as a failure.
    while (got < text.size()) {
      ssize_t r = ::read(doc.Get(), text.data() + got, text.size() - got);
      if (r <= 0) throw errors::Internal("read share document failed");
      got += static_cast<std::size_t>(r);
    }
    // With exceptions switched off a syntax error gives a discarded value, which becomes a plain
    // bad request; an empty file ends the same way.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("share_drive")) {
      throw errors::Invalid("share document is not a share configuration");
    }
    // The real server's file first: a document it refuses changes nothing.
    if (smb) smb->Apply(ShareDocuments(m.uuid(), text), PersonalDrive());
    WriteShareFile(m.uuid(), text);
    Section("samba")["shares"][m.uuid()] = text;
  }

  void WriteShareFile(const std::string& uuid, const std::string& text) {
    std::filesystem::create_directories(options.samba_config_dir);
    std::string target = options.samba_config_dir + "/" + uuid + ".json";
    // Written beside the target and renamed over it, so a reader of the ".json" name meets either
    // the old document or the whole new one.
    std::string tmp = target + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
      out << text;
      out.flush();
      if (!out) throw errors::Internal("write share file failed");
    }
    std::filesystem::rename(tmp, target);
  }

  // Writes every share file again from the documents last installed.
  void ShareRegen() {
    if (options.samba_config_dir.empty()) NotBuiltMsg("share files (no SMB configuration folder set)");
    json& shares = Section("samba")["shares"];
    if (!shares.is_object()) return;
    for (auto& [uuid, text] : shares.items()) {
      // The key becomes a file name, so entries whose id is not a UUID are passed over.
      if (text.is_string() && IsUUID(uuid)) WriteShareFile(uuid, text.get<std::string>());
    }
    if (smb) smb->Apply(ShareDocuments(), PersonalDrive());
  }

  // Accounts. With account files the files are the truth for existence;
  // the state keeps the SMB side of each account.
  bool HasAccount(const std::string& name) {
    if (!options.account_dir.empty()) return accounts.Find(name).has_value();
    return Section("accounts").contains(name);
  }

  void UserAdd(const pb::UserAdd& m) {
    const std::string& name = m.username();
    if (!IsAccountName(name)) throw errors::Invalid(fmt::format("user name {:?} is not valid", name));
    if (HasAccount(name)) throw errors::Conflict(fmt::format("user {} exists already", name));
    // An empty password is kept as an empty hash and not hashed, which marks an account without a
    // password.
    std::string hash = m.password().empty() ? "" : HashSecret(m.password());
    json a = {{"samba_access", m.with_samba_access()},
              {"personal_drive_access", m.with_personal_drive_access()},
              {"root_path", m.root_path()}};
    if (!options.account_dir.empty()) {
      auto made = accounts.Add(name, hash);
      // The recorded uid also marks the account as one made by this daemon; ForgetAccounts goes by
      // its presence.
      a["uid"] = made.uid;
      a["gid"] = made.gid;
    } else if (!hash.empty()) {
      a["password_hash"] = hash;
    }
    if (smb && m.with_samba_access() && !m.password().empty()) {
      try {
        smb->SetPassword(name, m.password());
      } catch (...) {
        // Takes back the account just made, so that a failed request can be repeated without a
        // conflict.
        if (!options.account_dir.empty()) accounts.Remove(name);
        throw;
      }
    }
    Section("accounts")[name] = a;
  }

  // Only accounts of the console: the system's own stay as they are.
  void CheckConsoleAccount(const std::string& name) {
    if (!HasAccount(name)) throw errors::NotFound(fmt::format("user {} does not exist", name));
    if (options.account_dir.empty()) return;
    auto acc = accounts.Find(name);
    // Linux systems commonly give ids below 1000 to system accounts. The lookup has a result here,
    // as HasAccount has just found the name in the same files.
    if (acc->uid < 1000) throw errors::Error(errors::Kind::kForbidden, fmt::format("user {} is a system account", name));
  }

  void UserDel(const std::string& name) {
    CheckConsoleAccount(name);
    // The SMB entry goes first, while the account it belongs to still exists.
    if (smb) smb->RemoveAccount(name);
    if (!options.account_dir.empty()) accounts.Remove(name);
    Section("accounts").erase(name);
  }

  // Sets the password on the account side alone: in the account files if there are any, else as a
  // hash in the state. An empty password removes it. The SMB password is left to the callers.
  void SetPassword(const std::string& name, const std::string& password) {
    std::string hash = password.empty() ? "" : HashSecret(password);
    if (!options.account_dir.empty()) {
      accounts.SetPasswordHash(name, hash);
      return;
    }
    json& a = Section("accounts")[name];
    if (hash.empty()) {
      a.erase("password_hash");
    } else {
      a["password_hash"] = hash;
    }
  }

  void UserPasswd(const pb::UserPasswd& m) {
    CheckConsoleAccount(m.username());
    SetPassword(m.username(), m.password());
    const json& recorded = Section("accounts");
    const bool samba = recorded.contains(m.username()) && recorded[m.username()].is_object() &&
                       recorded[m.username()].value("samba_access", false);
    // The SMB side follows for accounts recorded with Samba access. An empty password removes the
    // SMB account, and a later non-empty one sets it again.
    if (smb && samba) {
      if (m.password().empty()) {
        smb->RemoveAccount(m.username());
      } else {
        smb->SetPassword(m.username(), m.password());
      }
    }
  }

  // Renames the account and its recorded SMB side; the record is returned
  // for the caller to change.
  json& RenameAccount(const std::string& from, const std::string& to) {
    CheckConsoleAccount(from);
    if (!IsAccountName(to)) throw errors::Invalid(fmt::format("user name {:?} is not valid", to));
    // Renaming to the same name is allowed, as an account may be converted without a new name.
    if (from != to && HasAccount(to)) throw errors::Conflict(fmt::format("user {} exists already", to));
    if (!options.account_dir.empty()) accounts.Rename(from, to);
    json& all = Section("accounts");
    // Copied before the erase, so the record survives even when both names are equal. It carries
    // the recorded uid along, so ForgetAccounts finds the account under its new name.
    json record = all.contains(from) ? all[from] : json::object();
    all.erase(from);
    all[to] = record;
    return all[to];
  }

  void TransToLocal(const pb::TransQXUserToLocalUser& m) {
    json& a = RenameAccount(m.old_username(), m.new_username());
    a["samba_access"] = true;
    a["personal_drive_access"] = m.with_personal_drive_access();
    a["root_path"] = m.root_path();
    SetPassword(m.new_username(), m.password());
    if (smb) {
      // The SMB entry is not renamed but removed under the old name and made anew from the
      // password in the request; with an empty password none is made.
      smb->RemoveAccount(m.old_username());
      if (!m.password().empty()) smb->SetPassword(m.new_username(), m.password());
    }
    RecordSessionKills(m.additional_usernames_for_smb_session_kill());
  }

  void Rollback(const pb::RollbackQXUser& m) {
    json& a = RenameAccount(m.local_username(), m.system_username());
    a["samba_access"] = false;
    a["root_path"] = m.root_path();
    SetPassword(m.system_username(), "");
    if (smb) {
      // The converse of TransToLocal: Samba access and password are taken away, and both names are
      // cleared from the SMB side.
      smb->RemoveAccount(m.local_username());
      smb->RemoveAccount(m.system_username());
    }
    RecordSessionKills(m.additional_usernames_for_smb_session_kill());
  }

  // Removes from the account files the accounts this daemon made.
  void ForgetAccounts() {
    if (options.account_dir.empty()) return;
    for (auto& [name, a] : Section("accounts").items()) {
      // Records without a uid were not made in the account files, so nothing is removed for them.
      if (!a.is_object() || !a.contains("uid")) continue;
      try {
        accounts.Remove(name);
      } catch (const errors::Error& e) {
        // An account that is gone already is what is wanted here; other errors stop the caller.
        if (e.kind() != errors::Kind::kNotFound) throw;
      }
    }
  }

  // NFS. The exports are kept as sent, with the exports text they make; the
  // result names every client host that does not resolve, as exportfs does.
  pb::NFSExportfsResult Exports() {
    if (!options.exports_file.empty()) return RealExports();
    std::string text;
    std::set<std::string> failed;
    // Before the first export the list is null, and looping over a JSON null runs zero times, so
    // the text is empty and the result a success.
    for (const auto& c : Section("nfs")["exports"]) {
      pb::NFSExportConfig cfg;
      (void)google::protobuf::util::JsonStringToMessage(c.dump(), &cfg);
      text += cfg.root_path();
      for (const auto& client : cfg.clients()) {
        // Builds one line per export, for example "/data hosta(ro) hostb(rw)". CheckExport keeps
        // blanks and brackets out of host names, so the line splits where intended.
        text += " " + client.hostname() + "(" + (client.readonly() ? "ro" : "rw") + ")";
        if (IsHostName(client.hostname()) && !Resolves(client.hostname())) failed.insert(client.hostname());
      }
      text += "\n";
    }
    Section("nfs")["exports_text"] = text;
    pb::NFSExportfsResult out;
    std::string output;
    // The names come from a set, so a host used in several exports is reported once. One
    // unresolved host makes the exit code 1, though the exports stay recorded.
    for (const auto& host : failed) output += "exportfs: Failed to resolve " + host + "\n";
    out.set_exit_code(failed.empty() ? 0 : 1);
    out.set_output(output);
    return out;
  }

  static void CheckExport(const pb::NFSExportConfig& c) {
    for (const auto& client : c.clients()) {
      for (char ch : client.hostname()) {
        // Blanks and line breaks would split the exports text and the output.
        if (static_cast<unsigned char>(ch) <= ' ' || ch == '(' || ch == ')') {
          throw errors::Invalid(fmt::format("client host {:?} is not a host", client.hostname()));
        }
      }
      if (client.hostname().empty()) throw errors::Invalid("client host missing");
    }
  }

  // The real exports mode (nfs_exports.h): the stored exports become the
  // exports file, and exportfs answers.
  pb::NFSExportfsResult RealExports() {
    // Checked before anything is recorded or written, as this mode works on an actual exports file
    // and runs exportfs.
    if (!SandboxExportsBound()) throw errors::Invalid("the real exports mode runs only inside a sandbox");
    std::vector<pb::NFSExportConfig> configs;
    for (const auto& c : Section("nfs")["exports"]) {
      pb::NFSExportConfig cfg;
      (void)google::protobuf::util::JsonStringToMessage(c.dump(), &cfg);
      configs.push_back(std::move(cfg));
    }
    const std::string text = ExportsText(configs);
    Section("nfs")["exports_text"] = text;
    return ApplyExports(options.exports_file, text);
  }

  pb::NFSExportfsResult NFSReplaceAll(const pb::ReplaceAllNFSExportConfigsRequest& m) {
    if (!options.exports_file.empty()) {
      // The same test as in RealExports, but made early, so a refusal leaves the stored list as it
      // was. The text rendered on the next line is thrown away for the same reason: an error from
      // it comes before the change.
      if (!SandboxExportsBound()) throw errors::Invalid("the real exports mode runs only inside a sandbox");
      (void)ExportsText({m.configs().begin(), m.configs().end()});
    }
    // The new list is completed before it is stored, so one invalid client host leaves the old
    // exports in force.
    json list = json::array();
    for (const auto& c : m.configs()) {
      CheckExport(c);
      list.push_back(MessageJson(c));
    }
    Section("nfs")["exports"] = list;
    return Exports();
  }

  pb::NFSExportfsResult NFSDelete(const pb::NFSExportConfig& m) {
    json& list = Section("nfs")["exports"];
    if (!list.is_array()) list = json::array();
    json kept = json::array();
    for (const auto& c : list) {
      pb::NFSExportConfig cfg;
      (void)google::protobuf::util::JsonStringToMessage(c.dump(), &cfg);
      // An export is identified by its type and id together. If none matches, the list stays as it
      // is, and the exports are still applied and reported.
      if (cfg.type() == m.type() && cfg.id() == m.id()) continue;
      kept.push_back(c);
    }
    list = kept;
    return Exports();
  }

  // Rsync accounts: their passwords only hashed.
  void RsyncUser(const std::string& name, const std::string& password, bool add) {
    if (!IsAccountName(name)) throw errors::Invalid(fmt::format("rsync user name {:?} is not valid", name));
    json& users = Section("rsync")["users"];
    if (!users.is_object()) users = json::object();
    if (add && users.contains(name)) throw errors::Conflict(fmt::format("rsync user {} exists already", name));
    if (!add && !users.contains(name)) throw errors::NotFound(fmt::format("rsync user {} does not exist", name));
    users[name] = {{"password_hash", HashSecret(password)}};
  }

  void ShareDelete(const pb::SambaShareDelete& m) {
    if (options.samba_config_dir.empty()) NotBuiltMsg("share files (no SMB configuration folder set)");
    if (!IsUUID(m.uuid())) throw errors::Invalid(fmt::format("share id {:?} is not a UUID", m.uuid()));
    std::error_code ec;
    std::filesystem::remove(options.samba_config_dir + "/" + m.uuid() + ".json", ec);
    // A file that is absent already does not set the error code, so the deletion goes on to the
    // server and the record.
    if (ec) throw errors::Internal("remove share file failed: " + ec.message());
    // The share is left out of the set handed to the server while it is still in the state; the
    // record goes after the server has taken the change.
    if (smb) smb->Apply(ShareDocuments("", "", m.uuid()), PersonalDrive());
    Section("samba")["shares"].erase(m.uuid());
  }

  // HandleOne answers this kind as "not implemented". As the function does not return, handlers
  // can use it as a guard at their start.
  [[noreturn]] void NotBuiltMsg(const std::string& what) {
    throw errors::Error(errors::Kind::kUnsupported, "the stand-in does not write " + what);
  }

  void SetFlag(const char* section, const std::string& name, bool on) {
    if (name.empty()) throw errors::Invalid("user name missing");
    // Switching off stores false and does not erase the entry, so "switched off" and "never set"
    // stay apart in the state.
    Section("samba")[section][name] = on;
  }

  // Sessions are not ended here; the names are added to a growing list in the state, repeats
  // included.
  void RecordSessionKills(const google::protobuf::RepeatedPtrField<std::string>& names) {
    json& kills = state["samba"]["session_kills"];
    if (!kills.is_array()) kills = json::array();
    for (const auto& n : names) kills.push_back(n);
  }

  // A copy, in which the constructor may switch ecryptfs_binds on. Code that depends on the mounts
  // has to read this one and not the daemon's own options_.
  Options options;
  // Makes StageRestore fail partway through a folder copy; restores by subvolume snapshot do not
  // look at it.
  bool restore_fails_mid_copy = false;
  vask::logger::Logger log;
  Tree tree;
  AccountFiles accounts;
  json state;
  std::string state_file;
  // Taken by the callers of Handle for the whole request and by the daemon's setters. The handlers
  // themselves must not lock it, as it is not recursive.
  std::mutex mu;
  std::vector<std::string> allowed;  // relative to the root
  // The answer to the AD test, unless ad_test_follows_join derives one from the recorded
  // membership.
  pb::SambaADTestResult ad_test;
  bool ad_test_follows_join = false;
  pb::Status ad_enable_status = pb::STATUS_OK;
  pb::SambaADEnableResult ad_enable_result;
  std::unique_ptr<SmbServer> smb;  // the real SMB mode, else null
};

namespace {

// The Samba AD test of a server with winbind installed whose membership is
// the recorded one.
pb::SambaADTestResult JoinTestResult(const json& ad) {
  // All details follow from the one recorded flag; winbind counts as installed either way. Domain
  // and workgroup are filled in just for a joined server, though the record may still hold them
  // after leaving.
  const bool joined = ad.value("enabled", false);
  const pb::SambaADConfigStatus s = joined ? pb::SAMBA_AD_CONFIG_STATUS_ENABLED : pb::SAMBA_AD_CONFIG_STATUS_DISABLED;
  pb::SambaADTestResult r;
  r.set_winbind_installed(pb::SAMBA_AD_CONFIG_STATUS_ENABLED);
  r.set_winbind_active(s);
  r.set_hosts_config(s);
  r.set_krb5_config(s);
  r.set_samba_config(s);
  r.set_test_join(joined);
  r.set_winbind_ping(joined);
  if (joined) {
    r.set_domain(ad.value("domain", ""));
    r.set_workgroup(ad.value("workgroup", ""));
  }
  return r;
}

}  // namespace

// Picks the handler by operation. A handler that throws leaves this function at once, so neither
// the rsync files nor the state file are written for that request.
void Daemon::Impl::Handle(const pb::Request& req, pb::Response& resp) {
  resp.set_status(pb::STATUS_NO_CONTENT);
  // Assumes a change unless a case clears it, so a new read-only operation has to set it to false
  // to avoid a needless Save.
  bool changed = true;
  switch (req.op()) {
    case pb::OP_DRIVE_CREATE: DriveCreate(req.drive_create()); break;
    case pb::OP_DRIVE_DELETE: {
      std::string rel = ExistingPath(req.drive_delete().path());
      Delete(rel, req.drive_delete().with_deferred_deletion(), "");
      break;
    }
    case pb::OP_DRIVE_RENAME:
      DriveRename(req.drive_rename().source_path(), req.drive_rename().target_path());
      break;
    case pb::OP_DRIVE_QUOTA_SET: DriveQuotaSet(req.drive_quota_set()); break;
    case pb::OP_DRIVE_QUOTA_GET:
      *resp.mutable_quota_info() = DriveQuotaGet(req.drive_quota_get());
      changed = false;
      break;
    case pb::OP_DRIVE_QUOTA_GROUP_GET:
      *resp.mutable_quota_info() = DriveQuotaGroupGet(req.drive_quota_group_get());
      changed = false;
      break;
    case pb::OP_DRIVE_PROP_GET:
      *resp.mutable_drive_prop_response()->mutable_prop() = DrivePropGet(req.drive_prop_get());
      changed = false;
      break;
    case pb::OP_DRIVE_PROP_SET: DrivePropSet(req.drive_prop_set()); break;
    case pb::OP_DRIVE_WORKSPACE_INIT: DriveWorkspaceInit(req.drive_workspace_init()); break;
    case pb::OP_DRIVE_WORKSPACE_CLOSE: DriveWorkspaceClose(req.drive_workspace_close()); break;
    case pb::OP_DRIVE_MOVE_TO_TRASH:
      DriveRename(req.drive_move_to_trash().source_path(), req.drive_move_to_trash().target_path());
      break;
    // Emptying deletes the named trash folder itself by the same path as a drive, records
    // included.
    case pb::OP_DRIVE_EMPTY_TRASH: {
      std::string rel = ExistingPath(req.drive_empty_trash().path());
      Delete(rel, req.drive_empty_trash().with_deferred_deletion(), "");
      break;
    }
    case pb::OP_DRIVE_DELETION_COMMIT: DriveCommitDeletion(req.drive_deletion_commit()); break;
    case pb::OP_DRIVE_SNAPSHOT_TAKE: DriveSnapshotTake(req.drive_snapshot_take()); break;
    case pb::OP_DRIVE_SNAPSHOT_DELETE: {
      const auto& m = req.drive_snapshot_delete();
      std::string rel = ExistingPath(m.path());
      Delete(rel, m.with_deferred_deletion(), m.custom_deferred_deletion_name());
      break;
    }
    case pb::OP_DRIVE_SNAPSHOT_RESTORE: DriveSnapshotRestore(req.drive_snapshot_restore()); break;
    case pb::OP_DRIVE_SNAPSHOT_COVERAGE_GET:
      *resp.mutable_drive_snapshot_coverage_get_response() = Coverage(req.drive_snapshot_coverage_get());
      changed = false;
      break;
    case pb::OP_DRIVE_ECRYPTFS_MOUNT: EcryptfsMount(req.drive_ecryptfs_mount()); break;
    case pb::OP_DRIVE_ECRYPTFS_UNMOUNT: Unmount(req.drive_ecryptfs_unmount().mount_point()); break;
    case pb::OP_DRIVE_ECRYPTFS_MOUNT_FIND:
      *resp.mutable_drive_ecryptfs_mount_find_response() = MountFind(req.drive_ecryptfs_mount_find());
      changed = false;
      break;
    case pb::OP_DRIVE_ENCRYPTION_LOCK: EncryptionLock(req.drive_encryption_lock()); break;
    case pb::OP_DRIVE_ENCRYPTION_UNLOCK: EncryptionUnlock(req.drive_encryption_unlock()); break;
    case pb::OP_DRIVE_BIND_MOUNT: BindMount(req.drive_bind_mount()); break;

    case pb::OP_SAMBA_ADMIN_ADD: SetFlag("admins", req.samba_admin_add().username(), true); break;
    case pb::OP_SAMBA_ADMIN_DEL: SetFlag("admins", req.samba_admin_del().username(), false); break;
    case pb::OP_SAMBA_DRIVE_ON:
      SetDriveOn(req.samba_drive_on().username(), true);
      RecordSessionKills(req.samba_drive_on().additional_usernames_for_smb_session_kill());
      break;
    case pb::OP_SAMBA_DRIVE_OFF:
      SetDriveOn(req.samba_drive_off().username(), false);
      RecordSessionKills(req.samba_drive_off().additional_usernames_for_smb_session_kill());
      break;
    case pb::OP_SAMBA_USER_ON: SetFlag("users_on", req.samba_user_on().username(), true); break;
    case pb::OP_SAMBA_USER_OFF: SetFlag("users_on", req.samba_user_off().username(), false); break;
    case pb::OP_USER_ADD: UserAdd(req.user_add()); break;
    case pb::OP_USER_DEL: UserDel(req.user_del().username()); break;
    case pb::OP_USER_PASSWD: UserPasswd(req.user_passwd()); break;
    case pb::OP_TRANS_QXUSER_TO_LOCAL_USER: TransToLocal(req.trans_qxuser_to_local_user()); break;
    case pb::OP_ROLLBACK_QXUSER: Rollback(req.rollback_qxuser()); break;
    case pb::OP_SAMBA_SHADOW_SHARE_LIST: {
      auto* list = resp.mutable_samba_shadow_share_list();
      for (auto& [name, v] : Section("samba")["shadow_shares"].items()) {
        (void)name;
        (void)google::protobuf::util::JsonStringToMessage(v.dump(), list->add_shares());
      }
      resp.set_status(pb::STATUS_OK);
      changed = false;
      break;
    }
    case pb::OP_SAMBA_SHADOW_SHARE_UPDATE: {
      const auto& s = req.samba_shadow_share();
      if (s.name().empty()) throw errors::Invalid("shadow share name missing");
      Section("samba")["shadow_shares"][s.name()] = MessageJson(s);
      break;
    }
    case pb::OP_SAMBA_SHADOW_SHARE_DELETE: {
      json& shares = Section("samba")["shadow_shares"];
      if (shares.is_object()) shares.erase(req.samba_shadow_share_delete().name());
      break;
    }
    // Rewrites the share files and then falls into the counter below; the shadow variant does the
    // counting alone. The operation picks the counter.
    case pb::OP_SAMBA_SHAREREGEN: ShareRegen(); [[fallthrough]];
    case pb::OP_SAMBA_SHADOW_SHARE_REGEN: {
      json& n = Section("samba")[req.op() == pb::OP_SAMBA_SHAREREGEN ? "share_regens" : "shadow_share_regens"];
      // The counter is null before the first regeneration, which therefore records 1.
      n = n.is_number() ? n.get<int>() + 1 : 1;
      break;
    }
    case pb::OP_SAMBA_USER_PERMISSION_SYNC: {
      json list = json::array();
      for (const auto& p : req.samba_user_permission_list().samba_user_permissions()) list.push_back(MessageJson(p));
      Section("samba")["permissions"] = list;
      break;
    }
    case pb::OP_SAMBA_USER_SHARE_UPDATE: {
      const auto& s = req.samba_user_share();
      if (s.username().empty()) throw errors::Invalid("user name missing");
      Section("samba")["user_shares"][s.username()] = MessageJson(s);
      break;
    }
    case pb::OP_SAMBA_USER_SHARE_DELETE: {
      json& shares = Section("samba")["user_shares"];
      if (shares.is_object()) shares.erase(req.samba_user_share_delete().username());
      break;
    }
    case pb::OP_SAMBA_SHAREUPDATE: ShareUpdate(req.samba_share_update()); break;
    case pb::OP_SAMBA_SHAREDELETE: ShareDelete(req.samba_share_delete()); break;
    case pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE: Section("samba")["recycle_personal_drive"] = true; break;
    case pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE: Section("samba")["recycle_personal_drive"] = false; break;

    case pb::OP_SAMBA_AD_TEST: {
      // Works on a copy, so the domain and workgroup filled in from the record do not stick to the
      // preset answer.
      pb::SambaADTestResult r = ad_test;
      json& ad = Section("ad");
      if (ad_test_follows_join) {
        r = JoinTestResult(ad);
      } else {
        if (r.domain().empty()) r.set_domain(ad.value("domain", ""));
        if (r.workgroup().empty()) r.set_workgroup(ad.value("workgroup", ""));
      }
      *resp.mutable_samba_ad_test_result() = r;
      resp.set_status(pb::STATUS_OK);
      changed = false;
      break;
    }
    case pb::OP_SAMBA_AD_ENABLE: {
      const auto& m = req.samba_ad_enable();
      *resp.mutable_samba_ad_enable_result() = ad_enable_result;
      resp.set_status(ad_enable_status);
      // The preset answer decides: the membership is recorded when it is a success, while a
      // refused join leaves the earlier record and skips Save.
      if (ad_enable_status == pb::STATUS_OK || ad_enable_status == pb::STATUS_NO_CONTENT) {
        Section("ad") = {{"enabled", true}, {"domain", m.domain()}, {"workgroup", m.workgroup()},
                         {"self_ip", m.self_ip()}, {"username", m.username()}};
      } else {
        changed = false;
      }
      break;
    }
    // Just the flag goes; domain and workgroup stay in the record.
    case pb::OP_SAMBA_AD_DISABLE: Section("ad")["enabled"] = false; break;
    case pb::OP_SAMBA_AD_UPDATE_USERNAME_MAP: {
      json list = json::array();
      for (const auto& e : req.samba_ad_username_map().entries()) list.push_back(MessageJson(e));
      Section("ad")["username_map"] = list;
      break;
    }

    // Activating a unit changes its recorded state and starts no process; the service state query
    // below reads the same section.
    case pb::OP_NFS_ACTIVATE: Section("units")["nfs-server"] = "active"; break;
    case pb::OP_NFS_DEACTIVATE: Section("units")["nfs-server"] = "inactive"; break;
    case pb::OP_SMB_ACTIVATE: Section("units")["smbd"] = "active"; break;
    case pb::OP_SMB_DEACTIVATE: Section("units")["smbd"] = "inactive"; break;
    case pb::OP_TIME_MACHINE_ACTIVATE: Section("units")["time-machine"] = "active"; break;
    case pb::OP_TIME_MACHINE_DEACTIVATE: Section("units")["time-machine"] = "inactive"; break;
    case pb::OP_NFS_EXPORT_CONFIG_REPLACE_ALL:
      *resp.mutable_nfs_exportfs_result() = NFSReplaceAll(req.replace_all_nfs_export_configs());
      break;
    case pb::OP_NFS_EXPORT_CONFIG_DELETE:
      *resp.mutable_nfs_exportfs_result() = NFSDelete(req.nfs_export_config());
      break;
    case pb::OP_LINUX_SERVICESTATE: {
      const std::string& unit = req.service_state_request().service();
      if (unit.empty()) throw errors::Invalid("service unit missing");
      // A unit that was never recorded reads as "inactive" and not as an error.
      resp.mutable_service_state_response()->set_state(Section("units").value(unit, "inactive"));
      resp.set_status(pb::STATUS_OK);
      changed = false;
      break;
    }
    case pb::OP_RSYNC_USER_ADD: RsyncUser(req.rsync_user_add().username(), req.rsync_user_add().password(), true); break;
    case pb::OP_RSYNC_USER_DEL: {
      json& users = Section("rsync")["users"];
      if (!users.is_object() || !users.contains(req.rsync_user_del().username())) {
        throw errors::NotFound(fmt::format("rsync user {} does not exist", req.rsync_user_del().username()));
      }
      users.erase(req.rsync_user_del().username());
      break;
    }
    case pb::OP_RSYNC_USER_PASSWD:
      RsyncUser(req.rsync_user_passwd().username(), req.rsync_user_passwd().password(), false);
      break;
    case pb::OP_RSYNC_CONFIG_REPLACE_ALL:
      if (req.rsync_config_replace_all().content().empty()) {
        Section("rsync").erase("config");
      } else {
        Section("rsync")["config"] = req.rsync_config_replace_all().content();
      }
      break;
    default:
      throw errors::Invalid(fmt::format("unknown operation {}", static_cast<int>(req.op())));
  }
  // The rsync daemon's own files, beside the recorded state.
  if (!options.state_dir.empty()) ApplyRsyncdRequest(options.state_dir + "/rsyncd", req);
  // An answer that carries a result cannot stay "no content", so it becomes OK; a status a case
  // has set otherwise is kept.
  if (resp.result_case() != pb::Response::RESULT_NOT_SET && resp.status() == pb::STATUS_NO_CONTENT) {
    resp.set_status(pb::STATUS_OK);
  }
  if (changed) Save();
}

// Connections.

struct Daemon::Conn {
  explicit Conn(int fd_in) : fd(fd_in) {}
  ~Conn() { ::close(fd); }
  const int fd;
  // Keeps the frames of concurrent answers apart; `mu` below guards just the count of running
  // requests.
  std::mutex write_mu;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
};

Daemon::Daemon(Options options, vask::logger::Logger log)
    : options_(std::move(options)), log_(std::move(log)), impl_(std::make_unique<Impl>(options_, log_)) {}

// Stop returns at once if the daemon is not listening, so stopping by hand beforehand does no
// harm.
Daemon::~Daemon() { Stop(); }

// A second call while listening does nothing. The descriptors are stored before the accept thread
// starts, because that thread reads them without the lock.
void Daemon::Start() {
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero has to fit as well, so on Linux, with 108 bytes in sun_path, the longest
  // path has 107. The zeroed address supplies that final byte.
  if (options_.socket_path.empty() || options_.socket_path.size() >= sizeof(addr.sun_path)) {
    throw errors::Invalid("zdcd socket path is empty or too long");
  }
  std::memcpy(addr.sun_path, options_.socket_path.data(), options_.socket_path.size());
  struct stat st {};
  // bind fails on an existing name, so a socket left by an earlier run is removed first. lstat
  // does not follow links, so a link to a socket counts as something else and is refused.
  if (::lstat(options_.socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw errors::Conflict(options_.socket_path + " exists and is no socket");
    ::unlink(options_.socket_path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw errors::Internal(fmt::format("zdcd socket: {}", std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    throw errors::Internal(fmt::format("zdcd listen on {}: {}", options_.socket_path, std::strerror(err)));
  }
  ::chmod(options_.socket_path.c_str(), 0600);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = fd;
  stopping_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  log_.Infof("zdcd listening on {}", options_.socket_path);
  if (impl_->smb) {
    // Taken while mu_ is held. Whoever needs both mutexes has to keep this order, as Stop does, or
    // two threads could block each other.
    std::lock_guard smb_lock(impl_->mu);
    impl_->smb->Start(impl_->ShareDocuments(), impl_->PersonalDrive());
  }
}

bool Daemon::Running() const {
  std::lock_guard lock(mu_);
  return listen_fd_ >= 0;
}

// Shuts down in stages: wake the accept loop, unblock the readers, join the threads, and close the
// listening and wake descriptors last, when no thread uses them any more.
void Daemon::Stop() {
  std::vector<std::thread> threads;
  std::thread accept;
  {
    std::lock_guard lock(mu_);
    if (listen_fd_ < 0) return;
    stopping_ = true;
    // An eventfd takes writes of exactly 8 bytes, hence the 64-bit counter.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    // Makes the blocked reads of the connection threads return; closing is left to the owners of
    // each Conn.
    for (auto& [raw, conn] : conns_) ::shutdown(conn->fd, SHUT_RDWR);
    // Moved out so that the join happens without mu_, which AcceptLoop may be waiting for.
    accept = std::move(accept_thread_);
  }
  // Ends the waits of delayed faults early, so they do not hold up the joins.
  cv_.notify_all();
  if (accept.joinable()) accept.join();
  {
    // Collected only after the accept thread has ended, as until then it could add another one.
    std::lock_guard lock(mu_);
    threads = std::move(conn_threads_);
    conn_threads_.clear();
  }
  // Joined without the lock, since ServeConn takes mu_ at its end to leave the table.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = -1;
  wake_fd_ = -1;
  ::unlink(options_.socket_path.c_str());
  if (impl_->smb) {
    std::lock_guard smb_lock(impl_->mu);
    impl_->smb->Stop();
  }
}

void Daemon::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake descriptor is looked at first, so a stop wins over a connection that arrives at the
    // same time.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between poll and accept; one failed accept does not end the loop.
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>(fd);
    std::lock_guard lock(mu_);
    if (stopping_) break;  // conn closes as it goes out of scope
    conns_[conn.get()] = conn;
    // Threads of closed connections stay in this list until Stop joins them.
    conn_threads_.emplace_back([this, conn] { ServeConn(conn); });
  }
}

void Daemon::ServeConn(std::shared_ptr<Conn> conn) {
  std::string frame;
  for (;;) {
    // Anything but a whole frame ends the connection, be it the client closing it or Stop shutting
    // it down.
    client::ReadResult r = client::ReadFrame(conn->fd, frame, kMaxRequestFrame);
    if (r != client::ReadResult::kFrame) break;
    pb::Request req;
    if (!req.ParseFromString(frame)) {
      log_.Warnf("zdcd undecodable request, closing connection");
      break;
    }
    {
      std::lock_guard lock(conn->mu);
      // Counted before the thread starts, so the wait at the end cannot miss a request that is
      // about to run.
      ++conn->in_flight;
    }
    // Each request on its own thread, so a delayed one does not hold up the rest.
    std::thread([this, conn, req = std::move(req)]() mutable {
      HandleOne(conn, std::move(req));
      std::lock_guard lock(conn->mu);
      if (--conn->in_flight == 0) conn->cv.notify_all();
    }).detach();
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  {
    std::unique_lock lock(conn->mu);
    // The request threads are detached but use the daemon, so this thread outlives them: when Stop
    // has joined it, no request of this connection is still at work.
    conn->cv.wait(lock, [&] { return conn->in_flight == 0; });
  }
  std::lock_guard lock(mu_);
  conns_.erase(conn.get());
}

void Daemon::HandleOne(const std::shared_ptr<Conn>& conn, pb::Request req) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // Logged before any fault is applied, so dropped and delayed requests show up too. The erasing
    // works on the logged copy; the handler gets the passwords as sent.
    requests_.push_back(req);
    EraseSecrets(requests_.back());
    auto it = faults_.find(req.op());
    if (it != faults_.end()) {
      fault = it->second;
      // A positive count runs down with each use and removes the fault at zero: 2 hits two
      // requests. A count of 0 or less stays until it is replaced or cleared. The copy made above
      // outlives the erase.
      if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
  }
  pb::Response resp;
  resp.set_id(req.id());
  // The parts of a fault combine in order: first the delay, then the drop, then the status. A
  // fault with a delay alone is followed by normal handling.
  if (fault) {
    if (fault->delay.count() > 0) {
      std::unique_lock lock(mu_);
      // The wait releases mu_, so other requests go on meanwhile, and Stop cuts it short.
      cv_.wait_for(lock, fault->delay, [&] { return stopping_; });
    }
    if (fault->drop) {
      ::shutdown(conn->fd, SHUT_RDWR);
      return;
    }
  }
  if (fault && fault->status) {
    // The handler is skipped, so an injected status leaves the tree and the state unchanged.
    resp.set_status(*fault->status);
    resp.set_message("injected status");
  } else {
    try {
      std::lock_guard lock(impl_->mu);
      impl_->Handle(req, resp);
    } catch (const errors::Error& e) {
      // A handler may have filled in part of a result before it threw. Clearing also removes the
      // id, which the client needs to match the answer, so it is set again.
      resp.Clear();
      resp.set_id(req.id());
      resp.set_status(StatusOfKind(e.kind()));
      resp.set_message(e.what());
    } catch (const std::exception& e) {
      resp.Clear();
      resp.set_id(req.id());
      resp.set_status(pb::STATUS_INTERNAL_SERVER_ERROR);
      resp.set_message(e.what());
    }
  }
  if (resp.status() != pb::STATUS_OK && resp.status() != pb::STATUS_NO_CONTENT) {
    log_.Warnf("zdcd {} answered {}: {}", pb::Op_Name(req.op()), pb::Status_Name(resp.status()), resp.message());
  }
  std::string bytes;
  resp.SerializeToString(&bytes);
  // Requests of one connection finish in any order on threads of their own; the lock keeps their
  // frames from mixing on the socket.
  std::lock_guard lock(conn->write_mu);
  client::WriteFrame(conn->fd, bytes);
}

void Daemon::SetFault(pb::Op op, Fault fault) {
  std::lock_guard lock(mu_);
  // One fault per operation: setting another replaces the earlier one, with its remaining count.
  faults_[op] = fault;
}

void Daemon::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void Daemon::SetRestoreFailsMidCopy(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->restore_fails_mid_copy = on;
}

void Daemon::LayOutHybridDrive(const std::string& path, const std::string& password,
                               const std::map<std::string, std::string>& files) {
  std::lock_guard lock(impl_->mu);
  // The namespace is spelled out because the member of the same name hides the free function. The
  // mounts section is passed by reference, so the helper can change the records that are saved
  // next.
  zdcd::LayOutHybridDrive(impl_->tree, impl_->options, impl_->Section("mounts"), impl_->Path(path), password, files);
  impl_->Save();
}

void Daemon::DamageEncryptedFile(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  zdcd::DamageEncryptedFile(impl_->tree, impl_->Section("mounts"), impl_->ExistingPath(path));
}

std::vector<pb::Request> Daemon::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Daemon::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

json Daemon::State() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so later requests do not change what the caller holds.
  return impl_->state;
}

void Daemon::SetServiceState(const std::string& unit, const std::string& state) {
  std::lock_guard lock(impl_->mu);
  impl_->Section("units")[unit] = state;
  impl_->Save();
}

void Daemon::SetADTestResult(const pb::SambaADTestResult& result) {
  std::lock_guard lock(impl_->mu);
  impl_->ad_test = result;
}

void Daemon::SetADTestFollowsJoin(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ad_test_follows_join = on;
}

void Daemon::SetADEnableAnswer(pb::Status status, const pb::SambaADEnableResult& result) {
  std::lock_guard lock(impl_->mu);
  impl_->ad_enable_status = status;
  impl_->ad_enable_result = result;
}

// Returns to the state of a first start. The two mutexes are taken one after the other and not
// nested. The state is emptied last, as the accounts and mounts to undo are read from it.
void Daemon::Reset() {
  {
    std::lock_guard lock(mu_);
    faults_.clear();
    requests_.clear();
  }
  std::lock_guard lock(impl_->mu);
  impl_->restore_fails_mid_copy = false;
  // No share and no passdb entry, while the accounts still exist.
  if (impl_->smb) impl_->smb->Reset();
  impl_->ForgetAccounts();
  if (impl_->options.ecryptfs_binds && impl_->state.contains("mounts")) {
    // The real mounts go with the recorded ones, inner ones first.
    std::vector<std::string> points;
    for (auto& [point, v] : impl_->state["mounts"].items()) points.push_back(point);
    // A mount inside another has the longer path, so sorting by falling length releases "a/b"
    // before "a", which would be busy otherwise.
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& point : points) {
      try {
        UnbindPoint(impl_->tree, point, /*detach_when_busy=*/true);
      } catch (const std::exception&) {
        // gone already
      }
    }
  }
  // Encrypted folders moved away with their drive (a restore, a deferred
  // deletion) are found in the mount table.
  if (impl_->options.gocryptfs) DetachGocryptfsMountsBelow(impl_->tree.root());
  // The read-only binds of datasets.
  if (impl_->options.zfs_datasets) DetachMountsBelow(impl_->tree, "");
  impl_->state = json::object();
  impl_->dataset_keys.clear();
  // The emptied document has no units, so the defaults are put back before it is saved.
  impl_->DefaultUnits();
  impl_->ad_test = {};
  impl_->ad_test_follows_join = false;
  impl_->ad_enable_status = pb::STATUS_OK;
  impl_->ad_enable_result = {};
  impl_->Save();
}

}  // namespace sundrel::platform::zdcd
