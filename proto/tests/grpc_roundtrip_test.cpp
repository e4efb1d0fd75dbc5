// Calls through the generated clients against a real gRPC server on a unix
// socket, with the generated server sides.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/server_interceptor.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/message.grpc.pb.h"
#include "descriptor_expect.h"
#include "sys/package_manager.grpc.pb.h"

namespace {

namespace common = cloud::vorrel::apis::common;
namespace sys = cloud::vorrel::apis::sys;
using protocheck::ToHex;

// The client sends and the server looks up the same constant. It is lower case because gRPC
// metadata keys must be.
constexpr char kUserHeader[] = "x-zr-user-id";

// What the server saw of one call.
struct Seen {
  std::string path;
  std::string request;  // encoded
  std::string user;     // the user header, empty when absent
  std::string authority;
};

// Shared by the server's threads, which write, and the test thread, which reads, so both lists are
// guarded by one mutex. The handlers fill seen_ and the interceptor fills paths_, so a call whose
// handler records nothing can still leave a path.
class Recorder {
 public:
  void Add(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  void SetPath(std::string path) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
  }
  // Returns a copy made under the lock, so the caller can inspect it without holding the mutex.
  std::vector<Seen> Calls() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> paths_;
};

// Copies what a test needs out of the call, because the context and the request do not outlive the
// handler. The request is encoded again from the parsed message rather than taken from the wire.
Seen Observe(grpc::ServerContext* ctx, const google::protobuf::Message& req) {
  Seen s;
  s.request = req.SerializeAsString();
  auto it = ctx->client_metadata().find(kUserHeader);
  // The metadata value is a pointer and a length without a closing zero byte, so the length has to
  // be passed along.
  if (it != ctx->client_metadata().end()) s.user.assign(it->second.data(), it->second.size());
  auto authority = ctx->ExperimentalGetAuthority();
  s.authority.assign(authority.data(), authority.size());
  return s;
}

// Records the method path of every call as the server received it.
class PathInterceptor : public grpc::experimental::Interceptor {
 public:
  PathInterceptor(grpc::experimental::ServerRpcInfo* info, Recorder* rec) {
    // gRPC creates the interceptor once for a call, so recording in the constructor adds one path
    // per call, where Intercept would run at several points of the same call.
    rec->SetPath(info->method());
  }
  // Without Proceed the call would stop at this interceptor and never finish.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class PathInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit PathInterceptorFactory(Recorder* rec) : rec_(rec) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // The library takes ownership of the returned object and deletes it when the call ends.
    return new PathInterceptor(info, rec_);
  }

 private:
  // Not owned; the recorder must outlive the server that holds this factory.
  Recorder* rec_;
};

// Overrides three operations. The others keep the generated base class's answer, UNIMPLEMENTED,
// which the test that calls Pause relies on.
class FakePackageManager final : public sys::PackageManager::Service {
 public:
  explicit FakePackageManager(Recorder* rec) : rec_(rec) {}

  grpc::Status QueryApplication(grpc::ServerContext* ctx, const sys::QueryApplicationRequest* req,
                                sys::QueryApplicationResponse* reply) override {
    // Recorded before the reply goes out, so the entry is there by the time the client's call
    // returns.
    rec_->Add(Observe(ctx, *req));
    auto* app = reply->add_info_list();
    app->set_appid("cloud.vorrel.notes");
    app->set_title("Notes");
    app->set_deploy_id("d-1");
    app->set_owner("u-7");
    app->set_multi_instance(true);
    reply->add_info_list();  // an entry with nothing set
    return grpc::Status::OK;
  }

  grpc::Status SubscribeAppChange(grpc::ServerContext* ctx, const sys::SubscribeAppChangeRequest* req,
                                  grpc::ServerWriter<sys::SubscribeAppChangeResponse>* writer) override {
    rec_->Add(Observe(ctx, *req));
    for (int i = 0; i < 3; ++i) {
      // Write returns false once the stream is broken, for example after the client cancels, and
      // further writes would be pointless. Each empty message is still framed on the wire, so the
      // client can count three of them.
      if (!writer->Write(sys::SubscribeAppChangeResponse())) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status ChangeDeployCfg(grpc::ServerContext*, const sys::ChangeDeployCfgRequest*,
                               sys::ChangeDeployCfgResponse*) override {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours");
  }

 private:
  Recorder* rec_;
};

class FakeMessageService final : public common::MessageService::Service {
 public:
  explicit FakeMessageService(Recorder* rec) : rec_(rec) {}

  grpc::Status NewMessage(grpc::ServerContext* ctx, const common::NewMessageRequest* req,
                          common::NewMessageResponse* reply) override {
    rec_->Add(Observe(ctx, *req));
    reply->set_id(41);
    return grpc::Status::OK;
  }

  grpc::Status ListUnReadMessages(grpc::ServerContext*, const google::protobuf::Empty*,
                                  common::ListMessagesResponse* reply) override {
    // Gives the reply some content, so that a caller that does not know its type can still tell it
    // from an empty one by size.
    reply->add_msgs()->set_id(5);
    return grpc::Status::OK;
  }

  grpc::Status LatestMessage(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                             grpc::ServerWriter<common::Msg>* writer) override {
    rec_->Add(Observe(ctx, *req));
    for (int id : {1, 2}) {
      common::Msg m;
      m.set_id(id);
      m.set_title("t" + std::to_string(id));
      if (!writer->Write(m)) break;
    }
    return grpc::Status::OK;
  }

 private:
  Recorder* rec_;
};

// Each test gets its own server, socket directory and recorder, so call counts start at zero.
class GrpcRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "proto-grpc-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and dir_ is
    // taken from it only afterwards. The unique directory keeps parallel runs from meeting on one
    // socket.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string target = "unix:" + (dir_ / "gw.sock").string();

    grpc::ServerBuilder builder;
    builder.AddListeningPort(target, grpc::InsecureServerCredentials());
    builder.RegisterService(&pkg_);
    builder.RegisterService(&msg_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<PathInterceptorFactory>(&rec_));
    // Has to come before BuildAndStart, since the server takes its interceptor factories when it
    // is built.
    builder.experimental().SetInterceptorCreators(std::move(factories));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);

    channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, so server_ may be null. Shutdown waits for
    // running calls, so the directory is removed only after the server has finished with the
    // socket.
    if (server_) server_->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Declared first and so destroyed last: the services and the interceptor factory hold pointers
  // to it, and server_, declared after the services, goes before them.
  Recorder rec_;
  FakePackageManager pkg_{&rec_};
  FakeMessageService msg_{&rec_};
  std::filesystem::path dir_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(GrpcRoundTrip, QueryApplicationCarriesRequestAndUserHeader) {
  auto client = sys::PackageManager::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata(kUserHeader, " u-7 ");  // sent unchanged, not trimmed
  sys::QueryApplicationRequest req;
  // Setting false explicitly matters, because the field tracks presence and is therefore sent,
  // unlike a plain proto3 bool.
  req.set_only_owner(false);
  req.set_ignore_pending_pkg(true);
  sys::QueryApplicationResponse reply;

  grpc::Status status = client->QueryApplication(&ctx, req, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();

  ASSERT_EQ(rec_.Calls().size(), 1u);
  const Seen seen = rec_.Calls()[0];
  // Hex 18 is field 3 as a varint (3 * 8 + 0) with value 0 for only_owner, and hex 20 is field 4
  // with value 1 for ignore_pending_pkg.
  EXPECT_EQ(ToHex(seen.request), "18 00 20 01");
  EXPECT_EQ(seen.user, " u-7 ");
  // Over a unix socket the channel's default authority is "localhost".
  EXPECT_EQ(seen.authority, "localhost");
  EXPECT_EQ(rec_.Paths(), std::vector<std::string>{"/cloud.vorrel.apis.sys.PackageManager/QueryApplication"});

  ASSERT_EQ(reply.info_list_size(), 2);
  EXPECT_EQ(reply.info_list(0).appid(), "cloud.vorrel.notes");
  EXPECT_EQ(reply.info_list(0).title(), "Notes");
  EXPECT_EQ(reply.info_list(0).deploy_id(), "d-1");
  EXPECT_EQ(reply.info_list(0).owner(), "u-7");
  EXPECT_TRUE(reply.info_list(0).multi_instance());
  EXPECT_FALSE(reply.info_list(0).has_icon());
  // The second entry was added with nothing set. It still counts in the list, and its unset string
  // reads as empty.
  EXPECT_EQ(reply.info_list(1).deploy_id(), "");
}

TEST_F(GrpcRoundTrip, NewMessageCarriesRequestAndUserHeader) {
  auto client = common::MessageService::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata(kUserHeader, "u-7");
  common::NewMessageRequest req;
  req.set_receiver("u-7");
  req.set_message_type(common::NORMAL);
  req.set_title("Backup failed");
  req.set_content(" disk full ");
  common::NewMessageResponse reply;

  grpc::Status status = client->NewMessage(&ctx, req, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.id(), 41);

  ASSERT_EQ(rec_.Calls().size(), 1u);
  const Seen seen = rec_.Calls()[0];
  EXPECT_EQ(seen.user, "u-7");
  common::NewMessageRequest got;
  // Decodes the recorded bytes and compares fields, so this test does not pin the encoding itself.
  ASSERT_TRUE(got.ParseFromString(seen.request));
  EXPECT_EQ(got.receiver(), "u-7");
  EXPECT_EQ(got.message_type(), common::NORMAL);
  EXPECT_EQ(got.title(), "Backup failed");
  EXPECT_EQ(got.content(), " disk full ");
  EXPECT_EQ(got.meta(), "");
  EXPECT_EQ(rec_.Paths(), std::vector<std::string>{"/cloud.vorrel.apis.common.MessageService/NewMessage"});
}

TEST_F(GrpcRoundTrip, LatestMessageStreamDeliversMessagesThenOk) {
  auto client = common::MessageService::NewStub(channel_);
  grpc::ClientContext ctx;
  auto reader = client->LatestMessage(&ctx, google::protobuf::Empty());
  std::vector<std::string> titles;
  common::Msg m;
  while (reader->Read(&m)) titles.push_back(m.title());
  // Finish comes after Read has returned false; the status of a stream is known only once its
  // messages are drained.
  grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(titles, (std::vector<std::string>{"t1", "t2"}));

  ASSERT_EQ(rec_.Calls().size(), 1u);
  EXPECT_EQ(rec_.Calls()[0].request, "");  // the empty request is zero bytes
  EXPECT_EQ(rec_.Paths(), std::vector<std::string>{"/cloud.vorrel.apis.common.MessageService/LatestMessage"});
}

TEST_F(GrpcRoundTrip, SubscribeAppChangeStreamsEmptyMessages) {
  auto client = sys::PackageManager::NewStub(channel_);
  grpc::ClientContext ctx;
  sys::SubscribeAppChangeRequest req;
  req.add_appid_list("a");
  auto reader = client->SubscribeAppChange(&ctx, req);
  int count = 0;
  sys::SubscribeAppChangeResponse change;
  while (reader->Read(&change)) {
    // Unknown fields count towards the size too, so zero shows that the server sent nothing at all
    // in the message.
    EXPECT_EQ(change.ByteSizeLong(), 0u);
    ++count;
  }
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(count, 3);
  ASSERT_EQ(rec_.Calls().size(), 1u);
  // Hex 0a is field 1 as length-delimited (1 * 8 + 2), 01 is the length and 61 is the letter a.
  EXPECT_EQ(ToHex(rec_.Calls()[0].request), "0a 01 61");
}

// The method path is the one name of an operation on the wire, and it is
// matched letter for letter.
TEST_F(GrpcRoundTrip, MethodPathsAreCaseSensitive) {
  struct Case {
    const char* path;
    grpc::StatusCode want;
  };
  // Each UNIMPLEMENTED path differs from a working one in a single part: one letter of the
  // operation, the case of the service name, or the package.
  const Case cases[] = {
      {"/cloud.vorrel.apis.common.MessageService/ListUnReadMessages", grpc::StatusCode::OK},
      {"/cloud.vorrel.apis.common.MessageService/ListUnreadMessages", grpc::StatusCode::UNIMPLEMENTED},
      {"/cloud.vorrel.apis.sys.PackageManager/QueryApplication", grpc::StatusCode::OK},
      {"/cloud.vorrel.apis.sys.packagemanager/QueryApplication", grpc::StatusCode::UNIMPLEMENTED},
      {"/cloud.vorrel.apis.common.PackageManager/QueryApplication", grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A client context serves one call only, so each round makes a new one.
    grpc::ClientContext ctx;
    google::protobuf::Empty req;
    google::protobuf::Empty reply;  // the reply's fields stay unknown
    // Goes below the generated stubs, which could not send a wrong path. An Empty request encodes
    // to zero bytes, which parse as any of these request types with every field unset.
    grpc::Status status = grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
        channel_.get(), grpc::internal::RpcMethod(c.path, grpc::internal::RpcMethod::NORMAL_RPC), &ctx, req,
        &reply);
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    if (c.want == grpc::StatusCode::OK) {
      // Empty keeps the fields it does not know and counts them in its size, so a nonzero size
      // shows that a real reply arrived.
      EXPECT_NE(reply.ByteSizeLong(), 0u);
    }
  }
}

// A failed call yields the library's status unchanged: the server's own, or
// the one for an operation the server does not implement.
TEST_F(GrpcRoundTrip, FailedCallsYieldTheStatusUnchanged) {
  auto client = sys::PackageManager::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    sys::ChangeDeployCfgResponse reply;
    grpc::Status status = client->ChangeDeployCfg(&ctx, sys::ChangeDeployCfgRequest(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "not yours");
  }
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    // The fake does not override Pause, so the status comes from the generated base class. Only
    // its code is compared, not its text.
    grpc::Status status = client->Pause(&ctx, sys::AppInstance(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

}  // namespace
