// The task reactions with the real platform notifier, against a TLS gateway
// stand-in on a unix socket.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "operations/service.h"
#include "operations/service_fixture.h"
#include "platform/sdk_adapter.h"

namespace operations {
namespace {

namespace common = cloud::vorrel::apis::common;
using namespace std::chrono_literals;
using testing::At;

// The platform's message service, as far as the notifier uses it.
class FakeMessages : public common::MessageService::Service {
 public:
  // Each call is recorded before failWith is consulted, so a refused message still shows up in
  // messages. Both vectors grow by one per call, so the same index in each refers to the same
  // call.
  grpc::Status NewMessage(grpc::ServerContext* ctx, const common::NewMessageRequest* req,
                          common::NewMessageResponse* resp) override {
    std::lock_guard lock(mu);
    messages.push_back(*req);
    // Metadata values are not null-terminated, hence the copy by data and size. "<absent>" keeps a
    // missing header apart from an empty one.
    auto it = ctx->client_metadata().find("x-zr-user-id");
    users.push_back(it == ctx->client_metadata().end() ? "<absent>"
                                                       : std::string(it->second.data(), it->second.size()));
    if (!failWith.ok()) return failWith;
    resp->set_id(1);
    return grpc::Status::OK;
  }

  // Guards the three members below: gRPC runs the handler on its own threads while the test body
  // reads or sets them.
  std::mutex mu;
  std::vector<common::NewMessageRequest> messages;
  std::vector<std::string> users;
  grpc::Status failWith = grpc::Status::OK;
};

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SDKNotifierTest : public testing::OperationsTest {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite. The directory must stay until the suite ends because pki_
    // holds paths, which each SetUp reads again.
    pkiDir_ = new testutil::TempDir("operations-pki");
    pki_ = testutil::MakeTestPKI(pkiDir_->path());
  }
  static void TearDownTestSuite() {
    delete pkiDir_;
    pkiDir_ = nullptr;
  }

  void SetUp() override {
    // Runs first because it opens the store that platformService hands to the service and starts
    // the log capture.
    OperationsTest::SetUp();
    unsetenv(sdk::kAddressOverrideEnv);
    ASSERT_FALSE(pki_.CACert.empty()) << "openssl could not make the test certificates";
    std::string socket = sockDir_.Join("vrl-apis.socket");
    // Mutual TLS: the handshake succeeds only if the notifier presents a client certificate that
    // verifies against the test CA, so a delivered message also proves that the certificate
    // settings were used.
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = readFile(pki_.CACert);
    ssl.pem_key_cert_pairs.push_back({readFile(pki_.ServerKey), readFile(pki_.ServerCert)});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix://" + socket, grpc::SslServerCredentials(ssl));
    builder.RegisterService(&fake_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);

    auto n = std::make_shared<platform::SDKNotifier>();
    n->Gateway.Address = "unix://" + socket;
    n->Gateway.CertFile = pki_.ClientCert;
    n->Gateway.KeyFile = pki_.ClientKey;
    n->Gateway.CAFile = pki_.CACert;
    n->Timeout = 5s;
    notifier = n;
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion ended SetUp early, so server_ may still be null.
    // A deadline of now cancels pending calls instead of waiting for them.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    OperationsTest::TearDown();
  }

  Service platformService(const std::string& tenant) {
    Options o;
    o.Store = &store();
    o.TenantUID = tenant;
    o.Notifier = notifier;
    o.Clock = [] { return At(0); };
    return Service(o);
  }

  // The name is padded on purpose: " Notes " has to arrive in the message text as "Notes".
  static domain::BackupTask task(const std::string& status) {
    domain::BackupTask t;
    t.ID = "task-9";
    t.TenantUID = "1000";
    t.BatchID = "batch-9";
    t.AppID = "cloud.vorrel.app.notes";
    t.ApplicationName = " Notes ";
    t.DeployID = "dep-9";
    t.Status = status;
    t.ErrorCode = status == "FAILED" ? "BACKUP_FAILED" : "";
    return t;
  }

  static inline testutil::TempDir* pkiDir_ = nullptr;
  static inline testutil::TestPKI pki_;
  testutil::TempDir sockDir_{"operations-gw"};
  // Declared before server_ so that it is destroyed after it: the server keeps only a raw pointer
  // to the registered service.
  FakeMessages fake_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<Notifier> notifier;
};

TEST_F(SDKNotifierTest, FailureAndSuccessReachThePlatform) {
  domain::Settings s = domain::DefaultSettings(At(0));
  s.NotifySuccess = true;
  ASSERT_FALSE(store().SaveSettings(ctx, "1000", s));
  // Bound to another tenant: the record's tenant is the receiver.
  Service svc = platformService("999");
  svc.TaskUpdated(ctx, task("FAILED"));
  svc.TaskUpdated(ctx, task("SUCCEEDED"));

  std::lock_guard lock(fake_.mu);
  ASSERT_EQ(fake_.messages.size(), 2u);
  const auto& failure = fake_.messages[0];
  EXPECT_EQ(failure.receiver(), "1000");
  EXPECT_EQ(failure.message_type(), common::NORMAL);
  EXPECT_EQ(failure.title(), "备份失败");
  EXPECT_EQ(failure.content(), "应用「Notes」的备份未完成，请查看任务详情。");
  EXPECT_EQ(failure.meta(), R"({"appid":"cloud.vorrel.app.notes","batchId":"batch-9","deployId":"dep-9",)"
                            R"("status":"FAILED","taskId":"task-9"})");
  EXPECT_EQ(fake_.messages[1].title(), "备份成功");
  EXPECT_EQ(fake_.messages[1].content(), "应用「Notes」的备份已完成。");
  EXPECT_EQ(fake_.users, (std::vector<std::string>{"1000", "1000"}));
  // Two updates but one alert: the success raises none.
  EXPECT_EQ(alerts("1000").size(), 1u);
  EXPECT_TRUE(logs().empty());
}

TEST_F(SDKNotifierTest, RefusedMessageIsLoggedAndTheAlertStillCreated) {
  {
    std::lock_guard lock(fake_.mu);
    fake_.failWith = grpc::Status(grpc::StatusCode::UNAVAILABLE, "message service down");
  }
  // TaskUpdated blocks while the notification is sent, so the store and the log can be checked
  // right after it without waiting.
  platformService("1000").TaskUpdated(ctx, task("FAILED"));
  EXPECT_EQ(alerts("1000").size(), 1u);
  EXPECT_EQ(auditActions("1000"), std::vector<std::string>{"task.failed"});
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN send platform notification error=\"create platform message: rpc error: code = "
                          "Unavailable desc = message service down\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace operations
