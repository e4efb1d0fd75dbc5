/*
 * Ties the fields of each struct to their JSON member names. A Members template passes every name
 * and field it lists to the visitor m in a fixed order, through Always or Omit, and DOMAIN_JSON
 * then takes the type.
 */
#include "domain/catalog.h"

#include "domain/fields.h"

namespace domain {

namespace {
using fields::Like;
}  // namespace

template <class M>
void Members(M& m, Like<M, DatabaseFinding>& v) {
  m.Always("type", v.Type);
  m.Always("path", v.Path);
  m.Always("supported", v.Supported);
  m.Omit("reason", v.Reason);
}

DOMAIN_JSON(DatabaseFinding)

template <class M>
void Members(M& m, Like<M, ApplicationInstance>& v) {
  // The JSON name does not follow from the C++ one: AppID is "appid" but DeployID is "deployId".
  // Renaming a field must leave the string alone.
  m.Always("appid", v.AppID);
  m.Always("name", v.Name);
  m.Omit("version", v.Version);
  m.Omit("icon", v.Icon);
  m.Always("deployId", v.DeployID);
  m.Always("multiInstance", v.MultiInstance);
  m.Always("capabilityStatus", v.CapabilityStatus);
  m.Always("protectionStatus", v.ProtectionStatus);
  m.Omit("readOnlyMode", v.ReadOnlyMode);
  m.Always("totalBytes", v.TotalBytes);
  m.Always("fileCount", v.FileCount);
  m.Always("sqliteCount", v.SQLiteCount);
  m.Always("skippedCount", v.SkippedCount);
  m.Omit("databaseFindings", v.DatabaseFindings);
  m.Omit("lastProbedAt", v.LastProbedAt);
  // This time goes through Always, while its neighbours lastProbedAt and lastBackupAt go through
  // Omit.
  m.Always("lastSyncedAt", v.LastSyncedAt);
  m.Omit("lastBackupAt", v.LastBackupAt);
  m.Omit("probeErrorCode", v.ProbeErrorCode);
}

DOMAIN_JSON(ApplicationInstance)

template <class M>
void Members(M& m, Like<M, SyncStatus>& v) {
  m.Always("state", v.State);
  m.Omit("startedAt", v.StartedAt);
  m.Omit("finishedAt", v.FinishedAt);
  m.Omit("errorCode", v.ErrorCode);
}

DOMAIN_JSON(SyncStatus)

}  // namespace domain
