/*
 * Runs SDKCatalog and SDKNotifier against a gRPC server inside the test process, over Unix
 * sockets, with TLS unless a test asks for plain text. The fixture gives each test its own socket
 * path, fake gateway and client configuration, while the certificates are made once for the suite.
 * A test fills in the fake's reply or delay, calls serve when it needs a listener, makes its call,
 * then compares the result with what the fake recorded. Environment variables and the descriptor
 * table belong to the whole process, so the tests must not run in parallel threads.
 */
#include "platform/sdk_adapter.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testutil/testutil.h"

namespace platform {
namespace {

namespace common = cloud::vorrel::apis::common;
namespace sys = cloud::vorrel::apis::sys;
using namespace std::chrono_literals;

// Reads a request header as the server received it. "<absent>" keeps a missing header apart from
// one sent empty, and the value is copied by length because gRPC's string_ref is not
// NUL-terminated.
std::string metadataValue(const grpc::ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  if (it == ctx->client_metadata().end()) return "<absent>";
  return std::string(it->second.data(), it->second.size());
}

// The platform gateway, as far as the adapter uses it.
class FakePlatform : public sys::PackageManager::Service, public common::MessageService::Service {
 public:
  // Records the request as wire bytes, so a test can compare exactly what was sent, then answers
  // with the reply the test put in apps.
  grpc::Status QueryApplication(grpc::ServerContext* ctx, const sys::QueryApplicationRequest* req,
                                sys::QueryApplicationResponse* resp) override {
    answerLate(ctx);
    // Taken after the wait, so a delayed call does not hold mu while it sleeps.
    std::lock_guard lock(mu);
    queryBytes = req->SerializeAsString();
    queryUser = metadataValue(ctx, "x-zr-user-id");
    *resp = apps;
    return grpc::Status::OK;
  }
  grpc::Status NewMessage(grpc::ServerContext* ctx, const common::NewMessageRequest* req,
                          common::NewMessageResponse* resp) override {
    answerLate(ctx);
    std::lock_guard lock(mu);
    message = *req;
    messageUser = metadataValue(ctx, "x-zr-user-id");
    resp->set_id(7);
    return grpc::Status::OK;
  }

  // A gateway that answers late: each call waits this long, or until the
  // client gives up, before it answers.
  void answerLate(grpc::ServerContext* ctx) {
    // Counted on entry, before the delay: a test can see that a call has arrived while it is still
    // unanswered.
    ++calls;
    auto until = std::chrono::steady_clock::now() + lateBy;
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) std::this_thread::sleep_for(2ms);
  }

  // Atomic because a test thread polls it while a gRPC thread is still inside the handler.
  std::atomic<int> calls = 0;
  // Not guarded by mu, so a test sets it before its first client call.
  std::chrono::milliseconds lateBy{0};
  std::mutex mu;
  sys::QueryApplicationResponse apps;
  std::string queryBytes, queryUser, messageUser;
  common::NewMessageRequest message;
};

// Socket descriptors of this process, both ends of every gateway connection
// included, since the fake gateway runs in the same process.
int socketCount() {
  // Counts the links in /proc/self/fd whose target starts with "socket:". The descriptor opendir
  // itself holds points at a directory and does not count.
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    char target[256];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating NUL, so the target is built from the returned length.
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, size_t(len)).rfind("socket:", 0) == 0) ++n;
  }
  closedir(dir);
  return n;
}

class SDKAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables outlast a test within the process. Clearing them first keeps a value from the
    // shell or from an earlier test out of this one; TearDown resets just the address override.
    unsetenv(sdk::kAddressOverrideEnv);
    unsetenv("OIDC_ISSUER_URI");
    // An ASSERT that fails in SetUp keeps the test body from running with unusable certificate
    // paths.
    ASSERT_FALSE(pki_.CACert.empty()) << "openssl could not make the test certificates";
    socket_ = dir_.Join("vrl-apis.socket");
    config_.Address = "unix://" + socket_;
    config_.CertFile = pki_.ClientCert;
    config_.KeyFile = pki_.ClientKey;
    config_.CAFile = pki_.CACert;
  }
  // Key generation is slow; every test shares one set of certificates.
  static void SetUpTestSuite() {
    pkiDir_ = new testutil::TempDir("sdk-pki");
    pki_ = testutil::MakeTestPKI(pkiDir_->path());
  }
  // The directory is held by pointer so that its life ends with the suite and not at static
  // destruction.
  static void TearDownTestSuite() {
    delete pkiDir_;
    pkiDir_ = nullptr;
  }

  void TearDown() override {
    // A deadline of now cancels calls still in progress. A handler waiting in answerLate then sees
    // IsCancelled and returns, instead of holding up the shutdown for the rest of lateBy. server_
    // is null in tests that never call serve.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    unsetenv(sdk::kAddressOverrideEnv);
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Serves the fake platform with TLS (client certificate required) on the
  // socket, or in plain text at address when given.
  void serve(const std::string& certFile, const std::string& keyFile, const std::string& plainAddress = "") {
    grpc::ServerBuilder builder;
    if (plainAddress.empty()) {
      grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      // The gRPC options take PEM text, whereas pki_ and the client configuration hold file paths.
      ssl.pem_root_certs = read(pki_.CACert);
      // The pair wants the private key first and the certificate second, the reverse of this
      // method's parameters.
      ssl.pem_key_cert_pairs.push_back({read(keyFile), read(certFile)});
      builder.AddListeningPort("unix://" + socket_, grpc::SslServerCredentials(ssl));
    } else {
      builder.AddListeningPort(plainAddress, grpc::InsecureServerCredentials());
    }
    // FakePlatform has two grpc::Service bases, so each cast picks the one to register; without it
    // the conversion is ambiguous.
    builder.RegisterService(static_cast<sys::PackageManager::Service*>(&fake_));
    builder.RegisterService(static_cast<common::MessageService::Service*>(&fake_));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  // Returns a new adapter each time, so a test can change Timeout or Gateway without touching
  // config_ or another adapter.
  SDKCatalog catalog() {
    SDKCatalog c;
    c.Gateway = config_;
    c.Timeout = 3s;
    return c;
  }
  SDKNotifier notifier() {
    SDKNotifier n;
    n.Gateway = config_;
    n.Timeout = 3s;
    return n;
  }

  // Waits until every socket the calls opened is closed again.
  bool socketsBackTo(int baseline) {
    // gRPC may close its sockets shortly after the call returns, hence the polling: 200 rounds of
    // 25 ms, about 5 seconds, before it gives up.
    for (int i = 0; i < 200; ++i) {
      if (socketCount() <= baseline) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  static inline testutil::TempDir* pkiDir_ = nullptr;
  static inline testutil::TestPKI pki_;
  testutil::TempDir dir_{"sdk-adapter"};
  std::string socket_;
  sdk::GatewayConfig config_;
  // Declared before server_ and so destroyed after it, because the server keeps plain pointers to
  // the registered service.
  FakePlatform fake_;
  std::unique_ptr<grpc::Server> server_;
};

// Gives expectations a readable text even when no error came back, so a failing test does not read
// the text of an empty error.
std::string ErrTextOf(const core::Error& err) { return err ? err.Text() : "no error"; }

sys::AppInfo appInfo(const std::string& appid, const std::string& deploy, const std::string& owner) {
  sys::AppInfo info;
  info.set_appid(appid);
  info.set_deploy_id(deploy);
  info.set_owner(owner);
  return info;
}

TEST_F(SDKAdapterTest, ListSendsTheFixedRequestAndMapsTheReply) {
  serve(pki_.ServerCert, pki_.ServerKey);
  setenv("OIDC_ISSUER_URI", " https://id.box:8443/realms/main ", 1);
  auto* a = fake_.apps.add_info_list();
  *a = appInfo("cloud.vorrel.app.notes", "d1", "1000");
  a->set_title("  Notes  ");
  a->set_version(" 1.0 ");
  a->set_icon(" https://cdn/notes.png ");
  a->set_multi_instance(true);
  *fake_.apps.add_info_list() = appInfo("cloud.vorrel.app.photo-album", "d2", "1001");  // another owner stays
  *fake_.apps.add_info_list() = appInfo("cloud.vorrel.app.no-owner", "d3", "");
  *fake_.apps.add_info_list() = appInfo("cloud.vorrel.app.no-deploy", "", "1000");
  *fake_.apps.add_info_list() = appInfo("cloud.vorrel.backup", "d5", "1000");
  auto* blankTitle = fake_.apps.add_info_list();
  *blankTitle = appInfo("org.example.my_app", "d6", "1000");
  // A title of blanks counts as none, so the name has to come from the application id.
  blankTitle->set_title("   ");

  // Taken once the server listens, so its listening socket is part of the baseline and only the
  // call's own sockets can raise the count.
  int baseline = socketCount();
  auto apps = catalog().List(core::Background(), "1000", "cloud.vorrel.backup");
  ASSERT_TRUE(apps) << apps.error().Text();
  // In protobuf encoding 0x18 is field 3 and 0x20 is field 4, both varints, so the request is
  // field 3 = 0 and field 4 = 1. The zero must be on the wire explicitly.
  EXPECT_EQ(fake_.queryBytes, std::string("\x18\x00\x20\x01", 4));
  EXPECT_EQ(fake_.queryUser, "1000");
  // Six entries go in and three come out: those without an owner or a deploy id are dropped, and
  // so is cloud.vorrel.backup, which was passed as the caller's own application.
  ASSERT_EQ(apps->size(), 3u);
  const Application& notes = (*apps)[0];
  EXPECT_EQ(notes.Name, "Notes");
  EXPECT_EQ(notes.Version, " 1.0 ") << "the version is taken as it is";
  EXPECT_EQ(notes.Icon, "https://cdn/notes.png");
  EXPECT_TRUE(notes.MultiInstance);
  // Without a title the name is built from the id: the prefix cloud.vorrel.app. goes, the hyphen
  // becomes a blank and the first letter a capital. An id without that prefix keeps all its parts,
  // as "Org example my app" shows.
  EXPECT_EQ((*apps)[1].Name, "Photo album");
  EXPECT_EQ((*apps)[1].OwnerUID, "1001");
  EXPECT_EQ((*apps)[1].Icon, "https://id.box:8443/sys/icons/cloud.vorrel.app.photo-album.png");
  EXPECT_EQ((*apps)[2].Name, "Org example my app");
  EXPECT_TRUE(socketsBackTo(baseline)) << "the gateway connection stays open after the call";
}

// The trimmed receiver has to arrive twice, in the user header and in the message itself, while
// the blanks around the title survive.
TEST_F(SDKAdapterTest, NotifySendsTrimmedReceiverAndUntrimmedTexts) {
  serve(pki_.ServerCert, pki_.ServerKey);
  int baseline = socketCount();
  domain::Notification n{" 备份完成 ", "内容 <b>", R"({"taskId":"task-1"})"};
  ASSERT_FALSE(notifier().Notify(core::Background(), "  1000 ", n));
  EXPECT_EQ(fake_.messageUser, "1000");
  EXPECT_EQ(fake_.message.receiver(), "1000");
  EXPECT_EQ(fake_.message.message_type(), common::NORMAL);
  EXPECT_EQ(fake_.message.title(), " 备份完成 ");
  EXPECT_EQ(fake_.message.content(), "内容 <b>");
  EXPECT_EQ(fake_.message.meta(), R"({"taskId":"task-1"})");
  EXPECT_TRUE(socketsBackTo(baseline));
}

TEST_F(SDKAdapterTest, InputChecksComeBeforeAnyConnection) {
  // Nothing listens: any dial would fail with a connection error instead.
  EXPECT_EQ(catalog().List(core::Background(), "", "x").error().Text(), "tenant identity is required");
  // The receiver is trimmed before it is checked, so a blank and a tab amount to no receiver.
  EXPECT_EQ(notifier().Notify(core::Background(), " \t", {"t", "c", ""}).Text(), "notification receiver is required");
  // Blanks alone do not make a title, even though a title with other text is sent with its blanks
  // kept.
  EXPECT_EQ(notifier().Notify(core::Background(), "1000", {"  ", "c", ""}).Text(),
            "notification title and content are required");
  EXPECT_EQ(notifier().Notify(core::Background(), "1000", {"t", "", ""}).Text(),
            "notification title and content are required");
}

// The listener is up and speaks TLS, but its certificate is not signed by the CA in config_, so
// the failure must come from the client's own verification.
TEST_F(SDKAdapterTest, GatewayCertificateFromAnotherCAIsRefused) {
  serve(pki_.OtherServerCert, pki_.OtherServerKey);
  SDKCatalog c = catalog();
  c.Timeout = 1500ms;
  auto apps = c.List(core::Background(), "1000", "");
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().Text().rfind("connect to platform api gateway: ", 0), 0u) << apps.error().Text();
  // The handler stores at least "<absent>" here, so an empty string proves that it never ran.
  EXPECT_TRUE(fake_.queryUser.empty()) << "the call must not reach the gateway";
}

// The gateway is healthy and each case spoils one file setting, so an error can be put down to
// that file.
TEST_F(SDKAdapterTest, CertificateFilesMustLoad) {
  serve(pki_.ServerCert, pki_.ServerKey);
  std::string noCert = dir_.Join("empty-ca.crt");
  ASSERT_TRUE(testutil::WriteFile(noCert, "this file holds no certificate block\n"));
  struct Case {
    const char* name;
    // A pointer to member lets the table name the setting to replace; every round starts again
    // from a good configuration.
    std::string sdk::GatewayConfig::*field;
    std::string value;
    const char* wantPrefix;
  } cases[] = {
      {"CA without certificate", &sdk::GatewayConfig::CAFile, noCert, "connect to platform api gateway: platform CA file"},
      {"missing CA", &sdk::GatewayConfig::CAFile, dir_.Join("none.crt"), "connect to platform api gateway: open"},
      {"missing client certificate", &sdk::GatewayConfig::CertFile, dir_.Join("none.crt"),
       "connect to platform api gateway: open"},
      {"key of another certificate", &sdk::GatewayConfig::KeyFile, pki_.ServerKey,
       "connect to platform api gateway: tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SDKCatalog cat = catalog();
    cat.Gateway.*c.field = c.value;
    auto apps = cat.List(core::Background(), "1000", "");
    ASSERT_FALSE(apps) << c.name;
    EXPECT_EQ(apps.error().Text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << apps.error().Text();
  }
  EXPECT_TRUE(fake_.queryUser.empty());
}

// Checks that running out of time and being cancelled stay distinguishable while the connection is
// still being made.
TEST_F(SDKAdapterTest, GatewayThatNeverBecomesReadyFailsAtTheDeadline) {
  // No server on the socket.
  SDKNotifier n = notifier();
  n.Timeout = 300ms;
  core::Error err = n.Notify(core::Background(), "1000", {"t", "c", ""});
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(err.Text(), "connect to platform message service: context deadline exceeded");

  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before the call starts: the error has to be the cancel, although the adapter's own 3
  // seconds have not run out.
  cancel();
  auto apps = catalog().List(ctx, "1000", "");
  ASSERT_FALSE(apps);
  EXPECT_TRUE(core::Is(apps.error(), core::ErrCanceled)) << apps.error().Text();
}

TEST_F(SDKAdapterTest, OverrideAddressIsDialledInPlainTextWhileCertificatesLoad) {
  std::string plain = "unix://" + dir_.Join("plain.socket");
  serve("", "", plain);
  setenv(sdk::kAddressOverrideEnv, plain.c_str(), 1);
  *fake_.apps.add_info_list() = appInfo("cloud.vorrel.app.notes", "d1", "1000");
  auto apps = catalog().List(core::Background(), "1000", "");
  ASSERT_TRUE(apps) << apps.error().Text();
  EXPECT_EQ(apps->size(), 1u);

  SDKCatalog broken = catalog();
  // The plain-text listener asks for no client certificate, so this call can fail only because the
  // file does not load.
  broken.Gateway.CertFile = dir_.Join("missing.crt");
  EXPECT_FALSE(broken.List(core::Background(), "1000", "")) << "the certificate files must load all the same";

  // Set but empty, which differs from unset. Nothing listens on the TLS socket in this test,
  // whereas the plain listener would have answered, so a failure shows which address was dialled.
  setenv(sdk::kAddressOverrideEnv, "", 1);
  SDKCatalog viaSocket = catalog();
  viaSocket.Timeout = 300ms;
  EXPECT_FALSE(viaSocket.List(core::Background(), "1000", "")) << "an empty override means the TLS socket";
}

TEST_F(SDKAdapterTest, CallThatOutlastsItsTimeOutReportsTheDeadline) {
  // The gateway answers only after the time limit; whether gRPC's deadline
  // or the context's cancel cuts the call short is chance, and the answer
  // must be the deadline every time. Each round also races the context's
  // deadline thread against the end of the call. On a slow machine the
  // limit may already pass during the connection, which is the same answer.
  serve(pki_.ServerCert, pki_.ServerKey);
  // Ten times the adapters' limit of 1 second, so an answer cannot arrive in time. The handler
  // still ends early, once it sees that the client has gone.
  fake_.lateBy = 10s;
  for (int round = 0; round < 3; ++round) {
    SDKCatalog c = catalog();
    c.Timeout = 1s;
    auto apps = c.List(core::Background(), "1000", "");
    ASSERT_FALSE(apps);
    EXPECT_TRUE(core::Is(apps.error(), core::ErrDeadlineExceeded)) << apps.error().Text();
    EXPECT_THAT(apps.error().Text(), ::testing::AnyOf("query installed applications: context deadline exceeded",
                                                      "connect to platform api gateway: context deadline exceeded"));

    SDKNotifier n = notifier();
    n.Timeout = 1s;
    core::Error err = n.Notify(core::Background(), "1000", {"t", "c", ""});
    EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << ErrTextOf(err);
    EXPECT_THAT(ErrTextOf(err), ::testing::AnyOf("create platform message: context deadline exceeded",
                                                 "connect to platform message service: context deadline exceeded"));
  }
  // Guards against a run in which every limit passed during the connection, which would leave the
  // call itself untested.
  EXPECT_GT(fake_.calls.load(), 0) << "no call reached the gateway within its time limit";
}

TEST_F(SDKAdapterTest, CallerCancelDuringTheCallReportsTheCancel) {
  serve(pki_.ServerCert, pki_.ServerKey);
  fake_.lateBy = 10s;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Waits until the handler has been entered, so the cancel falls within the call and not within
  // the connection. That is why the test can expect one exact text.
  std::thread canceller([&, c = cancel] {
    while (fake_.calls.load() == 0) std::this_thread::sleep_for(1ms);
    c();
  });
  auto apps = catalog().List(ctx, "1000", "");
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(apps);
  EXPECT_TRUE(core::Is(apps.error(), core::ErrCanceled)) << apps.error().Text();
  EXPECT_EQ(apps.error().Text(), "query installed applications: context canceled");
}

TEST_F(SDKAdapterTest, IdsThatMetadataCannotCarryAreRefusedBeforeTheCall) {
  // A gateway is listening: an id that got through would reach gRPC, which
  // aborts the process on such a metadata value.
  serve(pki_.ServerCert, pki_.ServerKey);
  // The cases are a tab, UTF-8 bytes above 0x7f, a line feed, DEL and NUL. The last literal is
  // split so that \0 does not take the following zeros as octal digits, and its length of 5 keeps
  // the NUL inside.
  for (std::string id : {std::string("10\t00"), std::string("caf\xc3\xa9"), std::string("1000\n2"),
                         std::string("1000\x7f"), std::string("10\0" "00", 5)}) {
    SCOPED_TRACE(testing::PrintToString(id));
    auto apps = catalog().List(core::Background(), id, "");
    ASSERT_FALSE(apps);
    EXPECT_EQ(apps.error().Text(), "tenant identity holds a byte outside printable ASCII");
    // The outer blanks are trimmed away first; the offending byte sits inside the id and so
    // remains to be refused.
    core::Error err = notifier().Notify(core::Background(), " " + id + " ", {"t", "c", ""});
    EXPECT_EQ(ErrTextOf(err), "notification receiver holds a byte outside printable ASCII");
  }
  EXPECT_EQ(fake_.calls.load(), 0);
  // Blanks are printable: a tenant of blanks still reaches the gateway.
  auto apps = catalog().List(core::Background(), "  ", "");
  // List does not trim the tenant as Notify trims its receiver, so both blanks arrive in the
  // header.
  ASSERT_TRUE(apps) << apps.error().Text();
  EXPECT_EQ(fake_.queryUser, "  ");
}

}  // namespace
}  // namespace platform
