// The persistent queue's work: batches, tasks with their attempts, cancel
// and retry.
#include <nlohmann/json.hpp>

#include "httpapi/api_helpers.h"
#include "persistence/requests.h"
#include "queue/service.h"

namespace httpapi {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

void Server::listBatches(Response& w, const Request& r) {
  if (!queue_) return phase4Unavailable(w, r);
  std::optional<int> limit = listLimit(w, r, 200);
  // listLimit is given the response and has already answered when it yields no value; writing here
  // again would overwrite that answer.
  if (!limit) return;
  core::Result<domain::BatchPage> page = queue_->BatchesPage(r.ctx, r.Query("cursor"), *limit);
  if (!page) return phase4Error(w, r, page.error());
  writeJSON(w, 200, Json(*page));
}

void Server::batch(Response& w, const Request& r) {
  if (!queue_) return phase4Unavailable(w, r);
  core::Result<domain::BackupBatch> batch = queue_->Batch(r.ctx, r.Param("batchID"));
  if (!batch) return phase4Error(w, r, batch.error());
  writeJSON(w, 200, Json(*batch));
}

void Server::listTasks(Response& w, const Request& r) {
  if (!queue_) return phase4Unavailable(w, r);
  std::optional<int> limit = listLimit(w, r, 200);
  if (!limit) return;
  // The query values go into the filter as they came; whatever TasksPage rejects comes back as an
  // error and is answered by phase4Error.
  persistence::TaskFilter filter;
  filter.Limit = *limit;
  filter.Cursor = r.Query("cursor");
  filter.Status = r.Query("status");
  filter.BatchID = r.Query("batch_id");
  filter.DeployID = r.Query("deploy_id");
  core::Result<domain::TaskPage> page = queue_->TasksPage(r.ctx, filter);
  if (!page) return phase4Error(w, r, page.error());
  // Items may be unset, and then there is nothing to decorate and the page is written as it is.
  // One InstanceMemo serves the whole page, and the loop takes each task by reference so that what
  // decorateTask adds ends up in the JSON below.
  if (page->Items) {
    InstanceMemo instances(catalog_, r);
    for (domain::BackupTask& task : *page->Items) decorateTask(instances, task);
  }
  writeJSON(w, 200, Json(*page));
}

void Server::task(Response& w, const Request& r) {
  if (!queue_) return phase4Unavailable(w, r);
  core::Result<queue::TaskDetail> detail = queue_->Task(r.ctx, r.Param("taskID"));
  if (!detail) return phase4Error(w, r, detail.error());
  InstanceMemo instances(catalog_, r);
  decorateTask(instances, detail->Task);
  // A task without attempts answers [] here, not null.
  Json attempts = Json::array();
  for (const domain::TaskAttempt& attempt : detail->Attempts) attempts.push_back(Json(attempt));
  Json body = Json::object();
  // The ordered JSON type keeps insertion order, so "attempts" precedes "task" in the body;
  // swapping these lines changes the bytes sent.
  body["attempts"] = std::move(attempts);
  body["task"] = Json(detail->Task);
  writeJSON(w, 200, body);
}

void Server::cancelTask(Response& w, const Request& r) {
  if (!queue_) return phase4Unavailable(w, r);
  core::Result<domain::BackupTask> task = queue_->Cancel(r.ctx, r.Param("taskID"));
  if (!task) return phase4Error(w, r, task.error());
  // Audited only after the queue has accepted the request, under the ID of the task it returned
  // and not the raw path parameter. An unknown task or a refused cancel therefore leaves no entry.
  auditRequest(operations_, r, "task.cancel_requested", "task", task->ID);
  // Unlike listTasks and task, cancel and retry answer with the task as the queue returned it,
  // without decorateTask. A client that needs the decorated form has to read the task again.
  writeJSON(w, 200, Json(*task));
}

void Server::retryTask(Response& w, const Request& r) {
  if (!queue_) return phase4Unavailable(w, r);
  core::Result<domain::BackupTask> task = queue_->Retry(r.ctx, r.Param("taskID"));
  if (!task) return phase4Error(w, r, task.error());
  auditRequest(operations_, r, "task.retry_requested", "task", task->ID);
  // Retry answers 202 where cancel answers 200; clients may tell the two apart by it, so keep the
  // difference when sharing code between them.
  writeJSON(w, 202, Json(*task));
}

}  // namespace httpapi
