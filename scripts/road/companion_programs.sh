# The companion programs' road steps; sourced by scripts/main_road.sh after
# its media and photo backup steps (it takes their users, drive and clip).
# A phone photo whose capture date only its Exif metadata holds is sorted by
# organize into the month imgstamp read from it, and a clip's stream is made
# by the transcoder started through nicewrap, as the run's log says.

cp_device=road-phone-0002
cp_backup="$internal/v2/photo-backup/$cp_device"

step "cp. imgstamp and nicewrap are installed beside sundrel"
for program in imgstamp nicewrap; do
  [[ -x "$ROAD_BUILD/cmd/sundrel/$program" ]] || fail "no $program in $ROAD_BUILD/cmd/sundrel"
done

step "cp. the owner's backup folder /Stamped for $cp_device (POST /api/v2/photo-backup/:deviceId/folder)"
call POST "$cp_backup/folder" "$owner" -H 'Content-Type: application/json' --data '{"path": "/Stamped"}'
expect 201

step "cp. a photo dated 2019-05-17 in its Exif only, backed up without a date (tus, POST /api/v1/files)"
command -v exiftool >/dev/null || fail "no exiftool on the road's PATH ($PATH)"
stamped="$work/media/stamped.jpg"
picture "$stamped" 320x240
exiftool -q -overwrite_original '-DateTimeOriginal=2019:05:17 10:20:30' -- "$stamped" \
  || fail "exiftool did not tag $stamped"
put "$stamped" "$owner" '{"dir": "/Stamped", "photo-backup-local-id": "road-asset-2"}'

step "cp. organize sorts it by the date imgstamp read (POST, GET /api/v2/photo-backup/:deviceId/organize)"
call POST "$cp_backup/organize" "$owner"
expect 202
organized() {
  call GET "$cp_backup/organize" "$owner"
  [[ "$code" == 200 ]] && body_has '.state != "running"'
}
until_ok 60 "the organize run's end" organized
body_has '.state == "completed" and .total == 1 and .done == 1' || fail "organize ended otherwise: $last"

step "cp. the photo's hash names it in 2019/05 (GET /api/v2/photo-backup/:deviceId/query-files?hashes=)"
stamped_hash=$(xxh64 "$stamped")
sorted_found() {
  call GET "$cp_backup/query-files?hashes=$stamped_hash" "$owner"
  [[ "$code" == 200 ]] && body_has '.files | length == 1 and (.[0].path == "2019/05/stamped.jpg")'
}
until_ok 30 "the photo in 2019/05" sorted_found

step "cp. a clip's stream made through nicewrap (GET .../files/media%2Fcompanion.mp4/streaming/vod.m3u8)"
companion="$work/media/companion.mp4"
cp "$clip" "$companion"
put "$companion" "$editor" '{"dir": "/media", "shared-drive": "team"}'
companion_playlist() {
  call GET "$(item "$team" media/companion.mp4 /streaming/vod.m3u8)" "$editor"
  [[ "$code" != 409 ]]
}
until_ok 30 "the companion clip's playlist" companion_playlist
expect 200
[[ "$(head -n1 "$work/body" | tr -d '\r')" == "#EXTM3U" ]] || fail "not a playlist: $last"
log_folder=$(jq -r '.log.folder' "$SUNDREL_SANDBOX/state/sundrel/config.json")
made_by=$(grep -rhs 'streaming copy of .*/media/companion.mp4 made by' "$log_folder" | tail -n1)
[[ -n "$made_by" ]] || fail "no streaming copy of companion.mp4 in the logs of $log_folder"
[[ "$made_by" =~ made\ by\ [^\ ]*/nicewrap\ --cpus\ [0-9,-]+\ --\ [^\ ]*ffmpeg ]] \
  || fail "the stream was not made through nicewrap: $made_by"
