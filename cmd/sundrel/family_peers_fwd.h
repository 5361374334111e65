#pragma once

// The managers of other families that the start-up families' headers name
// in their peer records, declared once for all of them.

namespace orvane::application {
class Application;
}  // namespace orvane::application
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::storage {
class Service;
}  // namespace sundrel::storage
namespace sundrel::storage::multipool {
class Manager;
}  // namespace sundrel::storage::multipool
namespace sundrel::system {
class Handler;
}  // namespace sundrel::system
namespace orvane::cloudapi {
class Manager;
}  // namespace orvane::cloudapi
namespace sundrel::features {
class HardwareManager;
}  // namespace sundrel::features
namespace sundrel::archive {
class Manager;
}  // namespace sundrel::archive
namespace sundrel::drives {
class NFSPermissionRepairer;
}  // namespace sundrel::drives
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::nlpgo {
class Client;
}  // namespace sundrel::nlpgo
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::notification {
class Manager;
}  // namespace sundrel::notification
namespace sundrel::service {
class Manager;
}  // namespace sundrel::service
namespace sundrel::consolebackup {
class ConsoleBackup;
}  // namespace sundrel::consolebackup
namespace sundrel::userservice {
class UserService;
}  // namespace sundrel::userservice
namespace sundrel::shareddrive {
class Manager;
}  // namespace sundrel::shareddrive
namespace sundrel::filebrowser {
class DriveLockChecker;
}  // namespace sundrel::filebrowser
namespace vask::observer::subject {
class Registrations;
}  // namespace vask::observer::subject
namespace orvane::event {
class Manager;
}  // namespace orvane::event
namespace vask::observer::subscriber {
class Subscriber;
}  // namespace vask::observer::subscriber
