// Test-only program for the browser test: the web front with a real OpenID
// provider, a control database and a small web client in a work directory.
//
//   httpapi_browser_host <work directory>
//
// Prints "ready <port>" once it serves on 127.0.0.1 and serves until its
// standard input closes.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "auth/manager.h"
#include "httpapi/server.h"
#include "persistence/store.h"
#include "tenant/scope.h"
#include "testutil/idp/idp_process.h"
#include "testutil/testutil.h"

namespace {

// A 1x1 PNG, enough for the login page's brand mark.
const unsigned char kPNG[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9c, 0x63, 0x60, 0x68, 0xf8, 0xff, 0x1f, 0x00, 0x03, 0x06, 0x01, 0xff, 0x4d, 0x8e,
                              0x4b, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: httpapi_browser_host <work directory>\n";
    return 2;
  }
  std::string work = argv[1];
  mkdir((work + "/web").c_str(), 0755);
  mkdir((work + "/web/assets").c_str(), 0755);
  testutil::WriteFile(
      work + "/web/index.html",
      "<!doctype html><html><head><title>Backup client</title></head><body><h1 id=\"app\">client</h1></body></html>");
  testutil::WriteFile(work + "/web/assets/vrl-icon.png",
                      std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG));

  testutil::IdpProcess idp;
  if (!idp.Start(BACKUP_IDP_SCRIPT, {"--client-id", "backup-web", "--client-secret", "s3cr3t+/ =&%:x"})) {
    std::cerr << "cannot start the OpenID provider\n";
    return 1;
  }
  auto store = persistence::Store::Open(work + "/control.sqlite");
  if (!store) {
    std::cerr << store.error().Text() << "\n";
    return 1;
  }
  auth::Config cfg;
  cfg.TransactionScope = "gw-1";
  cfg.ClientID = "backup-web";
  cfg.ClientSecret = "s3cr3t+/ =&%:x";
  cfg.IssuerURL = idp.issuer();
  auto manager = auth::Manager::New(core::Background(), store->get(), cfg);
  if (!manager) {
    std::cerr << manager.error().Text() << "\n";
    return 1;
  }
  tenant::Scope scope;
  httpapi::ServerConfig sc;
  sc.auth = manager->get();
  sc.tenantScope = &scope;
  sc.tenantUID = "gw-1";
  sc.staticRoot = work + "/web";
  httpapi::Server server(sc);
  auto port = server.Bind("127.0.0.1", 0);
  if (!port) {
    std::cerr << port.error().Text() << "\n";
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });
  std::cout << "ready " << *port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Shutdown();
  serving.join();
  return 0;
}
