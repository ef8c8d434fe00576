/* Between the fixture's WDM half (fixture_driver.c, which knows IRPs, device objects and Plug and
 * Play) and the device model (sim/, which answers requests): plain C, since the two halves are
 * built against headers that cannot meet in one file (the DDK's and the Windows SDK's).
 *
 * Errors are Windows error codes, as the model answers; qavk_status gives the NTSTATUS an IRP
 * completes with. The model's own lock serialises everything; each call may come from any thread. */
#ifndef QAV_IRP_BINDING_H
#define QAV_IRP_BINDING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Completes the IRP a pending request came with: error, bytes for IoStatus.Information. */
typedef void (*qavk_done_fn)(void* irp, unsigned long error, unsigned long bytes);

/* Once, from DriverEntry: the service's registry key (\Registry\Machine\System\...\Services\NAME). */
void qavk_start(const wchar_t* serviceKey);
/* Reads the settings again and applies them; how many devices the description presents (at most
 * `max`): the bus makes one child for each. *generation names this arrival for qavk_remove. */
unsigned qavk_plug(unsigned max, unsigned* generation);
/* The IDs a device's child answers with: its device ID (before the instance ID's last backslash)
 * and instance ID (after it); 0 when `index` is past the devices. */
int qavk_device_ids(unsigned index, wchar_t* deviceId, unsigned deviceIdChars, wchar_t* instanceId,
                    unsigned instanceIdChars);
/* Whether the device has a KSCATEGORY_RENDER alias, and whether it is enabled. */
int qavk_render_alias(unsigned index, int* enabled);
/* The path Plug and Play gave the device's interface (\\?\... form). */
void qavk_set_path(unsigned index, const wchar_t* path);
/* A surprise removal of the device of that arrival (a late removal of an earlier arrival's child
 * leaves the devices of a later one alone): what is in flight ends, later requests fail. */
void qavk_remove(unsigned index, unsigned generation);
/* Called (from any thread) when the model removed a device by itself (a fault's removal): the bus
 * then unplugs it through Plug and Play as well. */
void qavk_on_removal(void (*removed)(void* context), void* context);

/* IRP_MJ_CREATE on a device's child: the open's share mode and options. *file is set even when
 * the open is refused (Wine 8 gives the caller its handle all the same): the file then answers
 * every request with the error returned here. */
unsigned long qavk_open(unsigned index, unsigned long share, unsigned long options, void** file);
/* IRP_MJ_CLOSE. */
void qavk_close(void* file);
/* IRP_MJ_DEVICE_CONTROL. `in` and `out` are the I/O manager's copies of the caller's buffers;
 * `wow64` says that the caller is a 32-bit process; `id` names the request for qavk_cancel, which
 * may come at any moment from the IRP's cancel routine (before this returns, too).
 * ERROR_IO_PENDING: the request pends, and `done` completes `irp` later (perhaps before this
 * returns). Otherwise the request is answered: *bytes for IoStatus.Information. */
unsigned long qavk_ioctl(void* file, unsigned long code, int wow64, const void* in, unsigned long inSize,
                         void* out, unsigned long outSize, unsigned long* bytes, void* irp, qavk_done_fn done,
                         unsigned long long id);
/* The IRP's cancel routine: the request ends with ERROR_OPERATION_ABORTED unless it is done. */
void qavk_cancel(unsigned long long cancelId);
long qavk_status(unsigned long error);

#ifdef __cplusplus
}
#endif

#endif
