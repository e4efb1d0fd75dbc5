// What the queue's task and batch changes turn into: an event for the
// browser, an audit entry, and for finished tasks a platform notification and
// an operator alert. Nothing here reaches the queue: the queue's work goes on
// whatever fails.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "operations/service.h"
#include "persistence/store.h"
#include "tenant/scope.h"

namespace operations {
namespace {

using nlohmann::json;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

bool isSuccess(const std::string& status) {
  return status == domain::kTaskSucceeded || status == domain::kTaskSucceededWithWarnings;
}
bool isFailure(const std::string& status) { return status == domain::kTaskFailed || status == domain::kTaskTimedOut; }
// The final statuses that are audited; every other status is only an event.
bool isAudited(const std::string& status) {
  return isSuccess(status) || isFailure(status) || status == domain::kTaskCancelled || status == domain::kTaskSkipped;
}

constexpr std::string_view kSuccessTitle = "备份成功";
constexpr std::string_view kSuccessContent = "应用「%s」的备份已完成。";
constexpr std::string_view kFailureTitle = "备份失败";
constexpr std::string_view kFailureContent = "应用「%s」的备份未完成，请查看任务详情。";
constexpr std::string_view kAlertTitle = "备份任务未完成";
constexpr std::string_view kAlertMessage = "备份任务失败，可查看任务详情后重试。";

// The format with its one placeholder replaced by name.
std::string fill(std::string_view format, const std::string& name) {
  std::string out(format);
  auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, name);
  return out;
}

// The application as users know it: its name, else its id, else the
// instance's deploy id.
std::string displayName(const domain::BackupTask& task) {
  std::string name(tenant::TrimSpace(task.ApplicationName));
  if (name.empty()) name = tenant::TrimSpace(task.AppID);
  if (name.empty()) name = task.DeployID;
  return name;
}

}  // namespace

Service Service::boundTo(const std::string& recordTenant) const {
  std::string uid(tenant::TrimSpace(recordTenant));
  if (uid.empty() || uid == tenantUID_) return *this;
  return ForTenant(uid);
}

void Service::TaskUpdated(core::Context ctx, const domain::BackupTask& task) const {
  Service svc = boundTo(task.TenantUID);
  (void)svc.Publish(ctx, kEventTaskUpdated,
                    json{{"appid", task.AppID},
                         {"applicationName", task.ApplicationName},
                         {"batchId", task.BatchID},
                         {"deployId", task.DeployID},
                         {"status", task.Status},
                         {"taskId", task.ID}});
  if (!isAudited(task.Status)) return;

  // Nothing remembers an announcement: each report of a final status is
  // audited, notified and alerted again.
  json metadata = {{"code", task.ErrorCode}, {"status", task.Status}};
  (void)svc.recordEntry(ctx, {"task." + lower(task.Status), "", "task", task.ID}, core::EncodeJSON(metadata));
  if (isSuccess(task.Status)) {
    svc.notifyTask(ctx, true, task);
  } else if (isFailure(task.Status)) {
    svc.notifyTask(ctx, false, task);
    (void)svc.CreateAlert(ctx, AlertRequest{.Level = std::string(domain::kAlertWarning),
                                            .Type = std::string(domain::kAlertTaskFailure),
                                            .Code = task.ErrorCode,
                                            .Title = std::string(kAlertTitle),
                                            .Message = std::string(kAlertMessage),
                                            .ReferenceType = std::string(domain::kReferenceTask),
                                            .ReferenceID = task.ID});
  }
}

void Service::BatchUpdated(core::Context ctx, const domain::BackupBatch& batch) const {
  Service svc = boundTo(batch.TenantUID);
  (void)svc.Publish(ctx, kEventBatchUpdated, json{{"batchId", batch.ID}, {"status", batch.Status}});
}

void Service::notifyTask(core::Context ctx, bool success, const domain::BackupTask& task) const {
  if (!notifier_) return;
  auto settings = store_->Settings(ctx, tenantUID_);
  if (!settings) {
    core::log::Warn("read notification settings", {{"error", settings.error().Text()}});
    return;
  }
  if (!(success ? settings->NotifySuccess : settings->NotifyFirstFailure)) return;

  std::string name = displayName(task);
  domain::Notification n;
  n.Title = std::string(success ? kSuccessTitle : kFailureTitle);
  n.Content = fill(success ? kSuccessContent : kFailureContent, name);
  n.Meta = core::EncodeJSON(json{{"appid", task.AppID},
                                 {"batchId", task.BatchID},
                                 {"deployId", task.DeployID},
                                 {"status", task.Status},
                                 {"taskId", task.ID}});
  if (core::Error err = notifier_->Notify(ctx, tenantUID_, n)) {
    core::log::Warn("send platform notification", {{"error", err.Text()}});
  }
}

}  // namespace operations
