#!/usr/bin/env bash
# Writes the dev run's sundrel configuration (scripts/run.sh):
#   run-config.sh OUT LOG_DIR BLACKLIST ENDPOINTS_JSON
# The database comes from SUNDREL_TEST_PG_*, the migrations from
# SUNDREL_SOURCE_ROOT; the sections that point at the stand-ins
# (ENDPOINTS_JSON's "config", with the state and service roots below the
# sandbox) go over the base. SUNDREL_FORCE_ZFS=1 sets "storage"."forceZFS", so the
# console runs the ZFS backend on the stand-ins. The message box's subscription
# address (ENDPOINTS_JSON's services.messagebox.url) is "messageBox"."subscribeURL",
# so the dev run hears of the directory's group changes at once. The alarm
# manifest is the source tree's; the console stand-in names its model's row
# of "alarm"."deviceTypes". SUNDREL_M365_CREDENTIAL_KEY_FILE, when set, is
# "m365backup"."credentialKeyFile", and the Graph stand-in's addresses
# (ENDPOINTS_JSON's services.msgraph) are the backup's Graph and sign-in
# base addresses, and the family cloud stand-in's address
# (services.ncscloud) is the backup's cloud sign-in address. The same
# stand-in is the program's family cloud storage account API
# ("ncs"."apiBaseUrl", over plain HTTP), unless SUNDREL_NCS_CLOUD=0 leaves the
# cloud storage out (scripts/run-inside.sh points the stand-in's credentials
# at an S3 front of the run). The stand-in also serves the cloud storage
# access configuration ("cloudStorage"."accessConfigURL"), on both kinds of
# run: the feature report asks it only where the cloud storage is. Everything else runs on the program's defaults.
# The file holds the database password: it is created readable by its owner
# only, and every value goes through jq, so that no value can break the JSON.
set -euo pipefail
out=${1:?usage: run-config.sh OUT LOG_DIR BLACKLIST ENDPOINTS_JSON}
log_dir=${2:?}
blacklist=${3:?}
endpoints=${4:?}
src=${SUNDREL_SOURCE_ROOT:?}

latest=$(ls "$src/migrations" | sed -n 's/^0*\([0-9][0-9]*\)_.*\.up\.sql$/\1/p' | sort -n | tail -n1)

tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
(
  umask 077
  jq -n \
    --arg log_dir "$log_dir" \
    --arg host "${SUNDREL_TEST_PG_HOST:?}" \
    --argjson port "${SUNDREL_TEST_PG_PORT:?}" \
    --arg username "${SUNDREL_TEST_PG_USER:?}" \
    --arg password "${SUNDREL_TEST_PG_PASSWORD?}" \
    --arg db "${SUNDREL_TEST_PG_DB:?}" \
    --arg migrations "$src/migrations" \
    --arg src "$src" \
    --argjson version "${latest:-0}" \
    --arg blacklist "$blacklist" \
    --argjson force_zfs "$([ "${SUNDREL_FORCE_ZFS:-}" = 1 ] && echo true || echo false)" \
    --slurpfile endpoints "$endpoints" \
    --arg m365_key "${SUNDREL_M365_CREDENTIAL_KEY_FILE:-}" \
    --argjson ncs_cloud "$([ "${SUNDREL_NCS_CLOUD:-1}" = 0 ] && echo false || echo true)" \
    '{
      log: { level: "info", folder: $log_dir, errorLog: ($log_dir + "/error.log"),
             maxSize: 10, maxBackups: 3, maxAge: 7 },
      database: { dialect: "postgres", hostname: $host, port: $port,
                  username: $username, password: $password, db: $db },
      migration: { path: $migrations, version: $version },
      manifest: { name: "sundrel", version: "0.0.0-dev" },
      http: { internal: { address: "127.0.0.1", port: 8800 },
              public: { address: "127.0.0.1", port: 8443 } },
      ncore: { retryInterval: "1s" },
      nameBlacklist: { path: $blacklist },
      storage: { forceZFS: $force_zfs },
      messageBox: { subscribeURL: ($endpoints[0].services.messagebox.url // "") },
      alarm: { manifestPath: ($src + "/configs/alarm_manifest.json") }
    }
    * (if $m365_key == "" then {} else { m365backup: { credentialKeyFile: $m365_key } } end)
    * (if $endpoints[0].services.msgraph then
         { m365backup: { graphBaseUrl: $endpoints[0].services.msgraph.graph,
                         loginBaseUrl: $endpoints[0].services.msgraph.identity,
                         allowPlainHttp: true } }
       else {} end)
    * (if $endpoints[0].services.ncscloud then
         { m365backup: { qxCloudAuthBaseUrl: $endpoints[0].services.ncscloud.url } }
       else {} end)
    * (if $endpoints[0].services.ncscloud then
         { cloudStorage: { accessConfigURL: ($endpoints[0].services.ncscloud.url + "/v1/access-config") } }
       else {} end)
    * (if $ncs_cloud and $endpoints[0].services.ncscloud then
         { ncs: { apiBaseUrl: $endpoints[0].services.ncscloud.url, allowPlainHttp: true } }
       else {} end)
    * $endpoints[0].config' >"$tmp"
)
chmod 600 "$tmp"
mv -f "$tmp" "$out"
