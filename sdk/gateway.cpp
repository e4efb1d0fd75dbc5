/*
 * Builds a ready gRPC channel to the platform gateway and one stub per service on top of it.
 * NewAPIGateway runs the steps in order: the PEM files are read and checked, the channel is
 * dialled until it is ready, and only then is the bundle filled, so a failure yields an error and
 * no half-built bundle. PrepareCall serves the single calls made on those stubs: it carries
 * deadline, user id and cancellation from a core::Context over to a grpc::ClientContext.
 */
#include "sdk/gateway.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sdk {
namespace {

namespace common = cloud::vorrel::apis::common;
namespace sys = cloud::vorrel::apis::sys;

// Shared by WithRealUID and PrepareCall. The value stored under it must be a std::string, since
// PrepareCall's any_cast throws on another type.
constexpr const char* kRealUIDKey = "sdk.real-uid";

core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Errno("open", path, errno);
  std::stringstream buf;
  // An empty file sets failbit on buf, not on in, so it comes back as an empty string and is
  // refused later, when no PEM block is found in it.
  buf << in.rdbuf();
  if (in.bad()) return core::Errno("read", path, errno);
  return buf.str();
}

std::string opensslError() {
  // Takes the oldest queued error and drops the rest, so that leftovers are not reported for a
  // later, unrelated failure on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Checks that the two PEM texts are a certificate and its private key.
core::Error checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  // The BIO reads the string's bytes in place without copying them, so certPEM must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(certPEM.data(), int(certPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return core::New("tls: failed to find any PEM data in certificate input: " + opensslError());
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return core::New("tls: failed to find any PEM data in key input: " + opensslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return core::New("tls: private key does not match public key");
  }
  // A default-constructed Error tests false, which the caller's if takes as success.
  return core::Error();
}

// The PEM certificates of text, re-encoded, or empty when there is none.
std::string certificatesOf(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  int count = 0;
  // The loop ends at the first null, which the end of the text also gives. That normal end leaves
  // an error in OpenSSL's queue, hence the clearing after the loop.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    PEM_write_bio_X509(out.get(), cert);
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return "";
  char* data = nullptr;
  // data points into memory owned by out, so the bytes are copied into the string before out is
  // freed.
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(n));
}

// Carries over the time left, not the clock reading: a deadline 2 s ahead on the steady clock
// becomes the system clock's now plus 2 s, and a passed one stays in the past.
std::chrono::system_clock::time_point toSystem(core::SteadyTime t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - std::chrono::steady_clock::now());
}

}  // namespace

APIGateway::APIGateway() = default;
APIGateway::~APIGateway() { (void)Close(); }

core::Error APIGateway::Close() {
  // The stubs share ownership of the channel, so it can close only once they are gone too.
  // Resetting an empty pointer does nothing, which lets the destructor run this again after an
  // explicit Close.
  Box.reset();
  Users.reset();
  Devices.reset();
  Permisions.reset();
  PeripheralDevice.reset();
  ISCSIService.reset();
  FileTransfer.reset();
  PkgManager.reset();
  AccessControler.reset();
  Btrfs.reset();
  DirMonitor.reset();
  Message.reset();
  TvOS.reset();
  Version.reset();
  conn.reset();
  cred.reset();
  return core::Error();
}

core::Result<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(const std::string& caFile,
                                                                              const std::string& keyFile,
                                                                              const std::string& certFile) {
  auto certPEM = readFile(certFile);
  if (!certPEM) return certPEM.error();
  auto keyPEM = readFile(keyFile);
  if (!keyPEM) return keyPEM.error();
  if (core::Error err = checkKeyPair(*certPEM, *keyPEM)) return err;

  auto caText = readFile(caFile);
  if (!caText) return caText.error();
  std::string roots = certificatesOf(*caText);
  if (roots.empty()) return core::New("platform CA file " + caFile + " holds no certificate");

  // IdentityKeyCertPair takes the private key first, then the certificate. Both are strings, so
  // swapping them would still compile.
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      roots, std::vector<grpc::experimental::IdentityKeyCertPair>{{*keyPEM, *certPEM}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  // The provider's contents are used only when watched: without these two calls the given roots
  // would be ignored and no client certificate would be sent.
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  // The chain must lead to the platform CA; the gateway is a local socket and
  // its certificate carries no name we could expect, so no host name check.
  options.set_verify_server_certs(true);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  auto cred = grpc::experimental::TlsCredentials(options);
  if (!cred) return core::New("build TLS credentials for the platform gateway");
  return cred;
}

core::Result<std::shared_ptr<grpc::Channel>> dialConn(core::Context ctx,
                                                      const std::shared_ptr<grpc::ChannelCredentials>& cred,
                                                      const std::string& address) {
  grpc::ChannelArguments args;
  // A private subchannel pool: the connection belongs to this bundle alone
  // and closes with it, instead of lingering in the process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const char* overrideAddr = std::getenv(kAddressOverrideEnv);
  std::shared_ptr<grpc::Channel> channel;
  // The override replaces both address and cred. NewAPIGateway has loaded the certificate files by
  // then, so they must be valid even when the override is set.
  if (overrideAddr != nullptr && overrideAddr[0] != '\0') {
    channel = grpc::CreateCustomChannel(overrideAddr, grpc::InsecureChannelCredentials(), args);
  } else {
    channel = grpc::CreateCustomChannel(address, cred, args);
  }
  // Wait for READY in short slices, so that cancellation is seen as well as
  // the deadline.
  for (;;) {
    if (core::Error err = ctx.Err()) return err;
    // Channels connect lazily, so asking for a connection here is what starts the dial. A failed
    // attempt does not end the loop; only READY or a finished ctx does.
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return channel;
    // With 20 ms left until the deadline the wait is 20 ms, not 50. Its result is ignored because
    // the next round reads ctx and the state afresh.
    auto slice = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
    if (auto deadline = ctx.Deadline()) slice = std::min(slice, toSystem(*deadline));
    channel->WaitForStateChange(state, slice);
  }
}

core::Result<std::unique_ptr<APIGateway>> NewAPIGateway(core::Context ctx, const GatewayConfig& config) {
  auto cred = BuildClientCredOption(config.CAFile, config.KeyFile, config.CertFile);
  if (!cred) return cred.error();
  auto conn = dialConn(ctx, *cred, config.Address);
  if (!conn) return conn.error();
  auto gw = std::make_unique<APIGateway>();
  gw->conn = *conn;
  gw->cred = *cred;
  gw->Box = common::BoxService::NewStub(gw->conn);
  gw->Users = common::UserManager::NewStub(gw->conn);
  gw->Devices = common::EndDeviceService::NewStub(gw->conn);
  gw->Permisions = common::PermissionManager::NewStub(gw->conn);
  gw->PeripheralDevice = common::PeripheralDeviceService::NewStub(gw->conn);
  gw->ISCSIService = common::ISCSIService::NewStub(gw->conn);
  gw->FileTransfer = common::FileTransferService::NewStub(gw->conn);
  gw->PkgManager = sys::PackageManager::NewStub(gw->conn);
  gw->AccessControler = sys::AccessControlerService::NewStub(gw->conn);
  gw->Btrfs = sys::BtrfsUtil::NewStub(gw->conn);
  gw->DirMonitor = sys::DirMonitor::NewStub(gw->conn);
  gw->Message = common::MessageService::NewStub(gw->conn);
  gw->TvOS = sys::TvOS::NewStub(gw->conn);
  gw->Version = sys::VersionInfoService::NewStub(gw->conn);
  return gw;
}

core::Context WithRealUID(core::Context ctx, std::string uid) {
  return core::WithValue(std::move(ctx), kRealUIDKey, std::move(uid));
}

bool ValidRealUID(std::string_view uid) {
  // An empty id passes, as does a space (0x20), while a tab (0x09) or the first byte of a UTF-8
  // "é" (0xC3) fails.
  for (unsigned char c : uid) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Call this before starting the RPC, since deadline and metadata take effect only at its start.
// The registration's callback holds the raw call pointer, so keep the registration during the RPC
// and let it go before the ClientContext is destroyed, for instance by declaring it after the
// context.
core::DoneRegistration PrepareCall(const core::Context& ctx, grpc::ClientContext* call) {
  if (auto deadline = ctx.Deadline()) call->set_deadline(toSystem(*deadline));
  if (const std::any* uid = ctx.Value(kRealUIDKey)) {
    // gRPC wants metadata keys in lower case; the platform reads
    // "X-Zr-User-Id" case-insensitively.
    call->AddMetadata("x-zr-user-id", std::any_cast<std::string>(*uid));
  }
  return ctx.OnDone([call] { call->TryCancel(); });
}

}  // namespace sdk
