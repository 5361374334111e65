#include "internal/api/filesharingapi/adapters.h"

#include "internal/fileactivity/service.h"

namespace sundrel::api::filesharingapi {
namespace {

class Journal final : public LinkActivities {
 public:
  explicit Journal(std::shared_ptr<fileactivity::Service> s) : s_(std::move(s)) {}
  void ReportCreateShareLink(const std::string& user_id, const std::string& full_path) override {
    s_->ReportCreateShareLink(user_id, full_path);
  }
  void ReportUpdateShareLink(const std::string& user_id, const std::string& full_path) override {
    s_->ReportUpdateShareLink(user_id, full_path);
  }
  void ReportRemoveShareLink(const std::string& user_id, const std::string& full_path) override {
    s_->ReportRemoveShareLink(user_id, full_path);
  }

 private:
  std::shared_ptr<fileactivity::Service> s_;
};

}  // namespace

std::shared_ptr<LinkActivities> FileActivityLinks(std::shared_ptr<fileactivity::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<Journal>(std::move(service));
}

}  // namespace sundrel::api::filesharingapi
