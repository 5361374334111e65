/*
 * Runs the external storage tool and turns its JSON output into ExtStorage values. ListExtStorage
 * starts the tool through RunTool, turns a failed run into a timeout or unavailable error, and
 * otherwise hands the standard output to ParseExtStorageList. That function walks the list with
 * small typed field readers, which leave a target at its default when the key is absent or null
 * and throw an invalid error when the type is wrong. One mistyped field therefore rejects the
 * whole list.
 */
#include "internal/usb/usb.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::usb {

namespace errors = vask::errors;
using nlohmann::json;

namespace {

struct RunResult {
  std::string out;
  std::string err;
  std::string failure;  // empty on success
  bool timed_out = false;
};

// Runs the tool with an argument vector (no shell) and collects its output.
RunResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  osext::RunOptions options;
  options.max_output = kMaxToolOutput;
  options.timeout = timeout;
  auto r = osext::Run(argv, options);
  return {std::move(r.out), std::move(r.err), r.Failure(argv), r.timed_out};
}

[[noreturn]] void Mistyped(const json& v, std::string_view key, std::string_view want) {
  throw errors::Invalid(fmt::format("cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
}

// Folds an absent key and an explicit null into nullptr, so the readers below treat both as "not
// given". The pointer refers into obj and must not outlive it.
const json* Field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void Text(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v) return;
  if (!v->is_string()) Mistyped(*v, key, "string");
  out = v->get<std::string>();
}

// The parser stores a literal without a minus sign as unsigned, so for an unsigned T a size of -1
// is refused while 18446744073709551615 still fits. A fraction such as 1.5 is refused for either
// kind of T.
template <typename T>
void Integer(const json& obj, std::string_view key, T& out) {
  const json* v = Field(obj, key);
  if (!v) return;
  if constexpr (std::is_unsigned_v<T>) {
    if (!v->is_number_unsigned()) Mistyped(*v, key, "uint64");
    out = v->get<T>();
  } else {
    if (!v->is_number_integer()) Mistyped(*v, key, "int64");
    out = v->get<T>();
  }
}

// A number kept as its text; a text holding a number is taken as it is.
void NumberText(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v) return;
  if (v->is_number()) {
    out = v->dump();
    return;
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // With exceptions off, a failed parse gives a discarded value. The whole text has to be one
    // JSON number: "63000000000" is kept unchanged, "12abc" is refused.
    json parsed = json::parse(s, nullptr, false);
    if (!s.empty() && !parsed.is_discarded() && parsed.is_number()) {
      out = s;
      return;
    }
    throw errors::Invalid(fmt::format("invalid number literal {:?} in field {}", s, key));
  }
  Mistyped(*v, key, "number");
}

void RequireObject(const json& v, std::string_view what) {
  if (!v.is_object()) Mistyped(v, what, "object");
}

}  // namespace

std::vector<ExtStorage> ParseExtStorageList(std::string_view text) {
  json doc;
  try {
    // Empty text is a parse error too, so a tool that prints nothing does not pass for an empty
    // list.
    doc = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    throw errors::Invalid(e.what());
  }
  std::vector<ExtStorage> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) Mistyped(doc, "list", "array");
  for (const json& item : doc) {
    ExtStorage s;
    if (item.is_null()) {
      // A null entry keeps its place in the result as a storage with default fields; a null child
      // below is treated alike.
      out.push_back(s);
      continue;
    }
    RequireObject(item, "storage");
    if (const json* d = Field(item, "disk_info")) {
      RequireObject(*d, "disk_info");
      Text(*d, "path", s.disk_info.path);
      Text(*d, "model", s.disk_info.model);
      Text(*d, "vendor", s.disk_info.vendor);
      Integer(*d, "size", s.disk_info.size);
      Text(*d, "serial", s.disk_info.serial);
    }
    if (const json* cs = Field(item, "children")) {
      if (!cs->is_array()) Mistyped(*cs, "children", "array");
      for (const json& c : *cs) {
        ExtStorageChild child;
        if (!c.is_null()) {
          RequireObject(c, "children");
          Text(c, "path", child.path);
          Integer(c, "size", child.size);
          Text(c, "partuuid", child.part_uuid);
          Text(c, "uuid", child.uuid);
          Text(c, "fstype", child.fs_type);
          Text(c, "mountpoint", child.mount_point);
          NumberText(c, "fssize", child.fs_size);
          NumberText(c, "fsused", child.fs_used);
          Text(c, "label", child.label);
          Text(c, "rw_status", child.rw_status);
        }
        s.children.push_back(std::move(child));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ExtStorage> ListExtStorage(std::chrono::milliseconds timeout) {
  RunResult r = RunTool({std::string(kExtStorageTool), "list"}, timeout);
  if (!r.failure.empty()) {
    // Standard output comes before standard error in the message, whichever the tool wrote first.
    throw errors::Error(r.timed_out ? errors::Kind::kTimeout : errors::Kind::kUnavailable,
                        fmt::format("list usb failed: {}: {}", r.failure, r.out + r.err));
  }
  try {
    return ParseExtStorageList(r.out);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "unmarshal usb list result failed");
  }
}

}  // namespace sundrel::usb
