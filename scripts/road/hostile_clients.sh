# Clients that misbehave, by intent or by accident; sourced by
# scripts/main_road.sh once docs/big.bin (20 MiB) is in the drive team. A
# request with one header field longer than a message holds is refused on
# both servers, downloads cut short after their first bytes end only their
# answer, and the program answers on after each.

answers_on() {
  call GET "$public/v1/health" ""
  [[ "$code" == 200 ]] || fail "the program no longer answers after $1: $last"
  call GET "$(item "$team" docs/big.bin)" "$editor"
  [[ "$code" == 200 ]] || fail "the internal server no longer answers after $1: $last"
}

step "h. one header field longer than a message holds is refused on both servers (431), the program answers on"
printf 'X-Big: %s\r\n' "$(head -c 70000 /dev/zero | tr '\0' 'v')" >"$work/big-header"
for url in "$public/v1/health" "$internal/v2/storage"; do
  code=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code}' -H @"$work/big-header" "$url" 2>"$work/curl.err") ||
    code="no answer ($(tr '\n' ' ' <"$work/curl.err"))"
  [[ "$code" == 431 ]] || fail "a 70,000-byte header field to $url answered $code, not 431"
  answers_on "a long header field to $url"
done

step "h. downloads whose clients close after their first bytes end only their answer (item content, v1 file, zip)"
# curl stops once head has taken its bytes and gone: the connection closes
# with most of the body unsent.
for url in "$(item "$team" docs/big.bin /content)" "$internal/v1/files/shared/team/docs/big.bin" \
  "$(item "$team" docs "/content?algo=zip")"; do
  for _ in 1 2 3; do
    (curl -sS --max-time 30 -H "X-UserId: $editor" "$url" 2>/dev/null || true) | head -c 300 >/dev/null
  done
  answers_on "cut downloads of $url"
done
