# shellcheck shell=bash disable=SC2034,SC2154 # sourced: main_road.sh sets the addresses, the users and `last`
# The analytics statistics' road steps; sourced by scripts/main_road.sh.
# Requests a browser makes through the console's proxy are counted as
# client connections and carried by the periodic report, which reaches the
# console core stand-in's trace sink with the routes' latency counts beside
# it (the dev run reports every 20 s and writes its connection records every
# 5 s: "analytics" of the stand-in's configuration).

analytics_chrome='Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36'

step "an. three requests as a browser over a direct connection (GET /api/v2/storage, X-QX-Connection-Type: direct)"
for _ in 1 2 3; do
  call GET "$internal/v2/storage" "$owner" -H 'X-QX-Connection-Type: direct' -A "$analytics_chrome"
  expect 200
done

# analytics_traces NAMESPACE: the payloads of the traces of that namespace the
# stand-in received, one JSON value a line.
analytics_traces() {
  ctl ncore requests 2>/dev/null | jq -c --arg ns "sundrel:application:$1" '
    .http_calls[]? | select(.path == "/traces" and .method == "PUT") | .body | fromjson
    | select(.meta.namespace == $ns) | .traces[0].payload.data | fromjson' 2>/dev/null
}

step "an. the report at the console core stand-in carries them as direct Chrome connections (ctl ncore requests)"
analytics_connections_reported() {
  local n
  n=$(analytics_traces report | jq -s '[.[] | .connections.conns.direct.chrome_times // 0] | add // 0')
  last="direct Chrome connections reported: ${n:-none}"
  [[ "${n:-0}" -ge 3 ]]
}
until_ok 90 "the three connections in a report" analytics_connections_reported

step "an. the routes' latency counts went with a report (namespace operations, GET /v2/storage)"
analytics_operations_reported() {
  local n
  n=$(analytics_traces operations |
    jq -s '[.[] | .operations[]? | select(.api_id == "/v2/storage" and .method == "GET") | .request_count] | add // 0')
  last="GET /v2/storage requests in the operations traces: ${n:-none}"
  [[ "${n:-0}" -ge 3 ]]
}
until_ok 90 "the storage route's requests in an operations trace" analytics_operations_reported
