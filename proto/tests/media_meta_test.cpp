/*
 * Pins the schema of common/media_meta.proto by handing ExpectFile a hand-written table of its
 * messages and services together with the descriptor table from the generated header. A deliberate
 * schema change therefore needs the same edit here.
 */
#include <gtest/gtest.h>

#include "common/media_meta.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

TEST(MediaMetaDefinitions, RegisteredDescriptorMatches) {
  // The two MediaMeta methods share request and response types, so Kind alone separates the single
  // call from the one streaming both ways. The raw symbol encodes the path in hex: _2f is a slash,
  // _5f an underscore, _2e a dot.
  protocheck::ExpectFile({
      .path = "common/media_meta.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"GetUserMediaMetaRequest", {{1, "user_id", "string"}, {2, "file_path", "string"}}},
              {"GetUserMediaMetaResponse",
               {{1, "mime_type", "string"},
                {2, "width", "uint32"},
                {3, "height", "uint32"},
                {4, "datetime", "int64"},
                {5, "exifData", "map<string, string>"}}},
              {"GenerateFileThumbnailRequest",
               {{1, "input_file", "string"}, {2, "reference_sizes", "repeated uint32"}}},
          },
      .services =
          {
              {"MediaMeta",
               {{"GetUserMediaMeta", "GetUserMediaMetaRequest", "GetUserMediaMetaResponse", Kind::Unary},
                {"GetUserMediaMetaBatch", "GetUserMediaMetaRequest", "GetUserMediaMetaResponse",
                 Kind::Bidi}}},
              {"Thumbnail",
               {{"GenerateFileThumbnail", "GenerateFileThumbnailRequest", "google.protobuf.Empty",
                 Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fmedia_5fmeta_2eproto),
  });
}

}  // namespace
