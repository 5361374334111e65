#!/bin/bash
# Root helper of the sundrel iSCSI service: the kernel target changes that
# the target tool does not offer, and the one-time rewrite of its saved
# configuration. Run through sudo as: configfs.sh VERB ARGS...
#
#   update-lun-size NAME BYTES           resize a file backstore
#   set-provisioning-type NAME thick|thin
#   get-session-info TARGET INITIATOR    one "Remote=A,Local=B" line a session
#   migrate-host-group-performance-params
#
# Every name is checked before it becomes part of a path.
set -euo pipefail

CONFIGFS_ROOT=${CONFIGFS_ROOT:-/config}
SAVECONFIG=${SAVECONFIG:-/etc/target/saveconfig.json}
PORTAL_PORT=3260

die() {
	printf '%s\n' "$*" >&2
	exit 1
}

check_name() {
	[[ $1 =~ ^[A-Za-z0-9._-]{1,128}$ && $1 != . && $1 != .. ]] || die "invalid backstore name: $1"
}

check_iqn() {
	[[ $1 =~ ^[A-Za-z0-9.:-]{1,223}$ && $1 != . && $1 != .. ]] || die "invalid IQN: $1"
}

# The directory of a file backstore, in name order of its containers.
backstore_dir() {
	local dir
	for dir in "$CONFIGFS_ROOT"/target/core/fileio_*/"$1"; do
		if [[ -d $dir ]]; then
			printf '%s\n' "$dir"
			return 0
		fi
	done
	die "backstore not found: $1"
}

update_lun_size() {
	[[ $# -eq 2 ]] || die "usage: update-lun-size NAME BYTES"
	check_name "$1"
	[[ $2 =~ ^[1-9][0-9]*$ ]] || die "invalid size: $2"
	local dir
	dir=$(backstore_dir "$1")
	printf 'fd_dev_size=%s' "$2" >"$dir/control"
	grep -Eq "(^|[[:space:]])Size: $2([^0-9]|$)" "$dir/info" || die "size of $1 did not change"
}

set_provisioning_type() {
	[[ $# -eq 2 ]] || die "usage: set-provisioning-type NAME thick|thin"
	check_name "$1"
	local digit
	case $2 in
	thick) digit=1 ;;
	thin) digit=2 ;;
	*) die "unknown provisioning type: $2" ;;
	esac
	local dir
	dir=$(backstore_dir "$1")
	printf '%s\n' "$digit" >"$dir/attrib/provisioning_type"
}

# Remote addresses come from the ACL's session information, the local ones
# from the established connections to the portal port with that remote end.
get_session_info() {
	[[ $# -eq 2 ]] || die "usage: get-session-info TARGET INITIATOR"
	check_iqn "$1"
	check_iqn "$2"
	local info="$CONFIGFS_ROOT/target/iscsi/$1/tpgt_1/acls/$2/info"
	[[ -r $info ]] || die "no session information: $info"
	local remote local_addr
	while read -r remote; do
		[[ -n $remote ]] || continue
		local_addr=$(ss -Htn state established "( sport = :$PORTAL_PORT )" 2>/dev/null |
			awk -v r="$remote" '{ n = split($4, p, ":"); a = substr($4, 1, length($4) - length(p[n]) - 1);
				m = split($3, q, ":"); l = substr($3, 1, length($3) - length(q[m]) - 1);
				gsub(/^\[|\]$/, "", a); gsub(/^\[|\]$/, "", l); if (a == r) { print l; exit } }')
		[[ -n $local_addr ]] && printf 'Remote=%s,Local=%s\n' "$remote" "$local_addr"
	done < <(awk '$1 == "Address" { print $2 }' "$info")
}

# Every target portal group of the saved configuration gets the performance
# settings the service gives new targets. Written to a temporary file beside
# it and renamed over, so a failure leaves the old file.
migrate_performance_params() {
	[[ $# -eq 0 ]] || die "usage: migrate-host-group-performance-params"
	if [[ ! -e $SAVECONFIG ]]; then
		echo "no saved configuration at $SAVECONFIG; nothing to migrate"
		return 0
	fi
	python3 - "$SAVECONFIG" <<'EOF'
import json, os, sys, tempfile
path = sys.argv[1]
with open(path) as f:
    doc = json.load(f)
attributes = {"default_cmdsn_depth": 128}
parameters = {"FirstBurstLength": "262144", "InitialR2T": "No", "MaxOutstandingR2T": "32",
              "MaxRecvDataSegmentLength": "262144"}
changed = 0
for target in doc.get("targets", []):
    if target.get("fabric") != "iscsi":
        continue
    for tpg in target.get("tpgs", []):
        before = json.dumps(tpg, sort_keys=True)
        tpg.setdefault("attributes", {}).update(attributes)
        tpg.setdefault("parameters", {}).update(parameters)
        if json.dumps(tpg, sort_keys=True) != before:
            changed += 1
directory = os.path.dirname(os.path.abspath(path))
fd, tmp = tempfile.mkstemp(prefix=".saveconfig.", dir=directory)
try:
    with os.fdopen(fd, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.chmod(tmp, os.stat(path).st_mode & 0o7777)
    os.rename(tmp, path)
except BaseException:
    os.unlink(tmp)
    raise
print(f"migrated performance parameters of {changed} target portal groups")
EOF
}

[[ $# -ge 1 ]] || die "usage: configfs.sh VERB ARGS..."
verb=$1
shift
case $verb in
update-lun-size) update_lun_size "$@" ;;
set-provisioning-type) set_provisioning_type "$@" ;;
get-session-info) get_session_info "$@" ;;
migrate-host-group-performance-params) migrate_performance_params "$@" ;;
*) die "unknown verb: $verb" ;;
esac
