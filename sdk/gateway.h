// The connection bundle to the platform's API gateway: one gRPC connection
// and one client per platform service. A bundle lives for one platform call:
// make it with NewAPIGateway, make the call, and drop it (or Close it) on
// every way out. Nothing is pooled, so a renewed certificate or a changed
// address override applies to the next call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include "core/context.h"
#include "core/result.h"

// The generated clients' headers; nested Stub classes cannot be declared
// ahead, so only the adapter's files include this header.
#include "common/box.grpc.pb.h"
#include "common/end_device.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/iscsi.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace sdk {

// Where the gateway and its certificate files are. The defaults are the
// platform's runtime layout; tests point them at their own files.
struct GatewayConfig {
  std::string Address = "unix:///vrlapp/run/sys/vrl-apis.socket";
  std::string CertFile = "/vrlapp/run/certs/app.crt";
  std::string KeyFile = "/vrlapp/run/certs/app.key";
  std::string CAFile = "/vrlapp/run/certs/box.crt";
};

// The environment variable whose value, when not empty, is dialled instead
// of the socket, without TLS. Read unchanged at every connection.
inline constexpr const char* kAddressOverrideEnv = "VRLAPP_API_GATEWAY_ADDRESS";

struct APIGateway {
  APIGateway();
  ~APIGateway();
  APIGateway(const APIGateway&) = delete;
  APIGateway& operator=(const APIGateway&) = delete;

  // Releases the connection and every client. Safe to call twice.
  core::Error Close();

  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<grpc::ChannelCredentials> cred;
  std::unique_ptr<cloud::vorrel::apis::common::BoxService::Stub> Box;
  std::unique_ptr<cloud::vorrel::apis::common::UserManager::Stub> Users;
  std::unique_ptr<cloud::vorrel::apis::common::EndDeviceService::Stub> Devices;
  std::unique_ptr<cloud::vorrel::apis::common::PermissionManager::Stub> Permisions;
  std::unique_ptr<cloud::vorrel::apis::common::PeripheralDeviceService::Stub> PeripheralDevice;
  std::unique_ptr<cloud::vorrel::apis::common::ISCSIService::Stub> ISCSIService;
  std::unique_ptr<cloud::vorrel::apis::common::FileTransferService::Stub> FileTransfer;
  std::unique_ptr<cloud::vorrel::apis::sys::PackageManager::Stub> PkgManager;
  std::unique_ptr<cloud::vorrel::apis::sys::AccessControlerService::Stub> AccessControler;
  std::unique_ptr<cloud::vorrel::apis::sys::BtrfsUtil::Stub> Btrfs;
  std::unique_ptr<cloud::vorrel::apis::sys::DirMonitor::Stub> DirMonitor;
  std::unique_ptr<cloud::vorrel::apis::common::MessageService::Stub> Message;
  std::unique_ptr<cloud::vorrel::apis::sys::TvOS::Stub> TvOS;
  std::unique_ptr<cloud::vorrel::apis::sys::VersionInfoService::Stub> Version;
};

// Reads the three certificate files, dials the gateway (blocking until the
// connection is ready or ctx is done) and builds the fourteen clients.
core::Result<std::unique_ptr<APIGateway>> NewAPIGateway(core::Context ctx, const GatewayConfig& config = {});

// TLS credentials with the client certificate and the platform CA as the only
// trusted roots. Fails when the key pair does not load or match, the CA file
// cannot be read, or it holds no certificate.
core::Result<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(const std::string& caFile,
                                                                              const std::string& keyFile,
                                                                              const std::string& certFile);

// Dials the override address without TLS when it is set, else address with
// cred; waits until the connection is ready. A dial that is not ready when ctx
// is done fails with ctx's condition.
core::Result<std::shared_ptr<grpc::Channel>> dialConn(core::Context ctx,
                                                      const std::shared_ptr<grpc::ChannelCredentials>& cred,
                                                      const std::string& address);

// A context whose platform calls carry the user id under the metadata key
// "x-zr-user-id". The id must pass ValidRealUID.
core::Context WithRealUID(core::Context ctx, std::string uid);

// True when uid can travel as a metadata value: printable ASCII only (0x20
// to 0x7E). gRPC aborts the process on a call whose metadata holds any other
// byte, so callers refuse such an id before they call.
bool ValidRealUID(std::string_view uid);

// Prepares a gRPC call context from ctx: its deadline, its cancellation (while
// the returned registration lives) and the metadata of WithRealUID.
[[nodiscard]] core::DoneRegistration PrepareCall(const core::Context& ctx, grpc::ClientContext* call);

}  // namespace sdk
