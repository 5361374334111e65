/*
 * Mails each user in the updated map that the domain account is available, after two checks that
 * end the whole run: a joined domain and a readable directory. From there on, problems concern
 * single users and are handled inside the loop.
 */
#include "internal/userservice/ad/available_mail.h"

#include <fmt/format.h>

namespace sundrel::userservice::ad {

void SendADIntegrationEnabledEmail(const vask::logger::Logger& logger, const std::optional<JoinedDomain>& joined,
                                   const std::function<std::map<model::Uuid, model::NosUser>()>& directory_users,
                                   email::Sender& mailer, const std::map<model::Uuid, std::string>& updated) {
  if (!joined || joined->domain.empty()) {
    logger.Error("failed to send email to AD user: Samba AD integration not enabled");
    return;
  }
  std::map<model::Uuid, model::NosUser> users;
  try {
    // Called once, after the join check, and the result serves all lookups below.
    users = directory_users();
  } catch (const std::exception& e) {
    logger.Errorf("failed to send email to AD user: failed to get nos users: {}", e.what());
    return;
  }
  for (const auto& [id, logon] : updated) {
    const auto it = users.find(id);
    if (it == users.end()) continue;
    // Refers into users, which outlives the loop, so no copy is made.
    const std::string& address = !it->second.email.empty() ? it->second.email : it->second.user_email;
    if (address.empty()) {
      logger.Errorf("failed to send email to AD user: user {} has no email", id.String());
      continue;
    }
    try {
      // The mail's ad_domain variable carries the workgroup, such as CORP; the DNS domain only
      // serves the check at the top.
      email::Send(mailer, *email::NewArbitraryRecipientEmail({address}, kADAvailableMailType,
                                                             {{"ad_domain", joined->workgroup}, {"ad_account_name", logon}}));
    } catch (const std::exception& e) {
      logger.Errorf("failed to send email to AD user: {}", e.what());
    }
  }
  std::string list;
  for (const auto& [id, logon] : updated) list += fmt::format("{}{}:{}", list.empty() ? "" : " ", id.String(), logon);
  logger.Infof("sent email to AD users: map[{}]", list);
}

}  // namespace sundrel::userservice::ad
