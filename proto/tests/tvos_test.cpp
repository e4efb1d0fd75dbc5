/*
 * Pins down sys/tvos.proto, a file of plain messages and one service, through a single table
 * handed to ExpectFile with the generated raw descriptor.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/tvos.pb.h"

namespace {

using protocheck::Kind;

// All ten methods are unary and none carries scontext bytes, which fits the import list: it names
// empty.proto and not the security context definitions. The table has no enums entry because a
// designated initializer may leave members out, though those given must keep their declared order.
TEST(TvOSDefinitions, RegisteredDescriptorMatches) {
  // Bookmark and BookmarkWitoutIcon do not share a layout. The title is field 3 in the first and
  // field 2 in the second, where Bookmark has its icon. Both are strings, so bytes of one read as
  // the other would decode without an error and put the icon into the title.
  protocheck::ExpectFile({
      .path = "sys/tvos.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"RunRequest", {{1, "image", "string"}, {2, "timezone", "string"}, {3, "language", "string"}}},
              {"StatusResponse", {{1, "ready", "bool"}}},
              {"IsHDMIConnectedResponse", {{1, "connected", "bool"}}},
              {"IsLoggedInResponse", {{1, "is_logged_in", "bool"}}},
              {"AddBookmarkRequest", {{1, "items", "repeated Bookmark"}}},
              {"ListBookmarkResponse", {{1, "items", "repeated BookmarkWitoutIcon"}}},
              {"DelBookmarkRequest", {{1, "items", "repeated BookmarkWitoutIcon"}}},
              {"ListBookmarkIconRequest", {{1, "items", "repeated BookmarkWitoutIcon"}}},
              {"ListBookmarkIconResponse", {{1, "items", "repeated Bookmark"}}},
              {"BookmarkWitoutIcon", {{1, "url", "string"}, {2, "title", "string"}}},
              {"Bookmark", {{1, "url", "string"}, {2, "icon", "string"}, {3, "title", "string"}}},
          },
      .services =
          {
              {"TvOS",
               {{"Run", "RunRequest", "google.protobuf.Empty", Kind::Unary},
                {"Status", "google.protobuf.Empty", "StatusResponse", Kind::Unary},
                {"Stop", "google.protobuf.Empty", "google.protobuf.Empty", Kind::Unary},
                {"IsHDMIConnected", "google.protobuf.Empty", "IsHDMIConnectedResponse", Kind::Unary},
                {"IsLoggedIn", "google.protobuf.Empty", "IsLoggedInResponse", Kind::Unary},
                {"AddBookmark", "AddBookmarkRequest", "google.protobuf.Empty", Kind::Unary},
                {"ListBookmark", "google.protobuf.Empty", "ListBookmarkResponse", Kind::Unary},
                {"DelBookmark", "DelBookmarkRequest", "google.protobuf.Empty", Kind::Unary},
                {"ListBookmarkIcon", "ListBookmarkIconRequest", "ListBookmarkIconResponse", Kind::Unary},
                {"KickLoggedIn", "google.protobuf.Empty", "google.protobuf.Empty", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2ftvos_2eproto),
  });
}

}  // namespace
