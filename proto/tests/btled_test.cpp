/*
 * Holds the registered descriptor of sys/btled.proto to a literal table through ExpectFile,
 * including its one operation, which streams in both directions.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/btled.pb.h"

namespace {

using protocheck::Kind;

// With no imports listed, the definition must import nothing.
TEST(ButtonLedSessionDefinitions, RegisteredDescriptorMatches) {
  // The word "optional" on Session is part of the check: the field must be declared with that
  // keyword, and dropping it on either side alone fails the test.
  protocheck::ExpectFile({
      .path = "sys/btled.proto",
      .package = "cloud.vorrel.apis.sys",
      .enums =
          {
              {"ButtonStream.ButtonEvent",
               {{"BUTTON_DOWN", 0},
                {"BUTTON_UP", 1},
                {"BUTTON_CLICK", 2},
                {"BUTTON_DOUBLE_CLICK", 3},
                {"BUTTON_LONG_PRESS", 4},
                {"BUTTON_LONG_PRESS_10S", 5}}},
          },
      .messages =
          {
              {"ButtonLedSessionInfo",
               {{1, "Description", "string"}, {2, "Preemptable", "bool"}, {3, "UseButton", "bool"}}},
              {"LedStream",
               {{1, "DutyCycle", "int32"},
                {2, "Period", "int32"},
                {3, "Session", "optional ButtonLedSessionInfo"}}},
              {"ButtonStream", {{1, "Event", "ButtonStream.ButtonEvent"}}},
          },
      .services =
          {
              {"ButtonLedSessionService", {{"Connect", "LedStream", "ButtonStream", Kind::Bidi}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fbtled_2eproto),
  });
}

}  // namespace
