#!/usr/bin/env bash
# Runs scripts/check_skips.sh on small planted ctest logs and checks that it
# passes skips no install could prevent (a missing capability, the child half
# of another test) and fails one that setup.sh's packages would have let run.
#
#   bash scripts/check_skips_test.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/check_skips.sh"
source "$here/check_cases.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# plant FILE NAME REASON...: a ctest log of one passed test and, per
# NAME:REASON pair, one skipped test with that reason.
plant() {
  local file=$1 n=1
  shift
  {
    printf '1/9 Testing: Suite.Runs\n1/9 Test: Suite.Runs\nOutput:\n[ RUN      ] Suite.Runs\n[       OK ] Suite.Runs (1 ms)\n<end of output>\n'
    for entry in "$@"; do
      n=$((n + 1))
      local name=${entry%%:*} reason=${entry#*:}
      printf '%d/9 Testing: %s\n%d/9 Test: %s\nOutput:\n[ RUN      ] %s\n../x/x_test.cpp:12: Skipped\n%s\n\n[  SKIPPED ] %s (0 ms)\n<end of output>\n' \
        "$n" "$name" "$n" "$name" "$name" "$reason" "$name"
    done
  } >"$file"
}

plant "$work/none.log"
expect_check "no skip" bash "$check" "$work/none.log" -- 0 "0 skipped, 0 for a reason"
plant "$work/allowed.log" "Cap.Raises:CAP_SYS_RESOURCE is not in this process's permitted set" \
  "Child.Half:runs only as the child of TwoSandboxes"
expect_check "a missing capability and a child half" bash "$check" "$work/allowed.log" -- 0 "2 skipped, 0 for a reason"
plant "$work/tool.log" "Cap.Raises:CAP_SYS_RESOURCE is not in this process's permitted set" \
  "Nfs.Exports:needs the sandbox and the NFS tools (nfs-kernel-server)"
expect_check "a missing package" bash "$check" "$work/tool.log" -- 1 "SKIPPED WITHOUT CAUSE: Nfs.Exports: needs the sandbox"
plant "$work/pg.log" "Db.Rows:no PostgreSQL"
expect_check "no database" bash "$check" "$work/pg.log" -- 1 "1 skipped, 1 for a reason setup.sh could remove"

plant "$work/fuse.log" "Crypt.Locks:FUSE is unavailable here"
expect_check "no FUSE device" bash "$check" "$work/fuse.log" -- 1 "SKIPPED WITHOUT CAUSE: Crypt.Locks: FUSE is unavailable here"
plant "$work/fusemount.log" "View.Mounts:this system cannot mount a FUSE file system"
expect_check "no FUSE mount" bash "$check" "$work/fusemount.log" -- 1 "1 skipped, 1 for a reason setup.sh could remove"
plant "$work/s3.log" "S3.Buckets:S3 front: s3 front: no start line (is scripts/js installed?)"
expect_check "no S3 front" bash "$check" "$work/s3.log" -- 1 "SKIPPED WITHOUT CAUSE: S3.Buckets: S3 front"

finish_cases
