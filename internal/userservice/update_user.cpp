// Filled in by its owner.
namespace sundrel::userservice {}
