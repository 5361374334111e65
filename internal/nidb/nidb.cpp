/*
 * Turns a hardware system id into a device entry by way of the model table, an in-memory cache and
 * up to two HTTP reads. GetNIDBInfo answers from the cache or calls Fetch, which downloads through
 * Get and hands the matching JSON object to FromDevice. Errors from a download or a decode are
 * wrapped with a prefix naming the step. The mutex guards just the cache, since settings and clock
 * are not written after construction.
 */
#include "internal/nidb/nidb.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/uuid/uuid.h"
#include "vask/errors/error.h"
#include "vask/http/client/client.h"
#include "vask/strings/strings.h"

namespace sundrel::nidb {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
using json = nlohmann::json;

// A status other than 200 is no failure at this level; Fetch decides what it means for each URL.
struct Answer {
  long status = 0;
  std::string body;
};

// One plain GET; a transport failure (also a body over the bound) throws.
Answer Get(const std::string& url, const Settings& s) {
  namespace transfer = vask::http::client;
  transfer::Request req{.url = url};
  req.timeout = s.timeout;
  req.max_body = s.max_body;
  try {
    transfer::Response resp = transfer::Perform(vask::ctx::Background(), req);
    return Answer{resp.status, std::move(resp.body)};
  } catch (const transfer::TransferError& e) {
    if (e.failure() == transfer::Failure::kTooLarge) {
      throw Error(Kind::kInvalid, fmt::format("Get \"{}\": body larger than {} bytes", url, s.max_body));
    }
    if (e.failure() == transfer::Failure::kInternal) throw vask::errors::Internal("curl init failed");
    throw Error(Kind::kUnavailable, fmt::format("Get \"{}\": {}", url, e.curl_text()));
  }
}

// A missing key and a null both give an empty string, but another type throws: {"id": 5} ends as
// "json: field id is not a string".
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw Error(Kind::kInvalid, fmt::format("json: field {} is not a string", key));
  return it->get<std::string>();
}

Info FromDevice(const std::string& guid, const json& d) {
  if (!d.is_object()) throw Error(Kind::kInvalid, "json: device is not an object");
  Info info;
  info.guid = guid;
  info.id = Text(d, "id");
  // Missing or non-object "images" leaves its strings empty. The braces fill the struct in
  // declaration order, so reordering its fields would mix up the values.
  if (auto it = d.find("images"); it != d.end() && it->is_object()) {
    info.images = {Text(*it, "default"), Text(*it, "nopadding"), Text(*it, "topology")};
  }
  if (auto it = d.find("product"); it != d.end() && it->is_object()) {
    info.product = {Text(*it, "abbrev"), Text(*it, "name")};
  }
  return info;
}

}  // namespace

std::string ToJSON(const Info& i) {
  return json{{"guid", i.guid},
              {"id", i.id},
              {"images", {{"default", i.images.default_image}, {"nopadding", i.images.nopadding}, {"topology", i.images.topology}}},
              {"product", {{"abbrev", i.product.abbrev}, {"name", i.product.name}}}}
      .dump();
}

Lookup::Lookup(Settings settings, ClockFn now) : settings_(std::move(settings)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Info Lookup::GetNIDBInfo(std::int64_t sysid) {
  auto model = settings_.models.find(sysid);
  if (model == settings_.models.end()) throw vask::errors::Invalid("invalid sysid");
  const std::string guid = model->second;
  // Taken before the fetch, so the entry's age counts from the start of the request.
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(guid); it != cache_.end()) {
      // The bound is strict: an entry aged exactly 24 hours is stale and gets erased, so a failed
      // refetch leaves nothing behind.
      if (now - it->second.at < kCacheTTL) return it->second.info;
      cache_.erase(it);
    }
  }
  Info info = Fetch(guid);
  // The lock is taken anew, so two callers that miss together both fetch, and the later one to
  // store wins.
  std::lock_guard lock(mu_);
  cache_[guid] = Entry{info, now};
  return info;
}

Info Lookup::Fetch(const std::string& guid) const {
  // The GUID becomes part of a URL path: only a UUID text is asked for.
  if (guid.size() != 36 || !model::Uuid::Parse(guid)) throw vask::errors::Invalid("invalid sysid");
  const std::string host(vask::strings::TrimRight(settings_.host, "/"));
  Answer pub;
  try {
    pub = Get(host + "/fingerprint/qx/public.json", settings_);
  } catch (const std::exception& e) {
    throw Error("fetch public devices", e);
  }
  // Another status falls through to the device's own document, while a 200 with an undecodable
  // body throws without that fallback.
  if (pub.status == 200) {
    json list;
    try {
      list = json::parse(pub.body);
      if (!list.is_object()) throw Error(Kind::kInvalid, "json: list is not an object");
    } catch (const std::exception& e) {
      throw Error("decode public", e);
    }
    if (auto devices = list.find("devices"); devices != list.end() && devices->is_array()) {
      for (const json& d : *devices) {
        if (!d.is_object()) continue;
        auto guids = d.find("guids");
        if (guids == d.end() || !guids->is_array()) continue;
        for (const json& g : *guids) {
          if (g.is_string() && g.get<std::string>() == guid) {
            try {
              // The first match ends the search, even when decoding it throws.
              return FromDevice(guid, d);
            } catch (const std::exception& e) {
              throw Error("decode public", e);
            }
          }
        }
      }
    }
  }
  Answer own;
  try {
    own = Get(fmt::format("{}/fingerprint/qx/guids/{}.json", host, guid), settings_);
  } catch (const std::exception& e) {
    throw Error("get internal device", e);
  }
  if (own.status != 200) throw vask::errors::NotFound(fmt::format("device with GUID {} not found", guid));
  try {
    json doc = json::parse(own.body);
    if (!doc.is_object()) throw Error(Kind::kInvalid, "json: document is not an object");
    auto d = doc.find("device");
    // A document without "device" gives an Info holding just the GUID, which is then cached;
    // "device": null throws in FromDevice.
    return FromDevice(guid, d == doc.end() ? json::object() : *d);
  } catch (const std::exception& e) {
    throw Error("decode device", e);
  }
}

}  // namespace sundrel::nidb
