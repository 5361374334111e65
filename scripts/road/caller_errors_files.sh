# Road steps of this family; sourced by scripts/main_road.sh.
# Requests on drive items that are the caller's mistake: each answers its
# 4xx, and no answer names a server path (the pools' "/volume" or the
# sandbox). Everything is made in the folder t-callers of team and removed
# at the end.

# refused STATUS: the last answer has that status and names no server path.
refused() {
  expect "$1"
  if grep -q -e '/volume' -e "${SUNDREL_SANDBOX:?}" "$work/body"; then fail "the answer names a server path: $last"; fi
}

step "t. a folder t-callers in team with a file, and links in it that loop (as an SMB user makes them)"
call POST "$(item "$team" t-callers "?newFolder=true")" "$editor"
expect 200 201
make_file "$work/small.txt" 16
put "$work/small.txt" "$editor" '{"dir": "/t-callers", "shared-drive": "team"}'
callers_dir=$(find /volume -xdev -type f -path '*/.sundrel/team/.data/t-callers/small.txt' -print -quit 2>/dev/null || true)
[[ -n "$callers_dir" ]] || fail "the backing folder of team/t-callers was not found below /volume"
callers_dir=$(dirname "$callers_dir")
ln -s ring2 "$callers_dir/ring1"
ln -s ring1 "$callers_dir/ring2"
long=$(printf 'n%.0s' {1..300})

step "t. a thumbnail of a missing file is not found (GET .../files/t-callers%2Fmissing.jpg/thumbnail)"
call GET "$(item "$team" t-callers/missing.jpg /thumbnail)" "$editor"
refused 404

step "t. a path through a link loop is refused, one through a file not found (GET .../files/t-callers%2Fring1%2Fx)"
call GET "$(item "$team" t-callers/ring1/x)" "$editor"
refused 403
call GET "$(item "$team" t-callers/small.txt/x)" "$editor"
refused 404

step "t. an unknown archive format is refused (GET .../files/t-callers/content?algo=rar, POST /api/v1/archives)"
call GET "$(item "$team" t-callers "/content?algo=rar")" "$editor"
refused 400
call POST "$internal/v1/archives" "$editor" -H 'Content-Type: application/json' \
  --data '{"resourcePath": "/shared/team/t-callers", "algo": "rar"}'
refused 400

step "t. activities and the playlist of a 300-byte name are refused (GET .../activities, .../streaming/vod.m3u8)"
call GET "$(item "$team" "t-callers/$long" /activities)" "$editor"
refused 400
call GET "$(item "$team" "t-callers/$long.mp4" /streaming/vod.m3u8)" "$editor"
refused 400

step "t. a batch copy of a missing source is not found, a folder moved into itself refused (POST /api/v2/file-batch-operation)"
body=$(jq -nc --arg d "$team" '{paths: [{from: {driveId: $d, path: "/t-callers/missing.txt"}, to: {driveId: $d, path: "/t-callers/copy.txt"}}]}')
call POST "$internal/v2/file-batch-operation?action=copy" "$editor" -H 'Content-Type: application/json' --data "$body"
refused 404
body=$(jq -nc --arg d "$team" '{paths: [{from: {driveId: $d, path: "/t-callers"}, to: {driveId: $d, path: "/t-callers/inner"}}]}')
call POST "$internal/v2/file-batch-operation?action=move" "$editor" -H 'Content-Type: application/json' --data "$body"
refused 400
call GET "$(item "$team" t-callers/small.txt)" "$editor"
expect 200

step "t. a purge of a name not in the trash is not found (DELETE /api/v1/trash-resources/trash/shared/team/t-not-there.txt)"
call DELETE "$internal/v1/trash-resources/trash/shared/team/t-not-there.txt" "$editor"
refused 404

step "t. t-callers removed (DELETE .../files/t-callers, then from the trash)"
rm -f "$callers_dir/ring1" "$callers_dir/ring2"
call DELETE "$(item "$team" t-callers)" "$editor"
expect 200
call DELETE "$internal/v1/trash-resources/trash/shared/team/t-callers" "$editor"
expect 200 404
