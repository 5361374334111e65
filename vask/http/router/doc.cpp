/*
 * Builds an OpenAPI document as a JSON tree while routes are registered. Record adds the path and
 * its operation and keeps a pointer to that operation, which the annotation methods then fill, so
 * Record has to come before them. Configure adds the general information and the named schemas,
 * independently of the current operation. Copies of a Doc share one tree, but each has its own
 * prefix and current operation.
 */
#include "vask/http/router/doc.h"

#include <regex>

#include <nlohmann/json.hpp>

#include "vask/jsonx/jsonx.h"

namespace vask::http::router {

struct Doc::State {
  // std::map-backed objects keep the addresses of their members stable, so
  // the current operation can be held by pointer while paths are added.
  nlohmann::json doc = nlohmann::json{{"openapi", "3.0.3"}, {"paths", nlohmann::json::object()}};
};

namespace {

// The schema function works from the type alone and ignores its value pointer, hence the nullptr.
// Converting to plain json gives up the declaration order: the document's keys come out sorted.
nlohmann::json Schema(const DocValue& v) {
  nlohmann::ordered_json out;
  meta::ToOrderedJson(v.Schema(), nullptr, out);
  return nlohmann::json(out);
}

nlohmann::json Example(const DocValue& v) {
  nlohmann::ordered_json out;
  meta::ToJson(v.Example(), out);
  return nlohmann::json(out);
}

// Matching is exact and case-sensitive: "GET" gives "get", while "get" or "OPTIONS" gives an empty
// view.
std::string_view Slot(std::string_view method) {
  static const std::pair<std::string_view, std::string_view> kSlots[] = {
      {"GET", "get"},     {"PUT", "put"},     {"HEAD", "head"},     {"POST", "post"},
      {"PATCH", "patch"}, {"TRACE", "trace"}, {"DELETE", "delete"}, {"CONNECT", "connect"}};
  for (auto [m, s] : kSlots) {
    if (m == method) return s;
  }
  return {};
}

}  // namespace

Doc::Doc(std::string prefix) : state_(std::make_shared<State>()), prefix_(std::move(prefix)) {}

// The new prefix replaces the old one and is not appended to it. The copy also starts with the
// same current operation, until its own Record moves it on.
Doc Doc::WithPrefix(std::string prefix) const {
  Doc copy = *this;
  copy.prefix_ = std::move(prefix);
  return copy;
}

void Doc::Record(std::string_view method, std::string_view path, const std::vector<DocValue>& path_params) {
  std::string full = prefix_ + std::string(path);
  auto& paths = state_->doc["paths"];
  // The first Record for a path creates its item and parameters; later methods on the same path
  // reuse them, and their path_params are not looked at.
  if (!paths.contains(full)) {
    nlohmann::json item = nlohmann::json::object();
    // Variables are read from the full path, prefix included, and paired with path_params by
    // position. Prefix "/drives/{id}" with path "/files/{name}" therefore needs two values; with
    // any other count the item gets no parameters.
    static const std::regex kVar("\\{([a-zA-Z0-9]+)\\}");
    std::vector<std::string> names;
    for (std::sregex_iterator it(full.begin(), full.end(), kVar), end; it != end; ++it) names.push_back((*it)[1]);
    if (!names.empty() && names.size() == path_params.size()) {
      nlohmann::json params = nlohmann::json::array();
      for (std::size_t i = 0; i < names.size(); ++i) {
        params.push_back({{"name", names[i]}, {"in", "path"}, {"required", true}, {"schema", Schema(path_params[i])}});
      }
      item["parameters"] = std::move(params);
    }
    paths[full] = std::move(item);
  }
  std::string_view slot = Slot(method);
  if (slot.empty()) return;
  auto& op = paths[full][std::string(slot)];
  // Recording the same method and path again starts from an empty operation, dropping its earlier
  // annotations.
  op = nlohmann::json::object();
  operation_ = &op;
}

void Doc::Tag(const std::vector<std::string>& tags) {
  if (operation_ == nullptr) return;
  // The first push_back turns the missing, null entry into an array.
  for (const auto& t : tags) (*operation_)["tags"].push_back(t);
}

void Doc::Summary(std::string_view text) {
  if (operation_ != nullptr) (*operation_)["summary"] = std::string(text);
}

void Doc::Description(std::string_view text) {
  if (operation_ != nullptr) (*operation_)["description"] = std::string(text);
}

void Doc::OperationID(std::string_view text) {
  if (operation_ != nullptr) (*operation_)["operationId"] = std::string(text);
}

// Each call appends, so a parameter given twice is listed twice, unlike bodies and responses.
void Doc::Parameter(std::string_view in, std::string_view name, const DocValue& example, bool required) {
  if (operation_ == nullptr) return;
  (*operation_)["parameters"].push_back({{"name", std::string(name)},
                                         {"in", std::string(in)},
                                         {"required", required},
                                         {"schema", Schema(example)},
                                         {"example", Example(example)}});
}

void Doc::RequestBody(std::string_view media_type, const DocValue& example) {
  if (operation_ == nullptr) return;
  auto& body = (*operation_)["requestBody"];
  if (!body.contains("content")) body["content"] = nlohmann::json::object();
  auto& content = body["content"];
  std::string media(media_type);
  // The first example for a media type wins; later ones are ignored.
  if (content.contains(media)) return;
  content[media] = {{"schema", Schema(example)}, {"example", Example(example)}};
}

void Doc::ResponseJSON(int status, std::string_view description, const DocValue& value) {
  if (operation_ == nullptr) return;
  auto& responses = (*operation_)["responses"];
  if (responses.is_null()) responses = nlohmann::json::object();
  std::string code = std::to_string(status);
  // One response is kept per status code, the first recorded.
  if (responses.contains(code)) return;
  nlohmann::json media;
  // Text is taken as a reference to a schema, not as a string example: "#/components/schemas/Item"
  // becomes a $ref, with no example beside it.
  if (value.IsText()) {
    media = {{"schema", {{"$ref", value.Text()}}}};
  } else {
    media = {{"schema", Schema(value)}, {"example", Example(value)}};
  }
  responses[code] = {{"description", std::string(description)}, {"content", {{"application/json", media}}}};
}

void Doc::ResponseJSONRef(int status, std::string_view description, std::string_view ref) {
  ResponseJSON(status, description, DocValue(std::string(ref)));
}

void Doc::Configure(std::string_view description, std::string_view version, std::string_view title,
                    const std::vector<DocValue>& models) {
  auto& doc = state_->doc;
  doc["info"] = {{"title", std::string(title)}, {"description", std::string(description)},
                 {"version", std::string(version)}};
  nlohmann::json schemas = nlohmann::json::object();
  // Schemas are keyed by type name, which is what a reference has to end with. Two models of the
  // same name leave only the later one, and another Configure call replaces the whole set.
  for (const auto& m : models) schemas[m.TypeName()] = Schema(m);
  doc["components"]["schemas"] = std::move(schemas);
}

std::string Doc::ToJSON() const { return jsonx::Marshal(state_->doc); }

const nlohmann::json& Doc::Document() const { return state_->doc; }

}  // namespace vask::http::router
