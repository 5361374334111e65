/*
 * Turns a pool id and a drive name into a path and carries out drive operations on it through the
 * storage daemon, using stat where the local file system has the answer. Most calls follow one
 * pattern: log, refuse empty arguments, build the path, call the daemon, and rethrow a failure as
 * an Error that names the path and keeps the cause. Exists departs from it by answering false
 * instead of throwing. The object keeps no record of drives between calls, so each answer reflects
 * the daemon or the file system at that moment.
 */
#include "internal/iscsi/drive_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/iscsi/errors.h"
#include "internal/iscsi/model.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/strings/strings.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Enumerations print their names as the daemon's schema spells them.
std::string SyncName(client::PropSync s) { return zdc::PropSync_Name(static_cast<zdc::PropSync>(s)); }
// The cast goes by number, so the client enumeration must keep the same values as the schema's.
// The generated name function returns an empty string for a number the schema lacks.
std::string CompressionName(client::PropCompression c) {
  return zdc::PropCompression_Name(static_cast<zdc::PropCompression>(c));
}

// Borrows the daemon and the service paths and owns only its logger and user name, so both
// borrowed objects must outlive it.
class Manager final : public DriveManager {
 public:
  Manager(vask::logger::Logger logger, client::Daemon& zdc, const zdpath::ServicePaths& paths, std::string drive_user)
      : logger_(std::move(logger)), zdc_(&zdc), paths_(paths), drive_user_(std::move(drive_user)) {}

  void Create(const std::string& pool_id, const std::string& drive_name, std::int64_t quota_gb,
              const std::optional<client::Prop>& props) override {
    logger_.Infof("creating iSCSI drive: storagePoolID={}, driveName={}, quota={}", pool_id, drive_name, quota_gb);
    const std::string p = Path(pool_id, drive_name);
    client::OptionList opts;
    // Without props the option list stays empty, and no property option is sent to the daemon.
    if (props) opts.push_back(client::WithProperties(*props));
    try {
      zdc_->DriveCreate(p, drive_user_, drive_user_, opts);
    } catch (const std::exception& e) {
      throw Error(fmt::format("zdc drive: {} create failed", p), e);
    }
    logger_.Infof("iSCSI drive: {} created successfully with quota {}G", p, quota_gb);
  }

  void Delete(const std::string& pool_id, const std::string& drive_name) override {
    logger_.Infof("deleting iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    // Comes before the path is built, so an empty id or name never reaches DriveDelete.
    Require(pool_id, drive_name);
    const std::string p = Path(pool_id, drive_name);
    try {
      zdc_->DriveDelete(p);
    } catch (const std::exception& e) {
      throw Error(fmt::format("zdc drive: {} delete failed", p), e);
    }
    logger_.Infof("iSCSI drive: {} deleted successfully", p);
  }

  // True needs two agreeing answers: the path is present on disk, and the daemon returns its
  // properties without throwing. Any standard exception gives false, so false means "not
  // confirmed" and can also come from a daemon that failed to answer.
  bool Exists(const std::string& pool_id, const std::string& drive_name) override {
    logger_.Debugf("checking if iSCSI drive exists: storagePoolID={}, driveName={}", pool_id, drive_name);
    if (pool_id.empty() || drive_name.empty()) return false;
    try {
      const std::string p = Path(pool_id, drive_name);
      struct stat st {};
      bool exists = ::stat(p.c_str(), &st) == 0;
      if (exists) {
        // The result is dropped on purpose of the check: only whether the call throws matters.
        zdc_->DrivePropGet(p);
      }
      logger_.Debugf("iSCSI drive: {} exists: {}", p, exists);
      return exists;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Measures the space allocated to the backstore file, not its length, and asks the file system
  // rather than the daemon.
  std::int64_t GetBackstoreUsage(const std::string& pool_id, const std::string& drive_name) override {
    logger_.Debugf("getting backstore usage for iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    Require(pool_id, drive_name);
    const std::string f = ISCSILunDrivePath{paths_, pool_id, drive_name}.GetBackstoreFilePath();
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      throw Error(Kind::kInternal, fmt::format("stat backstore file {} failed: {}", f, std::strerror(errno)));
    }
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. A sparse file therefore reports far less than its nominal size.
    const std::int64_t bytes = static_cast<std::int64_t>(st.st_blocks) * 512;
    logger_.Debugf("stat backstore file {} usage: {} bytes", f, bytes);
    return bytes;
  }

  std::optional<client::Prop> GetProperties(const std::string& pool_id, const std::string& drive_name,
                                            const std::vector<std::string>& fields) override {
    logger_.Debugf("getting properties for iSCSI drive: storagePoolID={}, driveName={}, fields={}", pool_id,
                   drive_name, vask::strings::Join(fields, ", "));
    Require(pool_id, drive_name);
    const std::string p = Path(pool_id, drive_name);
    try {
      // The mask names the fields wanted by the caller. The result may be empty, so callers must
      // test it before use.
      return zdc_->DrivePropGet(p, {client::WithFieldMask(fields)});
    } catch (const std::exception& e) {
      throw Error(fmt::format("zdc drive: {} prop get failed", p), e);
    }
  }

  std::uint64_t GetReserved(const std::string& pool_id, const std::string& drive_name) override {
    logger_.Debugf("getting reserved for iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    Require(pool_id, drive_name);
    const std::string p = Path(pool_id, drive_name);
    std::optional<client::Prop> prop;
    try {
      prop = zdc_->DrivePropGet(p, {client::WithFieldMask({"reservation"})});
    } catch (const std::exception& e) {
      throw Error(fmt::format("zdc drive: {} reserved get failed", p), e);
    }
    // A missing property set and a missing reservation both give 0, so callers cannot tell either
    // from a reservation of zero.
    return prop && prop->reservation ? *prop->reservation : 0;
  }

  std::int64_t GetUsage(const std::string& pool_id, const std::string& drive_name) override {
    logger_.Debugf("getting usage for iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    Require(pool_id, drive_name);
    const std::string p = Path(pool_id, drive_name);
    std::optional<client::QuotaInfo> q;
    try {
      q = zdc_->DriveQuotaGet(p, true);
    } catch (const std::exception& e) {
      throw Error(fmt::format("zdc drive: {} quota get failed", p), e);
    }
    // No quota information counts as zero usage, while a failed call throws above.
    const std::int64_t usage = q ? q->usage : 0;
    logger_.Debugf("iSCSI drive: {} usage: {} bytes", p, usage);
    return usage;
  }

  void UpdateProperties(const std::string& pool_id, const std::string& drive_name, const client::Prop& props) override {
    // Serves the log line only. Unspecified values are left out of it, but a reservation of 0 is
    // still shown because the optional is set; the daemon receives props unchanged.
    std::vector<std::string> summary;
    if (props.sync != client::PropSync::kUnspecified) summary.push_back("sync=" + SyncName(props.sync));
    if (props.compression != client::PropCompression::kUnspecified) {
      summary.push_back("compression=" + CompressionName(props.compression));
    }
    if (props.reservation) summary.push_back(fmt::format("reservation={}", *props.reservation));
    logger_.Infof("updating properties for iSCSI drive: storagePoolID={}, driveName={}, {}", pool_id, drive_name,
                  vask::strings::Join(summary, ", "));
    Require(pool_id, drive_name);
    const std::string p = Path(pool_id, drive_name);
    try {
      zdc_->DrivePropSet(p, props);
    } catch (const std::exception& e) {
      throw Error(fmt::format("zdc drive: {} prop set failed", p), e);
    }
    logger_.Infof("iSCSI drive: {} properties updated successfully", p);
  }

 private:
  // Throws the same error whichever of the two is empty. It tests for emptiness only, not for the
  // form of the names.
  static void Require(const std::string& pool_id, const std::string& drive_name) {
    if (pool_id.empty() || drive_name.empty()) throw ErrInvalidFilePath();
  }
  std::string Path(const std::string& pool_id, const std::string& drive_name) const {
    return ISCSILunDrivePath{paths_, pool_id, drive_name}.String();
  }

  vask::logger::Logger logger_;
  client::Daemon* zdc_;
  // A reference, not a copy: the paths object given to NewDriveManager must stay alive as long as
  // any shared_ptr to the manager.
  const zdpath::ServicePaths& paths_;
  std::string drive_user_;
};

}  // namespace

std::shared_ptr<DriveManager> NewDriveManager(vask::logger::Logger logger, client::Daemon& zdc,
                                              const zdpath::ServicePaths& paths, std::string drive_user) {
  return std::make_shared<Manager>(std::move(logger), zdc, paths, std::move(drive_user));
}

}  // namespace sundrel::iscsi
