// Plays the guest page of a password share link the way a browser does:
// fetch with an "Origin" header and no console user. Input: one JSON
// argument {base, token, password, folder, file, query}. Output: one JSON
// line per step, {"step", "status", ...}; the exit code is 0 when every
// step ran.

const opts = JSON.parse(process.argv[2]);
const origin = "http://guest.example";
const api = `${opts.base}/api/v1/file-sharing/public`;
const q = (extra = "") => `?token=${encodeURIComponent(opts.token)}${extra}`;
let jwt = "";

function report(step, res, extra = {}) {
  console.log(JSON.stringify({ step, status: res.status, ...extra }));
}

async function call(method, path, { body, headers = {} } = {}) {
  const h = { Origin: origin, ...headers };
  if (jwt) h.JWT = jwt;
  if (body !== undefined) h["Content-Type"] = "application/json";
  return fetch(`${api}/${path}`, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

try {
  let res = await call("GET", `link-info${q()}`);
  const info = await res.json();
  report("link-info", res, { authType: info.data?.authType });

  res = await call("POST", `auth${q()}`, { body: { authType: "password", password: opts.password } });
  const auth = await res.json();
  jwt = auth.data?.accessToken ?? "";
  report("auth", res, { gotToken: jwt.length > 0 });

  res = await call("GET", `resources${q()}`);
  const list = await res.json();
  report("listing", res, { paths: (list.data?.items ?? []).map((i) => i.path) });

  res = await call("GET", `files/${opts.file}${q()}`, { headers: { Range: "bytes=0-6" } });
  report("range", res, { body: await res.text() });

  res = await call("GET", `files/${opts.folder}${q("&algo=zip")}`);
  const zip = Buffer.from(await res.arrayBuffer());
  report("zip", res, { magic: zip.subarray(0, 2).toString("latin1") });

  res = await call("POST", `archives${q()}`, { body: { Algo: "zip", Files: [opts.folder] } });
  const location = res.headers.get("location") ?? "";
  report("archive", res, { body: await res.text() });
  const archivePath = location.split("/public/archives/")[1] ?? "";

  const seen = [];
  for (let i = 0; i < 200; i++) {
    res = await call("GET", `archive-task-status/${archivePath}${q()}`);
    await res.text();
    if (seen[seen.length - 1] !== res.status) seen.push(res.status);
    if (res.status !== 202) break;
    await sleep(100);
  }
  console.log(JSON.stringify({ step: "status", statuses: seen }));

  res = await call("GET", `archives/${archivePath}${q()}`);
  const stored = Buffer.from(await res.arrayBuffer());
  report("archive-download", res, { magic: stored.subarray(0, 2).toString("latin1") });

  res = await call("GET", `search${q(`&query=${encodeURIComponent(opts.query)}`)}`);
  const found = await res.json();
  report("search", res, { paths: (found.data ?? []).map((i) => i.path) });
} catch (e) {
  console.log(JSON.stringify({ step: "error", message: String(e) }));
  process.exit(1);
}
