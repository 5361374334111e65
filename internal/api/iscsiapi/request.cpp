/*
 * Turns the decoded request bodies into the option records of the iSCSI service and attaches the
 * acting user to each. The converters only copy: they check no content and throw no errors of
 * their own, so bad values travel on to the service. The create converters fill in whole records,
 * while the update converters keep apart what the client sent and what it left out.
 */
#include "internal/api/iscsiapi/request.h"

namespace sundrel::api::iscsiapi {
namespace {

std::vector<iscsi::NetworkInterface> Interfaces(const std::vector<CreateInterfaceRequest>& in) {
  std::vector<iscsi::NetworkInterface> out;
  out.reserve(in.size());
  for (const auto& i : in) out.push_back(iscsi::NetworkInterface{.interface_name = i.interface_name});
  return out;
}

std::vector<iscsi::HostInitiator> Initiators(const std::vector<CreateHostInitiatorRequest>& in) {
  std::vector<iscsi::HostInitiator> out;
  out.reserve(in.size());
  for (const auto& i : in) out.push_back(iscsi::HostInitiator{.iqn = i.iqn, .os_type = i.os});
  return out;
}

}  // namespace

iscsi::CreateLunOptions ToCreateLunOptions(const CreateLUNRequest& req, const iscsi::PerformedBy& by) {
  iscsi::CreateLunOptions o;
  o.name = req.name;
  o.storage_pool_id = req.storage_pool_id;
  o.quota_gb = req.quota;
  o.provision_type = req.provision_type;
  // Deduplication comes from a constant, not from the request, so no client can turn it on.
  o.drive_prop = model::DriveProp{.data_sync = req.data_sync,
                                  .record_size = req.record_size,
                                  .compression_level = req.compression_level,
                                  .deduplication = std::string(kDeduplicationOff)};
  o.host_group_ids = req.host_group_ids;
  o.performed_by_user = by;
  return o;
}

// Pool, provision type, record size and deduplication are not carried over, so an update through
// this path cannot ask to change them.
iscsi::UpdateLUNOptions ToUpdateLUNOptions(const UpdateLUNRequest& req, const iscsi::PerformedBy& by) {
  iscsi::UpdateLUNOptions o;
  o.name = req.name;
  o.quota_gb = req.quota;
  o.data_sync = req.data_sync;
  o.compression_level = req.compression_level;
  o.host_group_ids = req.host_group_ids;
  o.performed_by_user = by;
  return o;
}

iscsi::CreateHostGroupOptions ToCreateHostGroupOptions(const CreateHostGroupRequest& req,
                                                       const iscsi::PerformedBy& by) {
  iscsi::CreateHostGroupOptions o;
  o.name = req.name;
  o.target_iqn = req.target_iqn;
  o.enabled = req.enabled;
  o.interfaces = Interfaces(req.interfaces);
  o.initiators = Initiators(req.host_initiators);
  o.lun_ids = req.lun_ids;
  o.performed_by_user = by;
  return o;
}

iscsi::UpdateHostGroupOptions ToUpdateHostGroupOptions(const UpdateHostGroupRequest& req,
                                                       const iscsi::PerformedBy& by) {
  iscsi::UpdateHostGroupOptions o;
  o.name = req.name;
  o.target_iqn = req.target_iqn;
  o.enabled = req.enabled;
  // A list that was left out leaves the option untouched, while an empty list is passed on as an
  // empty list. Converting without the test would dereference an empty optional.
  if (req.interfaces) o.interfaces = Interfaces(*req.interfaces);
  if (req.host_initiators) o.initiators = Initiators(*req.host_initiators);
  o.lun_ids = req.lun_ids;
  o.performed_by_user = by;
  return o;
}

}  // namespace sundrel::api::iscsiapi
