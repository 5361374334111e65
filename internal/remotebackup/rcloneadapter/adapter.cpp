/*
 * Wraps an rclone client so that remotes can be stored without their secrets and still be used. A
 * call on "name:path" reads the stored remote, puts in the secret from its account or from its
 * sealed form, lets the helper for its type build an inline remote, and hands that to the client
 * in place of the fs text. If no inline form can be built, most calls go out with the plain fs
 * text instead. In OAuth2 mode an expired token is refreshed under a lock, written to the account,
 * and the call is run once more. The two factories at the end choose the mode and fill in the
 * helpers that go with it.
 */
#include "internal/remotebackup/rcloneadapter/adapter.h"

#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/combined_error.h"
#include "internal/oauth2/errors.h"
#include "internal/oauth2/token.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/sync_worker.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup::rcloneadapter {

namespace errs = vask::errors;
using rclone::RawConfig;

namespace {

// Account id of a remote that belongs to no account. Its secret is then in the config itself,
// sealed by the cryptor.
const std::string kNilID = "00000000-0000-0000-0000-000000000000";

// A missing key and a value that is not a string both read as empty, so callers have one case to
// handle and no JSON type error.
std::string TypeOf(const RawConfig& cfg, const char* key = "type") {
  const auto it = cfg.find(key);
  return it != cfg.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}


// One kind of remote: where its secret is kept and how its inline form is
// built. The stored remote's other parameters (endpoints, location
// constraints, drive ids) stay in the inline form.
class Helper {
 public:
  virtual ~Helper() = default;
  // The config key that CreateConfig blanks and FetchSecret fills in again.
  virtual std::string SecretKey() const = 0;
  // `cfg` holds the secret already.
  virtual RawConfig InlineConfig(const std::string& name, const RawConfig& cfg, const std::string& path,
                                 bool client_credentials) const = 0;
  // The token text to store: the stored one while still valid.
  virtual std::string RefreshToken(const Ctx&, const std::string& /*name*/, const RawConfig& /*cfg*/) const {
    // Default for kinds without a token. WithRefresh leaves before any refresh when the adapter is
    // not in OAuth2 mode.
    throw ErrNotSupported();
  }
};

// The three providers share the token key and the refresh steps. They differ in how the config is
// parsed and which app credentials go with it.
class OAuth2Helper final : public Helper {
 public:
  enum class Kind { kGoogleDrive, kOneDrive, kDropbox };
  OAuth2Helper(Kind kind, std::shared_ptr<oauth2::ConfigManager> cfg) : kind_(kind), cfg_(std::move(cfg)) {}

  std::string SecretKey() const override { return "token"; }

  RawConfig InlineConfig(const std::string& name, const RawConfig& cfg, const std::string& path,
                         bool client_credentials) const override {
    // The app credentials are read only when asked for. That read throws while remote access is
    // off, so calls that don't need them still work then.
    switch (kind_) {
      case Kind::kGoogleDrive: {
        auto c = rclone::ParseGoogleDriveConfig(name, cfg);
        if (client_credentials) {
          const auto app = cfg_->GetOAuth2AppConfig(std::string(oauth2::kGoogleDrive));
          c.parameters["client_id"] = app.client_id;
          c.parameters["client_secret"] = app.client_secret;
        }
        // With "task:Backups" the path is "Backups" and the inline remote starts in that folder.
        // An empty path adds no key and leaves it at the top.
        if (!path.empty()) c.parameters["_root"] = path;
        return c.OverwriteRemoteParameters();
      }
      case Kind::kOneDrive: {
        auto c = rclone::ParseOneDriveConfig(name, cfg);
        if (client_credentials) {
          // OneDrive gets the client id alone, unlike the other two kinds, which also get a
          // secret.
          c.parameters["client_id"] = cfg_->GetOAuth2AppConfig(std::string(oauth2::kOneDrive)).client_id;
        }
        if (!path.empty()) c.parameters["_root"] = path;
        return c.OverwriteRemoteParameters();
      }
      case Kind::kDropbox: {
        auto c = rclone::ParseDropboxConfig(name, cfg);
        if (client_credentials) {
          const auto app = cfg_->GetOAuth2AppConfig(std::string(oauth2::kDropbox));
          c.parameters["client_id"] = app.client_id;
          c.parameters["client_secret"] = app.client_secret;
        }
        if (!path.empty()) c.parameters["_root"] = path;
        return c.OverwriteRemoteParameters();
      }
    }
    // Every named kind has returned above, so this is reached only by a value outside the enum.
    throw ErrNotSupported();
  }

  std::string RefreshToken(const Ctx& ctx, const std::string& name, const RawConfig& cfg) const override {
    std::string token_text;
    // Each step has its own try, so the prefix of the error tells which one failed: parsing the
    // config, reading the token, building the client or the request.
    try {
      switch (kind_) {
        case Kind::kGoogleDrive: token_text = rclone::ParseGoogleDriveConfig(name, cfg).token; break;
        case Kind::kOneDrive: token_text = rclone::ParseOneDriveConfig(name, cfg).token; break;
        case Kind::kDropbox: token_text = rclone::ParseDropboxConfig(name, cfg).token; break;
      }
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "parse cfg");
    }
    oauth2::Token token;
    try {
      token = oauth2::Token::FromJSON(token_text);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "unmarshal");
    }
    // A valid token comes back unchanged and without a request. This also serves a caller that
    // waited while another one refreshed the same remote: it reads the new token and stops here.
    if (token.Valid()) return token_text;
    // Built only once a refresh is really due, so problems with the app config don't matter while
    // the token is valid.
    oauth2::ClientConfig client;
    try {
      switch (kind_) {
        case Kind::kGoogleDrive: client = oauth2::GoogleDriveConfig(*cfg_); break;
        case Kind::kOneDrive: client = oauth2::OneDriveConfig(*cfg_); break;
        case Kind::kDropbox: client = oauth2::DropboxConfig(*cfg_); break;
      }
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "get cfg");
    }
    oauth2::Token fresh;
    try {
      fresh = oauth2::RefreshToken(ctx, client, token);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "refresh token");
    }
    return fresh.ToJSON();
  }

 private:
  Kind kind_;
  std::shared_ptr<oauth2::ConfigManager> cfg_;
};

class S3Helper final : public Helper {
 public:
  enum class Kind { kS3, kWasabi, kB2 };
  S3Helper(Kind kind, rclone::WasabiHosts hosts) : kind_(kind), hosts_(std::move(hosts)) {}

  // UpdateConfig lists these two names by hand, so a new key here has to be added there too.
  std::string SecretKey() const override { return kind_ == Kind::kB2 ? "key" : "secret_access_key"; }

  // Rooted at the path of the fs text ("bucket/folder"), so a call on
  // "name:bucket/folder" reaches that folder and not the account's root.
  RawConfig InlineConfig(const std::string& name, const RawConfig& cfg, const std::string& path,
                         bool) const override {
    // The parsers differ by kind, but the root is set in one place below. The unnamed flag is
    // ignored, since these kinds have no app credentials.
    RawConfig out;
    switch (kind_) {
      case Kind::kS3: out = rclone::ParseS3Config(name, cfg).OverwriteRemoteParameters(); break;
      case Kind::kWasabi: out = rclone::ParseWasabiConfig(name, cfg, hosts_).OverwriteRemoteParameters(); break;
      case Kind::kB2: out = rclone::ParseB2Config(name, cfg).OverwriteRemoteParameters(); break;
    }
    if (!path.empty()) out["_root"] = path;
    return out;
  }

 private:
  Kind kind_;
  // Used only when a Wasabi config is parsed.
  rclone::WasabiHosts hosts_;
};

// The shared body of both adapters; `oauth2_` chooses the OAuth2 texts,
// client credentials and the retry after a refresh.
class ClientAdapter final : public RcloneClientAdapter {
 public:
  // Only one row of helpers is filled, as `oauth2` says, and the other stays null. HelperFor
  // branches on the same flag, so the flag and the row must be set together.
  struct Parts {
    std::shared_ptr<rclone::RcloneClient> client;
    std::shared_ptr<const model::AccountCredentialCryptor> cryptor;
    std::shared_ptr<AdapterAccounts> accounts;
    vask::logger::Logger logger;
    bool oauth2 = false;
    RefreshRetry retry;
    std::shared_ptr<Helper> drive, onedrive, dropbox;  // OAuth2
    std::shared_ptr<Helper> s3, wasabi, b2;            // S3-type
  };
  explicit ClientAdapter(Parts p) : p_(std::move(p)) {}

  // ---- helpers and secrets ----

  const Helper& HelperFor(const RawConfig& cfg) const {
    // References returned from here point into p_, which is not reassigned after construction, so
    // they hold for the adapter's life.
    const std::string type = TypeOf(cfg);
    if (p_.oauth2) {
      if (type == "drive") return *p_.drive;
      if (type == "onedrive") return *p_.onedrive;
      if (type == "dropbox") return *p_.dropbox;
      throw ErrNotSupported();
    }
    if (type.empty()) throw errs::Invalid("missing remote type");
    // Wasabi remotes share the type "s3" and are told apart by the provider: type "s3" with
    // provider "Wasabi" takes the Wasabi helper, while any other or missing provider takes the
    // plain one.
    if (type == "s3") return TypeOf(cfg, "provider") == "Wasabi" ? *p_.wasabi : *p_.s3;
    if (type == "b2") return *p_.b2;
    throw errs::Newf(errs::Kind::kUnsupported, "unsupported remote type: {}", type);
  }

  // Puts the remote's secret under its key (from its account, or opened
  // from its sealed form).
  RawConfig& FetchSecret(const Ctx& ctx, RawConfig& cfg) {
    // Writes to `cfg` only as its last step, so after a throw the config is still as it was
    // stored. GetConfig relies on this when it returns the config after a failure.
    const Helper& h = HelperFor(cfg);
    const std::string key = h.SecretKey();
    const auto it = cfg.find(key);
    // The key has to be there even when its value is empty, which is why CreateConfig blanks it
    // and does not erase it.
    if (it == cfg.end()) throw errs::Invalid(p_.oauth2 ? "token key not found" : "secret key not found");
    const std::string account_id = rclone::AccountID(cfg);
    // No account: the value in the config is the sealed secret. A value that is not a string is
    // reported as invalid, outside the try, and does not ask for a new sign-in.
    if (account_id == kNilID) {
      if (!it->second.is_string()) throw errs::Invalid(p_.oauth2 ? "token value is not a string" : "secret is not a string");
      try {
        // Thrown inside the try, so a missing cryptor ends as a reauthentication error too, just
        // like a failed decryption. The cause is kept only in the log.
        if (!p_.cryptor) throw errs::Internal("credential cryptor not initialized");
        it->second = p_.cryptor->Decrypt(it->second.get<std::string>());
      } catch (const std::exception& e) {
        if (p_.oauth2) {
          p_.logger.Warnf("oauth2 token is undecryptable, re-authentication required: {}", e.what());
          throw errs::Wrapf(ErrReauthRequired(), "decrypt token");
        }
        p_.logger.Warnf("s3 secret is undecryptable, re-authentication required: {}", e.what());
        throw errs::Wrapf(ErrReauthRequired(), "decrypt secret");
      }
      return cfg;
    }
    const model::Uuid id = model::Uuid::MustParse(account_id);
    try {
      // What the config holds under the key is overwritten, not read. The last argument asks for a
      // refreshed token in OAuth2 mode and for the bare secret otherwise.
      it->second = p_.accounts->Credential(ctx, id, p_.oauth2);
    } catch (const std::exception& e) {
      // An S3-type key is not refreshed, so any failure to get it is answered with a request to
      // sign in again.
      if (!p_.oauth2) {
        p_.logger.Warnf("s3 account {} credential unavailable after restore, re-authentication required", account_id);
        throw errs::Wrapf(ErrReauthRequired(), "get account {}", account_id);
      }
      // If the stored credential can still be opened, the failure had another cause, such as the
      // refresh, and the original error goes up. Only one that can't be opened asks for a new
      // sign-in.
      if (p_.accounts->CredentialDecryptable(ctx, id)) throw errs::Wrapf(e, "get account {}", account_id);
      p_.logger.Warnf("oauth2 account {} credential unavailable after restore, re-authentication required",
                      account_id);
      throw errs::Wrapf(ErrReauthRequired(), "get account {}", account_id);
    }
    return cfg;
  }

  void LogFetchFailure(const std::string& name, const std::exception& e) const {
    if (p_.oauth2) p_.logger.Errorf("failed to fetch token for remote {}: {}", name, e.what());
    else p_.logger.Errorf("failed to fetch secret for remote {}: {}", name, e.what());
  }

  // The remote of "name:path" inline, with its secret.
  InlineRemote InlineOf(const Ctx& ctx, const std::string& fs, bool client_credentials) {
    auto [name, path] = ParseDestinationFs(fs);
    // This is the adapter's own GetConfig, so the secret is already in place. After a failure
    // other than a needed sign-in, the config arrives with the value it was stored with.
    RawConfig cfg = GetConfig(ctx, name);
    const Helper& h = HelperFor(cfg);
    return InlineRemote(h.InlineConfig(name, cfg, path, client_credentials));
  }
  // An empty result tells the caller to use the plain fs text. Failures end that way, a needed
  // sign-in included, except for the one case below.
  std::optional<InlineRemote> TryInline(const Ctx& ctx, const std::string& fs, bool client_credentials) {
    try {
      return InlineOf(ctx, fs, client_credentials);
    } catch (const std::exception& e) {
      // With client credentials asked for, disabled remote access must stop the call and not fall
      // back to the fs text. The oauth2 package's error is swapped for this package's own.
      if (client_credentials && errs::HasCode(e, oauth2::kRemoteAccessDisabled)) throw ErrRemoteAccessDisabled();
      return std::nullopt;
    }
  }

  // Runs `op`; after rclone could not use the token of `fs`, refreshes it
  // and runs `op` once more.
  template <typename Op>
  auto WithRefresh(const Ctx& ctx, const std::vector<std::string>& fss, Op op) -> decltype(op()) {
    // Without OAuth2 there is nothing to refresh, so the operation runs once and its error goes
    // straight up.
    if (!p_.oauth2) return op();
    try {
      return op();
    } catch (const std::exception& first) {
      if (!rclone::IsAccessTokenExpired(first)) throw;
      // Kept before the refresh starts, so that a failed refresh can be reported together with the
      // error that led to it.
      const errs::Error first_err = errs::FromCurrent();
      // The check above doesn't say whose token expired, so each fs is refreshed in turn. The
      // first refresh that fails ends the loop, and the operation is not run again.
      for (std::size_t i = 0; i < fss.size(); ++i) {
        try {
          RefreshToken(ctx, fss[i]);
        } catch (const std::exception& e) {
          errs::Error refresh_err = errs::FromCurrent();
          // Only Move passes two fs texts, source first, so index 0 is srcFs and index 1 is dstFs.
          // With a single fs no side needs naming.
          if (fss.size() > 1) refresh_err = errs::Wrapf(refresh_err, "{}", i == 0 ? "refresh srcFs token" : "refresh dstFs token");
          throw model::CombinedError({first_err, refresh_err});
        }
      }
      // This run is not guarded: if the token is refused again, that error reaches the caller. The
      // operation has to build its inline remote inside the lambda, or it would repeat the call
      // with the old token.
      return op();
    }
  }

  // A hook given with the retry settings takes the place of the real wait.
  void Sleep(std::chrono::milliseconds d) const {
    if (p_.retry.sleep) p_.retry.sleep(d);
    else std::this_thread::sleep_for(d);
  }

  void RefreshToken(const Ctx& ctx, const std::string& fs) {
    auto [name, path] = ParseDestinationFs(fs);
    // Taken before the config is read, so a waiting caller sees the token its predecessor stored
    // and not the expired one. It is held through the backoff waits, so refreshes of other remotes
    // wait as well.
    std::lock_guard lock(mu_);
    RawConfig cfg = GetConfig(ctx, name);
    const Helper& h = HelperFor(cfg);
    std::string token;
    vask::retry::Backoff backoff(p_.retry);
    for (;;) {
      // Set in the handler and used after it, so the thread does not sleep while an exception is
      // being handled.
      std::optional<std::chrono::milliseconds> wait;
      try {
        token = h.RefreshToken(ctx, name, cfg);
        break;
      } catch (const std::exception&) {
        wait = backoff.Next();
        // The backoff has no more tries to give, so the last error goes up unchanged. Until then
        // every error is retried, with the same config each time.
        if (!wait) throw;
      }
      Sleep(*wait);
    }
    const std::string account_id = rclone::AccountID(cfg);
    try {
      // A remote with the nil id has no account that could keep the new token. Thrown inside the
      // try, this carries the same prefix as a failed write.
      if (account_id == kNilID) throw ErrInvalidAccountID();
      p_.accounts->UpdateAccountCred(ctx, model::Uuid::MustParse(account_id), token);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "update account cred");
    }
  }

  // ---- operations ----

  RawConfig GetConfig(const Ctx& ctx, const std::string& name) override {
    // An error from the client itself goes up as it is. Of the secret's failures only a needed
    // sign-in does; others are logged and the caller gets the config with its secret not filled
    // in.
    RawConfig cfg = p_.client->GetConfig(ctx, name);
    try {
      FetchSecret(ctx, cfg);
    } catch (const std::exception& e) {
      if (Is(e, kReauthRequired)) throw;
      LogFetchFailure(name, e);
    }
    return cfg;
  }

  std::map<std::string, RawConfig> GetAllConfigs(const Ctx& ctx) override {
    auto all = p_.client->GetAllConfigs(ctx);
    for (auto& [name, cfg] : all) {
      // Filled in on a copy, so a remote that fails stays in the list as it was stored. Here even
      // a needed sign-in is only logged, and so is a type this adapter doesn't handle: one bad
      // remote must not cost the caller the others.
      RawConfig copy = cfg;
      try {
        FetchSecret(ctx, copy);
        cfg = std::move(copy);
      } catch (const std::exception& e) {
        LogFetchFailure(name, e);
      }
    }
    return all;
  }

  void CreateConfig(const Ctx& ctx, const std::string& name, const RawConfig& raw,
                    const std::vector<rclone::CreateConfigOption>& opts) override {
    // Refuses types the adapter has no helper for, before anything reaches rclone.
    const Helper& h = HelperFor(raw);
    RawConfig stored = raw;
    // A token of "abc" is stored as "". When the key is absent none is added, and FetchSecret will
    // later reject that remote.
    if (auto it = stored.find(h.SecretKey()); it != stored.end()) it->second = "";
    p_.client->CreateConfig(ctx, name, stored, opts);
  }

  void UpdateConfig(const Ctx& ctx, const std::string& name,
                    const std::vector<rclone::UpdateConfigOption>& opts) override {
    std::vector<rclone::UpdateConfigOption> blanked;
    blanked.reserve(opts.size());
    for (const auto& o : opts) {
      // An update doesn't carry the remote's type, so outside OAuth2 both possible key names are
      // blanked.
      const bool secret = p_.oauth2 ? o.Key() == "token" : (o.Key() == "secret_access_key" || o.Key() == "key");
      blanked.push_back(secret ? rclone::WithUpdateConfigParameter(o.Key(), "") : o);
    }
    p_.client->UpdateConfig(ctx, name, blanked);
  }

  std::vector<rclone::DirEntry> List(const Ctx& ctx, const std::string& fs, const std::string& remote,
                                     const std::vector<rclone::ListOption>& opts) override {
    return WithRefresh(ctx, {fs}, [&] {
      auto o = TryInline(ctx, fs, false);
      if (!o) return p_.client->List(ctx, fs, remote, opts);
      // Copied afresh on each run, so a second run after a refresh carries one inline remote, with
      // the new token. The fs text becomes empty because the inline remote replaces it, while
      // `remote` stays relative to its root: for "nas:bucket/a" and "x" that is "x" below
      // "bucket/a".
      auto with = opts;
      with.push_back(rclone::WithListOverwriteRemote(*o));
      return p_.client->List(ctx, "", remote, with);
    });
  }

  std::optional<rclone::DirEntry> Stat(const Ctx& ctx, const std::string& fs, const std::string& remote,
                                       const std::vector<rclone::ListOption>& opts) override {
    return WithRefresh(ctx, {fs}, [&] {
      auto o = TryInline(ctx, fs, false);
      if (!o) return p_.client->Stat(ctx, fs, remote, opts);
      // Same path as List: the inline remote stands in for the fs text, and a result with no entry
      // is passed on as it is.
      auto with = opts;
      with.push_back(rclone::WithListOverwriteRemote(*o));
      return p_.client->Stat(ctx, "", remote, with);
    });
  }

  void Mkdir(const Ctx& ctx, const std::string& fs, const std::string& remote,
             const std::vector<rclone::MkdirOption>& opts) override {
    WithRefresh(ctx, {fs}, [&] {
      auto o = TryInline(ctx, fs, false);
      // The plain call is the fallback for a remote that could not be built inline, and its error
      // can still lead to a refresh.
      if (!o) return p_.client->Mkdir(ctx, fs, remote, opts);
      auto with = opts;
      with.push_back(rclone::WithMkdirOverwriteRemote(*o));
      p_.client->Mkdir(ctx, "", remote, with);
    });
  }

  rclone::About GetAbout(const Ctx& ctx, const std::string& fs, const std::vector<rclone::AboutOption>& opts) override {
    return WithRefresh(ctx, {fs}, [&] {
      auto o = TryInline(ctx, fs, false);
      if (!o) return p_.client->GetAbout(ctx, fs, opts);
      auto with = opts;
      with.push_back(rclone::WithAboutOverwriteRemote(*o));
      // There is no `remote` argument here, so the inline form alone says which storage is asked
      // about.
      return p_.client->GetAbout(ctx, "", with);
    });
  }

  // Shared by Sync and Copy, which differ only in the client method they pass in. Only the
  // destination is made inline and refreshed; the source goes to rclone as given.
  template <typename Call>
  void Transfer(const Ctx& ctx, const std::string& src, const std::string& dst,
                const std::vector<rclone::SyncOption>& opts, Call call) {
    WithRefresh(ctx, {dst}, [&] {
      // Remote access off refuses the client credentials: nothing is called.
      auto o = TryInline(ctx, dst, p_.oauth2);
      // Any other failure to build the inline form still lets the transfer run on the plain text.
      if (!o) return call(src, dst, opts);
      auto with = opts;
      with.push_back(rclone::WithSyncOverwriteRemote(*o));
      call(src, "", with);
    });
  }

  void Sync(const Ctx& ctx, const std::string& src, const std::string& dst,
            const std::vector<rclone::SyncOption>& opts) override {
    Transfer(ctx, src, dst, opts, [&](const std::string& s, const std::string& d, const auto& o) {
      p_.client->Sync(ctx, s, d, o);
    });
  }

  void Copy(const Ctx& ctx, const std::string& src, const std::string& dst,
            const std::vector<rclone::SyncOption>& opts) override {
    Transfer(ctx, src, dst, opts, [&](const std::string& s, const std::string& d, const auto& o) {
      p_.client->Copy(ctx, s, d, o);
    });
  }

  void Move(const Ctx& ctx, const std::string& src, const std::string& dst,
            const std::vector<rclone::MoveOption>& opts) override {
    WithRefresh(ctx, {src, dst}, [&] {
      auto s = TryInline(ctx, src, false);
      // Both sides are inline or neither is, since the option takes the two together. When the
      // source fails, the destination is not tried.
      auto d = s ? TryInline(ctx, dst, false) : std::nullopt;
      if (!s || !d) return p_.client->Move(ctx, src, dst, opts);
      auto with = opts;
      // No client credentials are asked for, so disabled remote access alone does not stop a move.
      with.push_back(rclone::WithMoveOverwriteRemote(*s, *d));
      p_.client->Move(ctx, "", "", with);
    });
  }

  RawConfig GetOverwriteRemoteRaw(const Ctx& ctx, const std::string& name) override {
    try {
      // The bare colon gives an empty path, so the result has no "_root" and the caller places the
      // folder itself. Failures are thrown here, as there is no fs text to fall back to.
      return InlineOf(ctx, name + ":", p_.oauth2).raw;
    } catch (const std::exception& e) {
      if (p_.oauth2 && errs::HasCode(e, oauth2::kRemoteAccessDisabled)) throw ErrRemoteAccessDisabled();
      throw;
    }
  }

  // ---- unchanged ----
  void ClearFSCache(const Ctx& ctx) override { p_.client->ClearFSCache(ctx); }
  void DeleteConfig(const Ctx& ctx, const std::string& name) override { p_.client->DeleteConfig(ctx, name); }
  void GroupJobsStop(const Ctx& ctx, const std::string& group) override { p_.client->GroupJobsStop(ctx, group); }
  std::vector<std::string> GroupList(const Ctx& ctx) override { return p_.client->GroupList(ctx); }
  rclone::GroupStats GetGroupStats(const Ctx& ctx, const std::string& group) override {
    return p_.client->GetGroupStats(ctx, group);
  }
  void GroupStatsDelete(const Ctx& ctx, const std::string& group) override { p_.client->GroupStatsDelete(ctx, group); }
  std::vector<int> JobList(const Ctx& ctx) override { return p_.client->JobList(ctx); }
  rclone::JobStatus GetJobStatus(const Ctx& ctx, int job_id) override { return p_.client->GetJobStatus(ctx, job_id); }
  void JobStop(const Ctx& ctx, int job_id) override { p_.client->JobStop(ctx, job_id); }
  std::string Obscure(const Ctx& ctx, const std::string& clear) override { return p_.client->Obscure(ctx, clear); }

 private:
  // Set once by the constructor and only read afterwards.
  Parts p_;
  std::mutex mu_;  // one token refresh at a time, for every remote
};

// Turns the adapter's refresh flag into the account manager's option, and otherwise passes calls
// on.
class ManagerAccounts final : public AdapterAccounts {
 public:
  explicit ManagerAccounts(std::shared_ptr<AccountManager> m) : m_(std::move(m)) {}
  std::string Credential(const Ctx& ctx, const model::Uuid& id, bool refresh) override {
    std::vector<GetAccountOption> opts;
    // Without the option the account is read with no refresh asked for.
    if (refresh) opts.push_back(WithRefreshToken());
    return m_->GetAccount(ctx, id, opts).credential;
  }
  bool CredentialDecryptable(const Ctx& ctx, const model::Uuid& id) override {
    return m_->CredentialDecryptable(ctx, id);
  }
  void UpdateAccountCred(const Ctx& ctx, const model::Uuid& id, const std::string& credential) override {
    m_->UpdateAccountCred(ctx, id, credential);
  }

 private:
  std::shared_ptr<AccountManager> m_;
};

}  // namespace

std::shared_ptr<AdapterAccounts> AccountsOf(std::shared_ptr<AccountManager> accounts) {
  return std::make_shared<ManagerAccounts>(std::move(accounts));
}

// Lets an adapter be built before the accounts it will read from exist. Set has to run before the
// first secret of an account is needed.
void LateAccounts::Set(std::shared_ptr<AdapterAccounts> accounts) {
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
}
// Hands out a shared pointer under the lock and lets the caller work without it. A slow credential
// read therefore doesn't block others, and a Set in the meantime can't destroy the object in use.
std::shared_ptr<AdapterAccounts> LateAccounts::Get() const {
  std::lock_guard lock(mu_);
  if (!accounts_) throw errs::Internal("account manager not set");
  return accounts_;
}
std::string LateAccounts::Credential(const Ctx& ctx, const model::Uuid& id, bool refresh) {
  return Get()->Credential(ctx, id, refresh);
}
bool LateAccounts::CredentialDecryptable(const Ctx& ctx, const model::Uuid& id) {
  return Get()->CredentialDecryptable(ctx, id);
}
void LateAccounts::UpdateAccountCred(const Ctx& ctx, const model::Uuid& id, const std::string& credential) {
  Get()->UpdateAccountCred(ctx, id, credential);
}

std::shared_ptr<RcloneClientAdapter> NewOAuth2ClientAdapter(std::shared_ptr<rclone::RcloneClient> client,
                                                            std::shared_ptr<const model::AccountCredentialCryptor> cryptor,
                                                            std::shared_ptr<oauth2::ConfigManager> cfg,
                                                            std::shared_ptr<AdapterAccounts> accounts,
                                                            vask::logger::Logger logger, RefreshRetry retry) {
  ClientAdapter::Parts p;
  p.client = std::move(client);
  p.cryptor = std::move(cryptor);
  p.accounts = std::move(accounts);
  p.logger = std::move(logger);
  // This flag turns on the refresh and retry, the client credentials for transfers and the drive,
  // onedrive and dropbox helpers set below.
  p.oauth2 = true;
  p.retry = std::move(retry);
  // `cfg` is copied into each helper and not moved, as all three need it.
  p.drive = std::make_shared<OAuth2Helper>(OAuth2Helper::Kind::kGoogleDrive, cfg);
  p.onedrive = std::make_shared<OAuth2Helper>(OAuth2Helper::Kind::kOneDrive, cfg);
  p.dropbox = std::make_shared<OAuth2Helper>(OAuth2Helper::Kind::kDropbox, cfg);
  return std::make_shared<ClientAdapter>(std::move(p));
}

std::shared_ptr<RcloneClientAdapter> NewS3ClientAdapter(std::shared_ptr<rclone::RcloneClient> client,
                                                        std::shared_ptr<const model::AccountCredentialCryptor> cryptor,
                                                        rclone::WasabiHosts wasabi,
                                                        std::shared_ptr<AdapterAccounts> accounts,
                                                        vask::logger::Logger logger) {
  // `oauth2` stays false and no retry is set, as these remotes have no token to refresh.
  ClientAdapter::Parts p;
  p.client = std::move(client);
  p.cryptor = std::move(cryptor);
  p.accounts = std::move(accounts);
  p.logger = std::move(logger);
  p.s3 = std::make_shared<S3Helper>(S3Helper::Kind::kS3, wasabi);
  // All three helpers get the hosts for one common constructor, though only this one reads them.
  p.wasabi = std::make_shared<S3Helper>(S3Helper::Kind::kWasabi, wasabi);
  p.b2 = std::make_shared<S3Helper>(S3Helper::Kind::kB2, wasabi);
  return std::make_shared<ClientAdapter>(std::move(p));
}

}  // namespace sundrel::remotebackup::rcloneadapter
