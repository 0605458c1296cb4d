// The USB medium.
#pragma once

#include "kvcmu/kvcmu.h"

// Counts the present devices of the set that TestUSBCommPort accepts (with
// devicePath: that device), up to "Settings"/"USB_MAXDEVICES" (default 127;
// below 1 nothing), and by mode: 12 appends each index to the device list,
// 15 posts KVN_USB_ARRIVED for the first one and stops, 17 posts
// KVN_USB_LISTING with each index and waits a second after each.
int EnumUSBDevices(HWND host, int mode, const char* devicePath);
namespace kv {
// Forgets the last open or close, so that the next open waits no settle
// time; for tests that count the waits on the clock seam.
void ForgetUsbOpenClose();
// The device list block that KVN_USB_DEVLIST points at.
const TAG_USBDEVICELIST* UsbDeviceList();
// Whether the monitor thread runs.
bool UsbMonitorRunning();
// Opens the USB port of a channel by its name: "USBn" as OpenUSBCommPort(n),
// "USB:<usb path>" the device with that USB path (ENODEV when none is
// present).
intptr_t OpenUsbPortNamed(const char* portName, char* devicePath);
}  // namespace kv
