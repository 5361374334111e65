#pragma once

// The start-up's phase lists, handed whole to the families that add steps
// to more than one of them.

namespace sundrel::cmd {

class Steps;
class Teardowns;

// The lists outlive every family.
struct Phases {
  Steps& pre_setup;
  Steps& post_setup;
  Steps& after_setup;
  Teardowns& teardowns;
};

}  // namespace sundrel::cmd
