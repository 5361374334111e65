#pragma once

// The types of the API's collaborators, declared only: the handler base and
// the API object hold them by shared pointer, and only the sources that call
// one include its header. A class of a subsystem that is not built yet is
// declared under the namespace of the folder it will live in; until then its
// pointer stays null, and every handler that needs it answers an error.

namespace vask::database {
class DB;
class Service;
}  // namespace vask::database

// The framework's managers.
namespace orvane::internal::system {
class Manager;  // not built yet
}  // namespace orvane::internal::system
namespace orvane::internal::consolestatus {
class Manager;  // not built yet
}  // namespace orvane::internal::consolestatus
namespace orvane::cloudapi {
class Manager;
}  // namespace orvane::cloudapi

// Built subsystems.
namespace sundrel::archive {
class Manager;
}  // namespace sundrel::archive
namespace sundrel::auth {
class Service;
}  // namespace sundrel::auth
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::drives {
class Drives;
}  // namespace sundrel::drives
namespace sundrel::email {
class Sender;
}  // namespace sundrel::email
namespace sundrel::events {
template <typename T>
class Broker;
}  // namespace sundrel::events
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::features {
class HardwareManager;
}  // namespace sundrel::features
namespace sundrel::filesharing {
class AccessManager;
class AttemptGuard;
}  // namespace sundrel::filesharing
namespace sundrel::fileupload {
class Uploader;
}  // namespace sundrel::fileupload
namespace sundrel::firmware {
class FeatureChecker;
}  // namespace sundrel::firmware
namespace sundrel::niddrivelist {
class Manager;
}  // namespace sundrel::niddrivelist
namespace sundrel::nlpgo {
class Client;
}  // namespace sundrel::nlpgo
namespace sundrel::service {
class Manager;
}  // namespace sundrel::service
namespace sundrel::shareddrive {
class Manager;
}  // namespace sundrel::shareddrive
namespace sundrel::storage::multipool {
class Manager;
}  // namespace sundrel::storage::multipool
namespace sundrel::strchecker {
class CheckerFactory;
}  // namespace sundrel::strchecker
namespace sundrel::tus {
class DataStore;
}  // namespace sundrel::tus
namespace sundrel::upload {
class StatusStore;
}  // namespace sundrel::upload
namespace sundrel::userservice {
class UserService;
}  // namespace sundrel::userservice
namespace sundrel::zdpath {
class DriveFilePath;
}  // namespace sundrel::zdpath
namespace sundrel::api::filesharingapi {
struct FileSharingEvent;
}  // namespace sundrel::api::filesharingapi

// Subsystems not built yet.
namespace sundrel::cleanup {
class Manager;
}  // namespace sundrel::cleanup
namespace sundrel::datascrubbing {
class Manager;
}  // namespace sundrel::datascrubbing
namespace sundrel::fswatcher {
class Watcher;
}  // namespace sundrel::fswatcher
namespace sundrel::iostat {
class Manager;
}  // namespace sundrel::iostat
namespace sundrel::iscsi {
class ISCSIService;
}  // namespace sundrel::iscsi
namespace sundrel::notification {
class Manager;
}  // namespace sundrel::notification
namespace sundrel::onlineusers {
class Manager;
}  // namespace sundrel::onlineusers
namespace sundrel::photobackup {
class Manager;
}  // namespace sundrel::photobackup
namespace sundrel::model {
struct SMBServerConfig;
struct OAuth2ServerConfig;
struct S3CompatibleServerConfig;
}  // namespace sundrel::model
namespace sundrel::remotebackup {
class AccountManager;
class DirOperator;
class KelvoCommManager;
class RemoteStorageManager;
class TaskManager;
// The destination managers' templates, as remote_config.h names them.
template <typename Config>
class DestinationManager;
template <typename Manager>
class ManagerProvider;
using SMBServerManager = DestinationManager<model::SMBServerConfig>;
using OAuth2ServerManagerProvider = ManagerProvider<DestinationManager<model::OAuth2ServerConfig>>;
using S3Provider = ManagerProvider<DestinationManager<model::S3CompatibleServerConfig>>;
}  // namespace sundrel::remotebackup
namespace sundrel::shadowuser {
class Manager;
}  // namespace sundrel::shadowuser
namespace sundrel::snapshot {
class Manager;
}  // namespace sundrel::snapshot
namespace sundrel::storage::encryption {
class EncryptedDriveMigrator;
class Manager;
}  // namespace sundrel::storage::encryption
namespace sundrel::storage::encryption::mode {
class Manager;
}  // namespace sundrel::storage::encryption::mode
namespace sundrel::streaming {
class Manager;
}  // namespace sundrel::streaming
namespace sundrel::subvol {
class Cleaner;
}  // namespace sundrel::subvol
namespace sundrel::systemlog {
class LogQueryEngine;
}  // namespace sundrel::systemlog
namespace sundrel::usernotification {
class Manager;
}  // namespace sundrel::usernotification
namespace sundrel::userstate {
class Manager;
}  // namespace sundrel::userstate
