/*
 * Pins the schema of common/apk_shell.proto by handing its expected package, import, messages and
 * unary calls to the shared checker, together with the generated descriptor table. Fields are
 * written as number, name and type, so a deliberate change to the schema has to be repeated here
 * in the same form.
 */
#include <gtest/gtest.h>

#include "common/apk_shell.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

TEST(ApkShellDefinitions, RegisteredDescriptorMatches) {
  protocheck::ExpectFile({
      .path = "common/apk_shell.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"BuildApkRequest",
               {{1, "app_id", "string"}, {2, "app_name", "string"}, {3, "app_icon", "bytes"}}},
              {"BuildApkResponse", {{1, "apk_data", "bytes"}, {2, "app_meta", "bytes"}}},
              {"GetVersionResponse", {{1, "version", "string"}}},
          },
      .services =
          {
              {"ApkShell",
               {{"BuildApk", "BuildApkRequest", "BuildApkResponse", Kind::Unary},
                {"GetVersion", "google.protobuf.Empty", "GetVersionResponse", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fapk_5fshell_2eproto),
  });
}

}  // namespace
