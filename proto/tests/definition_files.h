// The paths of all the platform's definition files.
#pragma once

#include <string>
#include <vector>

namespace protocheck {

// All definition files, in the order in which their binding packages
// register.
inline const std::vector<std::string> kDefinitionFiles = {
    "baseos/driver.proto",
    "baseos/fault-fix.proto",
    "baseos/zserver.proto",
    "baseos/osupgrader.proto",
    "baseos/power.proto",
    "common/apk_shell.proto",
    "common/box.proto",
    "common/browseronly.proto",
    "common/end_device.proto",
    "common/file_handler.proto",
    "common/filetrans.proto",
    "common/gateway.proto",
    "common/iscsi.proto",
    "common/media_meta.proto",
    "common/message.proto",
    "common/peripheral_device.proto",
    "common/security_context.proto",
    "common/users.proto",
    "localdevice/ble.proto",
    "localdevice/client.proto",
    "localdevice/cloud-driver.proto",
    "localdevice/config.proto",
    "localdevice/contacts.proto",
    "localdevice/device.proto",
    "localdevice/dialog.proto",
    "localdevice/local-launch.proto",
    "localdevice/network.proto",
    "localdevice/oneway-sync.proto",
    "localdevice/permission.proto",
    "localdevice/photo.proto",
    "localdevice/remote-control.proto",
    "localdevice/remote-input-method.proto",
    "sys/btled.proto",
    "sys/btrfs.proto",
    "sys/devopt.proto",
    "sys/dirmon.proto",
    "sys/event.proto",
    "sys/hal.proto",
    "sys/ingress.proto",
    "sys/network_manager.proto",
    "sys/package_manager.proto",
    "sys/tvos.proto",
    "sys/version.proto",
};

}  // namespace protocheck
