/* The private requests of the kernel-mode simulated DAC (qavdac.sys), a test fixture that never
 * ships. Plain C: the fixture, its installer program and the test stand-in of ksuser.dll include it.
 *
 * Wine never delivers an open relative to a filter handle to a driver, so a pin is made in three
 * steps instead of one open with the connect record as its name:
 *   1. IOCTL_QAVSIM_FILTER_PATH on the filter handle: the NUL-terminated UTF-16 path of the
 *      filter's device interface (output buffer only; too small a buffer fails with
 *      ERROR_MORE_DATA and the byte count needed, like any size query).
 *   2. CreateFileW on that path with QAVSIM_PIN_SHARE_MODE as the share mode (the mark of a file
 *      object that is to become a pin: it is not judged as a second open of the filter, whose
 *      share mode is usually 0) and FILE_FLAG_OVERLAPPED.
 *   3. IOCTL_QAVSIM_CONNECT_PIN on the new handle: input QAVSIM_CONNECT_HEADER followed by the
 *      connect record (KSPIN_CONNECT + data format) in the caller's own layout; no output. On
 *      success that handle is the pin; on failure the caller closes it. The errors are those of
 *      a real pin creation.
 *
 * The bus device (the root device the installer program makes) has an interface of its own,
 * QAVSIM_BUS_INTERFACE_GUID, that takes IOCTL_QAVSIM_UNPLUG and IOCTL_QAVSIM_PLUG (no buffers):
 * a surprise removal of the DAC and its new arrival, through Plug and Play. */
#ifndef QAV_FIXTURE_REQUESTS_H
#define QAV_FIXTURE_REQUESTS_H

#ifndef CTL_CODE
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))
#endif

#define IOCTL_QAVSIM_FILTER_PATH CTL_CODE(0x00000022 /* FILE_DEVICE_UNKNOWN */, 0xA00, 0 /* METHOD_BUFFERED */, 0)
#define IOCTL_QAVSIM_CONNECT_PIN CTL_CODE(0x00000022, 0xA01, 0, 0)
#define IOCTL_QAVSIM_UNPLUG CTL_CODE(0x00000022, 0xA02, 0, 0)
#define IOCTL_QAVSIM_PLUG CTL_CODE(0x00000022, 0xA03, 0, 0)

/* FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE */
#define QAVSIM_PIN_SHARE_MODE 0x00000007

typedef struct QAVSIM_CONNECT_HEADER {
    unsigned long Size;          /* sizeof(QAVSIM_CONNECT_HEADER) */
    unsigned long ProcessId;     /* GetCurrentProcessId() of the caller: the fixture runs in another
                                    process and reads each write's samples from this one */
    unsigned long DesiredAccess; /* KsCreatePin's desired access (Wine does not pass an open's access
                                    to the driver); a header of 8 bytes means GENERIC_READ|GENERIC_WRITE */
} QAVSIM_CONNECT_HEADER;

/* {8b1f4c2e-6d0a-4f6b-9c3e-5a7d2e91b4f0}: the bus device's own interface */
#define QAVSIM_BUS_INTERFACE_GUID_INIT {0x8b1f4c2e, 0x6d0a, 0x4f6b, {0x9c, 0x3e, 0x5a, 0x7d, 0x2e, 0x91, 0xb4, 0xf0}}

/* The root device's hardware ID and the service the .inf installs. */
#define QAVSIM_BUS_HARDWARE_ID L"root\\qavdacbus"
#define QAVSIM_SERVICE_NAME L"qavdac"

#endif
