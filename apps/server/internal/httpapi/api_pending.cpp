// Handlers of the JSON interface that are not written yet: each answers 501
// so that the route table is complete and the program links. A handler moves
// out of here into its own file when it is implemented.
#include "httpapi/server.h"

namespace httpapi {

namespace {
// Gives the stubs below one shared answer, so status, code and message cannot drift apart between
// routes. Nothing is decoded or looked up here; the request is only handed on to errorJSON.
void notImplemented(Response& w, const Request& r) {
  errorJSON(w, r, 501, "NOT_IMPLEMENTED", "该功能尚未提供");
}
}  // namespace

// Path and query parameters are not examined by these stubs, so an unknown ID gets the same 501 as
// a known one and not a 404.
void Server::listApplications(Response& w, const Request& r) { notImplemented(w, r); }
void Server::syncApplications(Response& w, const Request& r) { notImplemented(w, r); }
void Server::application(Response& w, const Request& r) { notImplemented(w, r); }
void Server::instance(Response& w, const Request& r) { notImplemented(w, r); }
void Server::backupScope(Response& w, const Request& r) { notImplemented(w, r); }
void Server::probeInstance(Response& w, const Request& r) { notImplemented(w, r); }
// This stub returns before any job could be queued and writes no audit entry, so its 501 means
// that the request started nothing.
void Server::startBackup(Response& w, const Request& r) { notImplemented(w, r); }
void Server::backupJob(Response& w, const Request& r) { notImplemented(w, r); }
void Server::listBackups(Response& w, const Request& r) { notImplemented(w, r); }
void Server::snapshot(Response& w, const Request& r) { notImplemented(w, r); }
void Server::verifySnapshot(Response& w, const Request& r) { notImplemented(w, r); }
void Server::listPlans(Response& w, const Request& r) { notImplemented(w, r); }
void Server::createPlan(Response& w, const Request& r) { notImplemented(w, r); }
void Server::plan(Response& w, const Request& r) { notImplemented(w, r); }
void Server::updatePlan(Response& w, const Request& r) { notImplemented(w, r); }
void Server::runPlan(Response& w, const Request& r) { notImplemented(w, r); }
void Server::pausePlan(Response& w, const Request& r) { notImplemented(w, r); }
void Server::resumePlan(Response& w, const Request& r) { notImplemented(w, r); }
void Server::listBatches(Response& w, const Request& r) { notImplemented(w, r); }
void Server::batch(Response& w, const Request& r) { notImplemented(w, r); }
void Server::listTasks(Response& w, const Request& r) { notImplemented(w, r); }
void Server::task(Response& w, const Request& r) { notImplemented(w, r); }
void Server::cancelTask(Response& w, const Request& r) { notImplemented(w, r); }
void Server::retryTask(Response& w, const Request& r) { notImplemented(w, r); }
void Server::snapshotFiles(Response& w, const Request& r) { notImplemented(w, r); }
// Answers with the JSON error in place of file content, so a client has to look at the status
// before it saves the body.
void Server::exportSnapshot(Response& w, const Request& r) { notImplemented(w, r); }
void Server::storageSummary(Response& w, const Request& r) { notImplemented(w, r); }
void Server::scanStorage(Response& w, const Request& r) { notImplemented(w, r); }
void Server::overview(Response& w, const Request& r) { notImplemented(w, r); }
void Server::listAlerts(Response& w, const Request& r) { notImplemented(w, r); }
void Server::readAlert(Response& w, const Request& r) { notImplemented(w, r); }
void Server::resolveAlert(Response& w, const Request& r) { notImplemented(w, r); }
void Server::muteAlert(Response& w, const Request& r) { notImplemented(w, r); }
void Server::settings(Response& w, const Request& r) { notImplemented(w, r); }
void Server::updateSettings(Response& w, const Request& r) { notImplemented(w, r); }
void Server::audit(Response& w, const Request& r) { notImplemented(w, r); }
void Server::events(Response& w, const Request& r) { notImplemented(w, r); }

}  // namespace httpapi
