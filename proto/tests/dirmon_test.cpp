/*
 * Compares the registered definition of sys/dirmon.proto with a table of three messages and one
 * service that offers a unary and a streaming operation.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/dirmon.pb.h"

namespace {

using protocheck::Kind;

TEST(DirMonitorDefinitions, RegisteredDescriptorMatches) {
  // Both reply messages have the same fields, so only the message name tells the two operations'
  // replies apart. With no imports listed, an import added to the definition fails the test.
  protocheck::ExpectFile({
      .path = "sys/dirmon.proto",
      .package = "cloud.vorrel.apis.sys",
      .messages =
          {
              {"DirMonitorFindNewRequest", {{1, "path", "string"}, {2, "token", "bytes"}}},
              {"DirMonitorFindNewResponse", {{1, "files", "repeated string"}, {2, "token", "bytes"}}},
              {"StreamDirMonitorFindNewResp", {{1, "files", "repeated string"}, {2, "token", "bytes"}}},
          },
      .services =
          {
              {"DirMonitor",
               {{"FindNew", "DirMonitorFindNewRequest", "DirMonitorFindNewResponse", Kind::Unary},
                {"FindNewStream", "DirMonitorFindNewRequest", "StreamDirMonitorFindNewResp",
                 Kind::ServerStream}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fdirmon_2eproto),
  });
}

}  // namespace
