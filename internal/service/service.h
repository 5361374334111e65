#pragma once

// A system service that the service Manager switches on and off (SMB, Time
// Machine, NFS, directory integration, rsync). Every operation throws
// vask::errors::Error on failure.

#include <string>
#include <vector>

#include "internal/model/system/service.h"
#include "internal/model/user.h"

namespace sundrel::service {

class Service {
 public:
  virtual ~Service() = default;

  // Switches the service on on behalf of `user`.
  virtual void Activate(const model::NosUser& user) = 0;
  // Switches the service on while no storage is ready yet (start-up of a
  // console that is not set up).
  virtual void ActivateWithoutStorage() = 0;
  virtual void Deactivate(const model::NosUser& user) = 0;
  // Names of the services that must be on while this one is.
  virtual std::vector<std::string> Dependencies() const = 0;
  // Brings the running state back in line with the stored one.
  virtual void EnsureState() = 0;
  virtual bool IsActivated() = 0;
  virtual std::string Name() const = 0;
  virtual model::Service Settings() = 0;
};

}  // namespace sundrel::service
