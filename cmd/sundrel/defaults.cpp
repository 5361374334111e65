/*
 * Completes a site's configuration with built-in values, so that it need hold only what differs
 * from them. DefaultConfig parses the table of JSON texts once. WithDefaults reads the two root
 * folders from the site's configuration, then lets Fill add the missing values to a copy of it.
 * Added values pass through Rebased, which moves default paths onto the configured roots. Apart
 * from nulls, what the site wrote stays as it is, even a path below a default root. NewCore hands
 * WithDefaults to the core as a function.
 */
#include "cmd/sundrel/defaults.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "vask/config/section.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

// The values are plain text to the compiler, so a slip in their JSON shows only at run time, as an
// exception from json::parse when DefaultConfig is first called. The name becomes a top-level key;
// if two entries had the same name, the later would replace the earlier whole, without merging.
struct SectionDefault {
  std::string_view name;
  std::string_view value;  // JSON text
};

// One entry a section. Default paths below "/config/sundrel" move with
// "paths"."stateRoot", those below "/volume1/.srv/.sundrel" with
// "paths"."serviceRoot".
constexpr SectionDefault kSections[] = {
    {"testing", R"(false)"},
    {"paths", R"({
       "stateRoot": "/config/sundrel",
       "serviceRoot": "/volume1/.srv/.sundrel"
     })"},
    {"log", R"({
       "level": "info",
       "folder": "/var/log/sundrel",
       "maxSize": 50,
       "maxBackups": 5,
       "maxAge": 30,
       "errorLog": "/var/log/sundrel/error.log",
       "maxBackupsOnCleanup": 1
     })"},
    {"database", R"({
       "dialect": "postgres",
       "hostname": "127.0.0.1",
       "port": 5432,
       "username": "sundrel",
       "password": "",
       "db": "sundrel"
     })"},
    {"migration", R"({
       "path": "/usr/share/sundrel/migrations",
       "version": 61
     })"},
    {"http", R"({
       "internal": {
         "address": "127.0.0.1",
         "port": 8800
       },
       "public": {
         "address": "0.0.0.0",
         "port": 8443
       }
     })"},
    {"manifest", R"({
       "name": "sundrel",
       "version": "0.1.0"
     })"},
    {"release", R"({
       "env": "prod"
     })"},
    {"zdc", R"({
       "socket": "/run/zdcd/zdcd.sock",
       "driveUser": "sundrel",
       "driveUserId": 988,
       "driveGroupId": 988,
       "nfsUser": "sundrel-nfs",
       "nfsUserId": 977,
       "rootDir": "/volume1/.srv/.sundrel",
       "homeDir": "/volume1/.srv/.sundrel/homes",
       "shareDir": "/volume1/.srv/.sundrel",
       "realtimeQuotaThrottleTime": "200ms"
     })"},
    {"ncore", R"({
       "grpcAddress": "localhost:11051",
       "retryInterval": "5s",
       "alarmManagerAddress": "127.0.0.1:11010"
     })"},
    {"storage", R"({
       "forceZFS": false,
       "operationTimeout": "6m",
       "kelvo2SystemIds": [
         "25",
         "26"
       ],
       "grpc": {
         "address": "127.0.0.1:11060",
         "retryInterval": "5s",
         "stalenessCheckInterval": "120s",
         "stalenessThreshold": "900s",
         "slowProcessingWarnThreshold": "200ms"
       },
       "zfs": {
         "storageImportServiceCheckInterval": "10s",
         "arcstatsPath": "/proc/spl/kstat/zfs/arcstats"
       }
     })"},
    {"firmware", R"({
       "configPath": "/usr/share/sundrel/firmware.json"
     })"},
    {"usb", R"({
       "toolTimeout": "1m",
       "formatTimeout": "30m"
     })"},
    {"featureFirmwareDep", R"({
       "fileSharingIPTracking": "",
       "localPortalAutoLogin": "",
       "storageSetup": "",
       "iscsiLUNAndHostGroupManagement": ""
     })"},
    {"nameBlacklist", R"({
       "path": "/etc/sundrel-blacklist"
     })"},
    {"cloudStorage", R"({
       "accessConfigURL": ""
     })"},
    {"mobile", R"({})"},
    {"desktop", R"({})"},
    {"adoption", R"({
       "enable": false,
       "maxInterfaces": 4
     })"},
    {"mqtt", R"({
       "brokerCert": "",
       "brokerKey": "",
       "host": ""
     })"},
    {"auth", R"({
       "jwtPublicKey": "/config/sundrel/keys/jwt_public.pem",
       "jwtPrivateKey": "/config/sundrel/keys/jwt_private.pem"
     })"},
    {"nlpgo", R"({
       "port": 11012,
       "getUsersCacheExpiration": "30s"
     })"},
    {"nid", R"({
       "schedule": "0 0 */6 * * *",
       "delayUserCredentialUpdatedEventOnSharedDriveRename": "5s"
     })"},
    // The identity app's account (only its sockets reach the credential
    // routes) and the cloud web addresses of the remote access.
    {"identityApp", R"({
       "account": "nid",
       "devRemoteAccessUrl": "",
       "prdRemoteAccessUrl": "",
       "stgRemoteAccessUrl": ""
     })"},
    {"userservice", R"({
       "syncUsersSchedule": "0 */30 * * * *",
       "updateUserNameSchedule": "0 15 3 * * *",
       "syncGroupsSchedule": "0 */30 * * * *"
     })"},
    {"secretPassword", R"({
       "decryptKey": "/config/sundrel/keys/secret_password.key"
     })"},
    {"services", R"({
       "defaultEnabled": [
         "smb"
       ]
     })"},
    {"messageStream", R"({
       "dir": "/config/sundrel/message-stream"
     })"},
    {"nfs", R"({
       "ensurePermSchedule": "0 30 2 * * *",
       "chmodTimeout": "10m"
     })"},
    {"fileservice", R"({
       "address": "127.0.0.1:11062",
       "retryInterval": "5s"
     })"},
    {"systemEvent", R"({
       "retentionSchedule": "0 0 4 * * *"
     })"},
    {"accessReport", R"({
       "failedReportsPerMinute": 10
     })"},
    {"fileActivity", R"({
       "retentionSchedule": "0 10 4 * * *"
     })"},
    {"fileSharing", R"({
       "hashParameters": {
         "saltLength": 16,
         "time": 1,
         "memory": 65536,
         "threads": 1,
         "keyLength": 32
       },
       "clean": {
         "permanentDeleteTime": "168h",
         "schedule": "0 20 4 * * *"
       },
       "accessToken": {
         "expiration": "1h",
         "longExpiration": "720h",
         "rate": {
           "every": "1s",
           "bucket": 10
         },
         "publicKey": "/config/sundrel/keys/filesharing_public.pem",
         "privateKey": "/config/sundrel/keys/filesharing_private.pem"
       },
       "passwordAuth": {
         "maxAttempts": 5,
         "attemptWindow": "15m",
         "attemptCleanupSchedule": "0 */15 * * * *"
       },
       "trustedProxies": []
     })"},
    {"archive", R"({
       "dir": "/volume1/.srv/.sundrel/archive",
       "encryptedDir": "/volume1/.srv/.sundrel/archive-encrypted",
       "maxRunningPerCreator": 4
     })"},
    {"uploadServer", R"({
       "address": "0.0.0.0",
       "cert": "/config/sundrel/keys/upload_server_cert.pem",
       "key": "/config/sundrel/keys/upload_server_key.pem",
       "idleTimeout": 300,
       "supportUserAgent": ""
     })"},
    // The snapshot manager: its routine every five minutes, run records kept
    // for 90 days, the overview windows, hard retention on.
    {"snapshot", R"({
       "schedule": "0 */5 * * * *",
       "snapshotRunMaxHistory": "2160h",
       "scheduleOverview": {
         "pastDays": 7,
         "futureDays": 7,
         "maxPastDays": 31,
         "maxFutureDays": 31,
         "busyDayThreshold": 10
       },
       "hardRetention": true,
       "metadataDir": ".snapshot_metadata"
     })"},
    {"backup", R"({
       "dir": "backup"
     })"},
    {"dataRetention", R"({
       "interval": "24h",
       "usageLimit": 0.9,
       "pruneTargetRate": 0.8,
       "schedule": "0 40 4 * * *"
     })"},
    {"storageUsageMonitor", R"({
       "schedule": "0 */10 * * * *"
     })"},
    {"dataScrubbing", R"({
       "reportsDir": "scrubbing",
       "errorListFilename": "errors.json"
     })"},
    {"trashcan", R"({
       "schedule": "0 50 4 * * *"
     })"},
    {"nidb", R"({
       "host": "",
       "models": {}
     })"},
    {"ioStat", R"({
       "binInterval": "1m",
       "maxHistory": "169h",
       "v1APIGRPCAddress": "127.0.0.1:11061"
     })"},
    {"diskStat", R"({
       "binInterval": "1m",
       "maxHistory": "745h"
     })"},
    {"systemAssets", R"({
       "dir": "/usr/share/sundrel/assets/system"
     })"},
    {"hardware", R"({
       "tool": "zhardware",
       "toolTimeout": "30s"
     })"},
    {"subvolCleaner", R"({
       "queueSize": 10,
       "workerConcurrency": 1,
       "checkInterval": "1m",
       "windowSize": "10m",
       "busyThreshold": 0.8,
       "schedule": "0 0 5 * * *"
     })"},
    {"sambaRecycle", R"({
       "migrateInterval": "1h"
     })"},
    {"alarm", R"({
       "manifestPath": "/usr/share/sundrel/alarm_manifest.json"
     })"},
    // Storage pool encryption: the key pair of its access tokens (made at
    // first start when missing), the pools' password folder below each
    // pool's service path, the unlocked-pool cache (off: with it on, a
    // pool's password can be recovered from its disks) kept outside every
    // pool, the migrator's folders, and the wrong passwords one caller may
    // try within a minute on the encryption token route.
    {"encryption", R"({
       "accessToken": {
         "expiration": "10m",
         "privateKey": "/config/sundrel/keys/encryption_private.pem",
         "publicKey": "/config/sundrel/keys/encryption_public.pem"
       },
       "password": {"dir": ".encryption_password"},
       "kvstore": {"dir": "/config/sundrel/encryption/kvstore"},
       "cache": {"enable": false},
       "migration": {"listPath": ".encryption_migration/mode_list.json"},
       "snapshot": {"dir": ".encryption_snapshot"},
       "auth": {"failedPasswordsPerMinute": 5}
     })"},
    {"ncs", R"({
       "apiBaseUrl": "",
       "allowPlainHttp": false,
       "cacheDir": "/volume1/.srv/.sundrel/ncs-backup/cache",
       "restoreLogDir": "/volume1/.srv/.sundrel/ncs-backup/restore-logs"
     })"},
    {"remoteBackup", R"({
       "rclone": {
         "socketAddress": "/run/sundrel/rclone.sock",
         "dialTimeout": "10s"
       },
       "syncTaskWorker": {
         "exportLogDir": "/volume1/.srv/.sundrel/remote-backup/logs",
         "parallelTasks": 2,
         "connectionTimeout": "30s",
         "rcloneExecutable": "/usr/bin/rclone",
         "rcloneConfigFile": "/config/sundrel/rclone/rclone.conf",
         "rcloneKillDelay": "10s",
         "statsInterval": "5s"
       },
       "scheduleOverview": {
         "pastDays": 7,
         "futureDays": 7,
         "maxPastDays": 31,
         "maxFutureDays": 31
       },
       "oauth2": {
         "tokenKey": "/config/sundrel/keys/oauth2_token.key",
         "connectionTimeout": "30s",
         "rcloneOperationTimeout": "1m",
         "hosts": {
           "dropboxWeb": "https://www.dropbox.com",
           "dropboxApi": "https://api.dropboxapi.com",
           "googleAccounts": "https://accounts.google.com",
           "googleOAuth2": "https://oauth2.googleapis.com",
           "googleApi": "https://www.googleapis.com",
           "microsoftLogin": "https://login.microsoftonline.com",
           "microsoftGraph": "https://graph.microsoft.com",
           "googleDriveFileScope": "https://www.googleapis.com/auth/drive.file"
         }
       },
       "s3": {
         "connectionTimeout": "30s",
         "rcloneOperationTimeout": "1m",
         "wasabiHost": "s3.wasabisys.com",
         "wasabiDomain": "wasabisys.com",
         "endpoints": {}
       },
       "smb": {
         "connectionTimeout": "30s",
         "rcloneOperationTimeout": "1m",
         "transfers": 4,
         "multiThreadStreams": 4
       },
       "local": {
         "connectionTimeout": "30s",
         "rcloneOperationTimeout": "1m",
         "transfers": 4,
         "multiThreadStreams": 4
       },
       "storage": {
         "connectionTimeout": "30s"
       },
       "account": {
         "idleCleanupAfter": "336h",
         "statusCheckSchedule": "0 0 * * * *"
       },
       "clean": {
         "schedule": "0 30 4 * * *",
         "rcloneOperationTimeout": "10m",
         "tempConfigLifetime": "24h",
         "taskRunMaxHistory": "2160h"
       },
       "rsync": {
         "knownHostsPath": "/config/sundrel/rsync/known_hosts",
         "connTimeoutSec": 30,
         "secretsFile": "/etc/rsyncd.secrets"
       },
       "checkTaskRuns": {
         "schedule": "0 */5 * * * *"
       },
       "minDriveVersion": "1.0.0",
       "allowLoopbackHostsForTests": false
     })"},
    {"m365backup", R"({
       "credentialKeyFile": "/config/sundrel/keys/m365_credential.key",
       "itemWorkerConcurrency": 4,
       "taskBackupConcurrency": 5,
       "taskRestoreConcurrency": 5,
       "archiveDir": "/srv/.sundrel/.m365-archives",
       "hlsCacheDir": "/volume1/.srv/.sundrel/m365-hls-cache",
       "qxCloudAuthBaseUrl": ""
     })"},
    {"ffmpeg", R"({
       "path": "/usr/bin/ffmpeg",
       "ffprobePath": "/usr/bin/ffprobe",
       "lowPriority": true,
       "nicewrapPath": "",
       "lowPriorityCpus": ""
     })"},
    {"thumbnail", R"({
       "dir": "/volume1/.srv/.sundrel/thumbnails",
       "queueSize": 100,
       "workerConcurrency": 2,
       "size": 310
     })"},
    {"streaming", R"({
       "cacheDir": "/volume1/.srv/.sundrel/streaming-cache"
     })"},
    {"photoBackup", R"({
       "dir": "/volume1/.srv/.sundrel/photo-backup",
       "imgstampPath": ""
     })"},
    {"analytics", R"({
       "retryLimit": 3,
       "reportSchedule": "@daily",
       "traceURL": "",
       "traceDevURL": "",
       "crashReportURL": "",
       "crashReportDevURL": "",
       "connectionFlushSeconds": 60,
       "connectionRecordLimit": 2000
     })"},
    {"instantSupport", R"({
       "dir": "/volume1/.srv/.sundrel/support",
       "maxIssues": 5,
       "maxTotalBytes": 536870912,
       "maxLogBytes": 33554432
     })"},
};

// These must match the names in the "paths" entry of the table: WithDefaults looks them up there
// with at(), which throws when a key is missing.
constexpr std::string_view kRootsSection = "paths";
constexpr std::string_view kStateRootKey = "stateRoot";
constexpr std::string_view kServiceRootKey = "serviceRoot";

// One move of a root folder: "from" is the root as the default paths spell it, "to" the one the
// configuration names. Neither may end in a slash, since Rebased compares and joins at the slash
// that follows the root.
struct Root {
  std::string from;
  std::string to;
};

// `value` with every text that is a default root, or lies below one, moved
// onto the root the configuration names.
json Rebased(const json& value, const std::vector<Root>& roots) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& r : roots) {
      // A root left at its default needs no move.
      if (r.from == r.to) continue;
      // The root itself, as in "zdc"."rootDir", which is the service root with nothing after it.
      if (text == r.from) return r.to;
      // The slash after the prefix keeps a sibling folder from matching. With "/config/sundrel"
      // (15 characters) moved to "/data", "/config/sundrel/keys/jwt_public.pem" has a slash at
      // index 15 and becomes "/data/keys/jwt_public.pem", while "/config/sundrel-old" has a hyphen
      // there and stays.
      if (text.size() > r.from.size() && text.compare(0, r.from.size(), r.from) == 0 && text[r.from.size()] == '/') {
        // The rest of the text begins with its slash, so none is added. Returning at the first
        // match also means a path is moved once at most, even if the new state root lies below the
        // default service root.
        return r.to + text.substr(r.from.size());
      }
    }
    // Texts that are no path below a root end here, such as "info", "@daily" or the relative
    // "backup".
    return value;
  }
  if (value.is_object() || value.is_array()) {
    // Works on a copy, because the value belongs to the shared defaults. Only the values of an
    // object are visited, so a key that looks like a path would stay.
    json out = value;
    for (auto& v : out) v = Rebased(v, roots);
    return out;
  }
  return value;
}

// Fills what `into` lacks from `defaults`, recursing into objects that
// both hold. A value of another type than its default is kept, so that its
// reader reports it.
void Fill(json& into, const json& defaults, const std::vector<Root>& roots) {
  // Walks the defaults and not the configuration, so keys that have no default stay in the result
  // untouched. `into` must be an object, since into[key] throws on other types; WithDefaults and
  // the recursion below both check this first.
  for (const auto& [key, def] : defaults.items()) {
    auto it = into.find(key);
    // An explicit null counts as missing and gets the default. False, 0 and an empty text are
    // values and stay.
    if (it == into.end() || it->is_null()) {
      // A whole missing section is added in one step, with Rebased reaching the paths nested in
      // it.
      into[key] = Rebased(def, roots);
    } else if (it->is_object() && def.is_object()) {
      // Only objects are merged. A list in the configuration stands in place of the default list:
      // with "defaultEnabled" set to [] under "services", "smb" is not added back.
      Fill(*it, def, roots);
    }
  }
}

}  // namespace

const json& DefaultConfig() {
  // Built on the first call and then shared. Initialization of a local static is thread-safe; if
  // parsing throws, the next call tries again.
  static const json config = [] {
    json c = json::object();
    for (const auto& s : kSections) c[std::string(s.name)] = json::parse(s.value);
    return c;
  }();
  return config;
}

// The list is empty, so a caller that loops over it does nothing. It is static because a reference
// to it is returned.
const std::vector<std::string>& SectionsWithoutDefaults() {
  static const std::vector<std::string> names = {};
  return names;
}

json WithDefaults(const json& config) {
  // Has to come first, as value() below throws its own type error on anything but an object. An
  // empty object is accepted by this check.
  if (!config.is_object()) throw vask::errors::Invalid("the configuration must be a JSON object");
  const json& defaults = DefaultConfig();
  const json& default_roots = defaults.at(std::string(kRootsSection));
  // The roots are read from the configuration before anything is filled in, because Fill needs
  // them to move the default paths. A missing section is passed on as null.
  const vask::config::Section paths(std::string(kRootsSection), config.value(std::string(kRootsSection), json()));
  std::vector<Root> roots;
  // Neither default root lies below the other, so a default path can match only one of them and
  // their order here does not matter.
  for (auto key : {kStateRootKey, kServiceRootKey}) {
    const std::string from = default_roots.at(std::string(key)).get<std::string>();
    // The default root is the fallback, which makes "from" and "to" equal, and Rebased then skips
    // this root.
    std::string to = paths.Text(key, from);
    while (to.size() > 1 && to.back() == '/') to.pop_back();
    // Trailing slashes are gone from "to" by now, so "/data/" gives "/data/keys" and not
    // "/data//keys". Only this copy is trimmed: the "stateRoot" in the result keeps the site's
    // spelling.
    roots.push_back({from, to});
  }
  json out = config;
  Fill(out, defaults, roots);
  return out;
}

// Passes the function itself, not a finished configuration, since only the path is known here.
// WithDefaults throws on a configuration that is not an object, so whoever calls it must expect
// that.
std::unique_ptr<orvane::core::Core> NewCore(const std::string& config_path) {
  return orvane::core::New(config_path, WithDefaults);
}

}  // namespace sundrel::cmd
