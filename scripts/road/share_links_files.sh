# Road steps of this family; sourced by scripts/main_road.sh.
# Share links of a file, read and downloaded by a guest and by a signed-in
# recipient; a shared folder swapped for a link inside the drive (as an SMB
# user can do it) is listed to no guest. Everything is made in a folder of
# team named for this run and removed at the end.

# sl_refused: the last answer refuses (403 or 404), shows nothing of the
# folder the link leads to and names no server path.
sl_refused() {
  expect 403 404
  if grep -q -e '/volume' -e "${SUNDREL_SANDBOX:?}" -e 'sl-secret' "$work/body"; then
    fail "the answer shows what it must not: $last"
  fi
}

# sl_guest TOKEN: an access token of the public link TOKEN, in `sl_access`.
sl_guest() {
  call POST "$internal/v1/file-sharing/public/auth?token=$1" "" -H 'Origin: http://guest.example' \
    -H 'Content-Type: application/json' --data '{"authType": "public"}'
  expect 200
  sl_access=$(json '.data.accessToken // empty')
  [[ -n "$sl_access" ]] || fail "no access token: $last"
}

# sl_link BODY: a link made by ed; its id and token in `sl_id`, `sl_token`.
sl_link() {
  call POST "$internal/v1/file-sharing/links" "$editor" -H 'Content-Type: application/json' --data "$1"
  expect 200 201
  sl_id=$(json '.data.id // empty')
  sl_token=$(json '.data.token // empty')
  [[ -n "$sl_id" && -n "$sl_token" ]] || fail "no link id and token: $last"
}

sl="t-links-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
step "t. a folder $sl in team with two files, a folder shared and a folder other (as ed)"
call POST "$internal/v1/file-sharing/enable" "$owner"
expect 204 200
for d in "$sl" "$sl/shared" "$sl/other"; do
  call POST "$(item "$team" "$d" "?newFolder=true")" "$editor"
  expect 200 201
done
make_file "$work/sl-guest.bin" 70000
make_file "$work/sl-mine.bin" 30000
make_file "$work/sl-secret.txt" 64
put "$work/sl-guest.bin" "$editor" "$(jq -nc --arg d "/$sl" '{dir: $d, "shared-drive": "team"}')"
put "$work/sl-mine.bin" "$editor" "$(jq -nc --arg d "/$sl" '{dir: $d, "shared-drive": "team"}')"
put "$work/sl-guest.bin" "$editor" "$(jq -nc --arg d "/$sl/shared" '{dir: $d, "shared-drive": "team"}')"
put "$work/sl-secret.txt" "$editor" "$(jq -nc --arg d "/$sl/other" '{dir: $d, "shared-drive": "team"}')"
sl_dir=$(find /volume -xdev -type f -path "*/.sundrel/team/.data/$sl/sl-mine.bin" -print -quit 2>/dev/null || true)
[[ -n "$sl_dir" ]] || fail "the backing folder of team/$sl was not found below /volume"
sl_dir=$(dirname "$sl_dir")

step "t. a public link of a file, read and downloaded by a guest (GET /api/v1/file-sharing/public/resources, files)"
sl_link "$(jq -nc --arg p "/shared/team/$sl/sl-guest.bin" '{type: "public", path: $p}')"
sl_file_link=$sl_id
sl_guest "$sl_token"
call GET "$internal/v1/file-sharing/public/resources?token=$sl_token" "" -H "JWT: $sl_access"
expect 200
body_has '.data.name == "sl-guest.bin" and .data.isDir == false and .data.size == 70000' ||
  fail "the guest reads the shared file otherwise: $last"
call GET "$internal/v1/file-sharing/public/files/sl-guest.bin?token=$sl_token" "" -H "JWT: $sl_access"
expect 200
[[ "$(sha "$work/body")" == "$(sha "$work/sl-guest.bin")" ]] || fail "the guest's bytes differ"
call GET "$internal/v1/file-sharing/public/files/sl-guest.bin?token=$sl_token" "" -H "JWT: $sl_access" \
  -H 'Range: bytes=100-199'
expect 206
cmp -s "$work/body" <(tail -c +101 "$work/sl-guest.bin" | head -c 100) || fail "the guest's range differs"

step "t. a users-only link of a file, read and downloaded by its recipient olga (GET /api/v1/file-sharing/links/:id/...)"
sl_link "$(jq -nc --arg p "/shared/team/$sl/sl-mine.bin" --arg o "$owner" '{type: "users-only", path: $p, sharedWith: [$o]}')"
sl_mine_link=$sl_id
call GET "$internal/v1/file-sharing/links/$sl_id/resources/" "$owner"
expect 200
body_has '.data.name == "sl-mine.bin" and .data.isDir == false and .data.size == 30000' ||
  fail "the recipient reads the shared file otherwise: $last"
call GET "$internal/v1/file-sharing/links/$sl_id/files/sl-mine.bin" "$owner"
expect 200
[[ "$(sha "$work/body")" == "$(sha "$work/sl-mine.bin")" ]] || fail "the recipient's bytes differ"

step "t. a public link of $sl/shared, listed by a guest, then swapped for a link to other in the drive (as an SMB user)"
sl_link "$(jq -nc --arg p "/shared/team/$sl/shared" '{type: "public", path: $p}')"
sl_folder_link=$sl_id
sl_guest "$sl_token"
call GET "$internal/v1/file-sharing/public/resources/shared?token=$sl_token" "" -H "JWT: $sl_access"
expect 200
body_has '[.data.items[]? | select(.name == "sl-guest.bin")] | length == 1' || fail "the guest's listing: $last"
rm -r "$sl_dir/shared"
ln -s other "$sl_dir/shared"

step "t. the swapped folder is listed, searched and downloaded to no guest (GET .../public/resources/shared: 403)"
for route in "resources/shared" "resources" "resources/shared/sl-secret.txt" "files/shared/sl-secret.txt" \
  "files/shared?algo=zip"; do
  call GET "$internal/v1/file-sharing/public/$route?token=$sl_token" "" -H "JWT: $sl_access"
  sl_refused
done
call GET "$internal/v1/file-sharing/public/search?query=secret&type=&token=$sl_token" "" -H "JWT: $sl_access"
if grep -q 'sl-secret' "$work/body"; then fail "the search shows the other folder: $last"; fi

step "t. a link on the swapped folder is refused when it is made (POST /api/v1/file-sharing/links: 403)"
call DELETE "$internal/v1/file-sharing/links/$sl_folder_link" "$editor"
expect 200 204
call POST "$internal/v1/file-sharing/links" "$editor" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg p "/shared/team/$sl/shared" '{type: "public", path: $p}')"
sl_refused

step "t. the links and the folder $sl removed"
for id in "$sl_file_link" "$sl_mine_link"; do
  call DELETE "$internal/v1/file-sharing/links/$id" "$editor"
  expect 200 204
done
rm "$sl_dir/shared"
call DELETE "$(item "$team" "$sl")" "$editor"
expect 200
