# Road steps of this family; sourced by scripts/main_road.sh.
# A tus upload whose client lost the answer of its last chunk: the finished
# upload still answers its final offset, the repeated chunk is answered done
# and the drive holds one file; an upload into a link loop is refused at its
# creation. Everything is made in the folder t-resume of team and removed at
# the end.

# no_server_path: the last answer names no server path.
no_server_path() {
  if grep -q -e '/volume' -e "${SUNDREL_SANDBOX:?}" "$work/body" "$work/headers"; then
    fail "the answer names a server path: $last"
  fi
}

step "t. a folder t-resume in team (POST .../files/t-resume?newFolder=true)"
call POST "$(item "$team" t-resume "?newFolder=true")" "$editor"
expect 200 201

step "t. a tus upload of 6 bytes into t-resume, sent in two chunks (POST, PATCH /api/v1/files)"
printf 'abcdef' >"$work/twice.bin"
call POST "$internal/v1/files" "$editor" -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 6' \
  -H "Upload-Metadata: filename $(b64 twice.bin),dir $(b64 /t-resume),shared-drive $(b64 team),checksum $(b64 "$(crc "$work/twice.bin")")"
expect 201
resume_location=$(header Location)
resume_location=/api${resume_location#*/api}
[[ "$resume_location" == /api/v1/files/* ]] || fail "no upload location: $last"
resume_url="$internal${resume_location#/api}"
tus_chunk() {
  call PATCH "$resume_url" "$editor" -H 'Tus-Resumable: 1.0.0' -H 'Content-Type: application/offset+octet-stream' \
    -H "Upload-Offset: $1" --data-binary "$2"
}
tus_chunk 0 abc
expect 204
tus_chunk 3 def
expect 204
[[ "$(header Upload-Offset)" == 6 ]] || fail "the last chunk did not reach offset 6: $last"
completed "$resume_location" "$editor"

step "t. HEAD after the finish answers the final offset (HEAD /api/v1/files/:id)"
call HEAD "$resume_url" "$editor" -H 'Tus-Resumable: 1.0.0'
expect 200
[[ "$(header Upload-Offset)" == 6 && "$(header Upload-Length)" == 6 ]] ||
  fail "not the final offset: $last $(tr '\r\n' '  ' <"$work/headers")"
no_server_path

step "t. the last chunk sent again is answered done and leaves one file (PATCH /api/v1/files/:id)"
tus_chunk 3 def
expect 204
[[ "$(header Upload-Offset)" == 6 ]] || fail "the repeated chunk was not answered done: $last"
call GET "$(item "$team" t-resume /children)" "$editor"
expect 200
body_has '[.. | objects | select((.name? // "") | startswith("twice"))] | map(.name) == ["twice.bin"]' ||
  fail "the drive does not hold exactly one twice.bin: $last"
call GET "$(item "$team" t-resume/twice.bin /content)" "$editor"
expect 200
[[ "$(cat "$work/body")" == abcdef ]] || fail "the file's bytes changed: $(head -c 64 "$work/body")"

step "t. an upload into a link loop is refused at its creation (POST /api/v1/files, dir /t-resume/ring1)"
resume_dir=$(find /volume -xdev -type f -path '*/.sundrel/team/.data/t-resume/twice.bin' -print -quit 2>/dev/null || true)
[[ -n "$resume_dir" ]] || fail "the backing folder of team/t-resume was not found below /volume"
resume_dir=$(dirname "$resume_dir")
ln -s ring2 "$resume_dir/ring1"
ln -s ring1 "$resume_dir/ring2"
call POST "$internal/v1/files" "$editor" -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 6' \
  -H "Upload-Metadata: filename $(b64 looped.bin),dir $(b64 /t-resume/ring1),shared-drive $(b64 team),checksum $(b64 "$(crc "$work/twice.bin")")"
expect 403
no_server_path
call POST "$(item "$team" t-resume/ring1/looped.bin)" "$editor" -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 6'
expect 403
no_server_path

step "t. t-resume removed (DELETE .../files/t-resume, then from the trash)"
rm -f "$resume_dir/ring1" "$resume_dir/ring2"
call DELETE "$(item "$team" t-resume)" "$editor"
expect 200
call DELETE "$internal/v1/trash-resources/trash/shared/team/t-resume" "$editor"
expect 200 404
