#include "internal/model/task_run.h"

#include <sstream>

#include "internal/model/columns.h"
#include "vask/errors/error.h"

namespace sundrel::model {

bool IsRunStatusFinished(std::string_view s) {
  return s == kRunStatusSucceeded || s == kRunStatusFailed || s == kRunStatusPartiallySuccessful ||
         s == kRunStatusCancelled || s == kRunStatusDeleted;
}

std::string TriggeredBy(const Uuid& user_id) {
  return user_id.IsNil() ? std::string(kTriggerSchedule) : user_id.String();
}

View TaskRun::Overview() const {
  return View{{"createdAt", TimeOrNull(basic.created_at)},
              {"startedAt", TimeOrNull(started_at)},
              {"updatedAt", TimeOrNull(basic.updated_at)},
              {"finishedAt", TimeOrNull(finished_at)},
              {"status", status}};
}

namespace cols {

std::string EncodeTextList(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    const std::string& s = items[i];
    bool quote = s.find_first_of(",\"\r\n") != std::string::npos || (!s.empty() && (s.front() == ' ' || s.front() == '\t'));
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::vector<std::string> DecodeTextList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string field;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    field.clear();
    if (i < n && text[i] == '"') {
      ++i;
      while (true) {
        if (i >= n) throw vask::errors::Invalid("parse list column: extraneous or missing \" in quoted-field");
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        throw vask::errors::Invalid("parse list column: extraneous or missing \" in quoted-field");
      }
    } else {
      while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        if (text[i] == '"') throw vask::errors::Invalid("parse list column: bare \" in non-quoted-field");
        field += text[i++];
      }
    }
    out.push_back(field);
    if (i < n && text[i] == ',') {
      ++i;
      continue;
    }
    break;  // end of the first record
  }
  return out;
}

}  // namespace cols
}  // namespace sundrel::model
