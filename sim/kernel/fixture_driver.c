/* The kernel-mode simulated DAC: a WDM driver (test fixture, never shipped) that Wine runs in
 * winedevice.exe. A root-enumerated bus (the device the installer program makes) has one child
 * per device of the description, whose instance ID is the description's (by default
 * <hardware-ID prefix>&MI_01\7&1A2B3C4D&0&0001); each child registers its filter's interfaces
 * under KSCATEGORY_AUDIO and KSCATEGORY_RENDER (same reference string) and answers the opens and
 * requests of its file objects through the device model (irp_binding.h). This file knows only
 * IRPs and Plug and Play. */
#include <ntddk.h>
#include <wdm.h>

#include "fixture_requests.h"
#include "irp_binding.h"

/* Runs the Plug and Play side of a root bus device and its child devices, and hands opens, closes
   and device requests on the children to the qavk_ functions. The IRP handlers work for both kinds
   of device and tell them apart by the BOOLEAN that starts both extensions. add_device makes the
   bus, its start IRP calls plug, and a bus relations query then reports the children still marked
   present. Arrivals and removals edit the child list under the bus lock, then ask Plug and Play to
   query again. A child's device object outlives its removal, so the generation kept with it tells
   the model which arrival it belonged to. */
#define MAX_CHILDREN 8

static const GUID kCategoryAudio = {0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
static const GUID kCategoryRender = {0x65e8773e, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
static const GUID kBusInterface = QAVSIM_BUS_INTERFACE_GUID_INIT;

/* Extension of a child device. index is the device's position in the description and its key in
   the model calls; index and generation together name one arrival, so a late removal of an old
   child can be told from the current one. The 200-character buffers match the capacities that plug
   passes to qavk_device_ids. */
typedef struct CHILD {
    BOOLEAN isBus; /* FALSE: first member of both extensions */
    unsigned index, generation;
    BOOLEAN present;  /* still reported to Plug and Play */
    BOOLEAN registered;
    BOOLEAN hasRender, renderEnabled;
    UNICODE_STRING audio, render;
    WCHAR deviceId[200], instanceId[200];
} CHILD;

/* Extension of the bus device. lower is where IRPs are forwarded, while physical is the device the
   interface is registered on and the one whose relations are invalidated. childCount counts list
   entries, present or not, so readers of the list must test present as well. */
typedef struct BUS {
    BOOLEAN isBus; /* TRUE */
    DEVICE_OBJECT *self, *lower, *physical;
    UNICODE_STRING busInterface;
    KSPIN_LOCK lock; /* the child list */
    DEVICE_OBJECT *children[MAX_CHILDREN];
    unsigned childCount;
} BUS;

static DRIVER_OBJECT *g_driver;
/* Source of the request ids: InterlockedIncrement64 returns the new value, so the first request
   gets 1. */
static LONG64 g_nextRequest;

/* ------------------------------------------------------------------ completion */

static NTSTATUS complete(IRP *irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Completes a request that carried a cancel routine. When the routine was already taken, the
 * cancel is running: it has read what it needs once it has released the cancel lock. */
static void complete_cancelable(IRP *irp, unsigned long error, unsigned long bytes) {
    /* A NULL result means that the I/O manager has taken the routine to run it. Acquiring and
       releasing the cancel lock waits until cancel_routine has let go of it, and by then it has
       copied the id; completing earlier could free the IRP under it. */
    if (!IoSetCancelRoutine(irp, NULL)) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
    }
    complete(irp, qavk_status(error), bytes);
}

/* The callback handed to qavk_ioctl for requests that pend. It may run on another thread before
   qavk_ioctl has even returned. */
static void done_routine(void *irp, unsigned long error, unsigned long bytes) {
    complete_cancelable((IRP *)irp, error, bytes);
}

static void NTAPI cancel_routine(DEVICE_OBJECT *device, IRP *irp) {
    /* Entered with the cancel lock held. The id must be read before the release, since
       complete_cancelable may complete and free the IRP right after it; that is also why the model
       is told an id and not the IRP. */
    unsigned long long id = (unsigned long long)(ULONG_PTR)irp->Tail.Overlay.DriverContext[0];
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    qavk_cancel(id);
}

/* ------------------------------------------------------------------ children */

static WCHAR *pool_text(const WCHAR *a, const WCHAR *b) {
    /* A multi-string when b is given (a, b, end); both NUL-terminated. */
    size_t la = wcslen(a) + 1, lb = b ? wcslen(b) + 1 : 0;
    /* The extra element holds the final NUL. For "AB" and "" the lengths are 3 and 1, so 5
       characters are allocated: A, B and three NULs. With b NULL it is 4: A, B and two NULs. On
       success Plug and Play frees the buffer. */
    WCHAR *p = ExAllocatePool(PagedPool, (la + lb + 1) * sizeof(WCHAR));
    if (!p) return NULL;
    memcpy(p, a, la * sizeof(WCHAR));
    if (b) memcpy(p + la, b, lb * sizeof(WCHAR));
    p[la + lb] = 0;
    return p;
}

static void set_interfaces(CHILD *c, BOOLEAN on) {
    if (!c->registered) return;
    IoSetDeviceInterfaceState(&c->audio, on);
    /* A render interface that the description leaves disabled is not switched on, but switching
       off covers it in either case. */
    if (c->hasRender && (c->renderEnabled || !on)) IoSetDeviceInterfaceState(&c->render, on);
}

/* Both interfaces without a reference string (so with the same one): Wine 8 cannot enable an
 * interface that has one (IoSetDeviceInterfaceState looks for its registry key under a wrong
 * name and fails), where a USB audio driver would register "global". */
static NTSTATUS register_interfaces(DEVICE_OBJECT *pdo, CHILD *c) {
    NTSTATUS status;
    WCHAR path[400];
    int enabled = 0;
    /* A second start of the same child keeps the interface names it already has and goes straight
       on to enabling them. */
    if (c->registered) return STATUS_SUCCESS;
    status = IoRegisterDeviceInterface(pdo, &kCategoryAudio, NULL, &c->audio);
    if (status) return status;
    c->hasRender = qavk_render_alias(c->index, &enabled) != 0;
    c->renderEnabled = enabled != 0;
    if (c->hasRender) {
        status = IoRegisterDeviceInterface(pdo, &kCategoryRender, NULL, &c->render);
        if (status) return status;
    }
    /* Set once the registrations have succeeded, because set_interfaces trusts the names as soon
       as this is TRUE. */
    c->registered = TRUE;
    /* \??\... is what user mode opens as \\?\... */
    if (c->audio.Length / sizeof(WCHAR) + 1 < sizeof(path) / sizeof(WCHAR)) {
        /* Length counts bytes without a terminator: 240 bytes are 120 characters, so the NUL goes
           to path[120]. A name of more than 398 characters is not passed to the model. */
        memcpy(path, c->audio.Buffer, c->audio.Length);
        path[c->audio.Length / sizeof(WCHAR)] = 0;
        if (path[0] == '\\' && path[1] == '?' && path[2] == '?' && path[3] == '\\') path[1] = '\\';
        qavk_set_path(c->index, path);
    }
    return STATUS_SUCCESS;
}

/* Answers Plug and Play for a child. The child is the bottom of its stack, so every path completes
   the IRP here instead of passing it down; requests it doesn't handle go back with the status and
   information they came with. */
static NTSTATUS child_pnp(DEVICE_OBJECT *pdo, CHILD *c, IRP *irp) {
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        WCHAR *text = NULL;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: text = pool_text(c->deviceId, NULL); break;
        case BusQueryHardwareIDs: text = pool_text(c->deviceId, L""); break;
        case BusQueryCompatibleIDs: text = pool_text(L"", NULL); break;
        case BusQueryInstanceID: text = pool_text(c->instanceId, NULL); break;
        default: return complete(irp, status, info);
        }
        return text ? complete(irp, STATUS_SUCCESS, (ULONG_PTR)text) : complete(irp, STATUS_NO_MEMORY, 0);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES *caps = stack->Parameters.DeviceCapabilities.Capabilities;
        /* No function driver: the child is its own (a raw device), and may vanish at any time. */
        caps->RawDeviceOK = 1;
        caps->SurpriseRemovalOK = 1;
        caps->Removable = 1;
        return complete(irp, STATUS_SUCCESS, info);
    }
    case IRP_MN_START_DEVICE:
        status = register_interfaces(pdo, c);
        if (!status) set_interfaces(c, TRUE);
        return complete(irp, status, 0);
    case IRP_MN_SURPRISE_REMOVAL:
        qavk_remove(c->index, c->generation);
        set_interfaces(c, FALSE);
        return complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE:
        /* A child can also be removed while still present, for instance when its driver is being
           changed; the model's device then stays. If it was unplugged, the model may get the same
           index and generation again after unplug's own call. */
        if (!c->present) qavk_remove(c->index, c->generation);
        set_interfaces(c, FALSE);
        /* The device object stays: its file objects may still be closed after the removal, and
         * Wine's I/O manager would then reach a deleted device. */
        return complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            DEVICE_RELATIONS *r = ExAllocatePool(PagedPool, sizeof(*r));
            if (!r) return complete(irp, STATUS_NO_MEMORY, 0);
            r->Count = 1;
            r->Objects[0] = pdo;
            /* Plug and Play drops one reference for each object in the returned relations, so one
               is taken here. */
            ObReferenceObject(pdo);
            return complete(irp, STATUS_SUCCESS, (ULONG_PTR)r);
        }
        return complete(irp, status, info);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return complete(irp, STATUS_SUCCESS, 0);
    default:
        return complete(irp, status, info);
    }
}

/* ------------------------------------------------------------------ the bus */

/* Makes one child for each device of the description, unless the bus has its children already. */
static void plug(BUS *bus) {
    unsigned n, i, generation = 0;
    KIRQL irql;
    KeAcquireSpinLock(&bus->lock, &irql);
    for (i = 0; i < bus->childCount; ++i) {
        /* One present child is enough to make the whole call do nothing, so the start IRP and a
           repeated plug request don't produce duplicates. */
        if (((CHILD *)bus->children[i]->DeviceExtension)->present) {
            KeReleaseSpinLock(&bus->lock, irql);
            return;
        }
    }
    KeReleaseSpinLock(&bus->lock, irql);
    /* Asks for at most MAX_CHILDREN devices, which keeps the index into bus->children in range.
       The generation it yields is stored in all children of this arrival. */
    n = qavk_plug(MAX_CHILDREN, &generation);
    for (i = 0; i < n; ++i) {
        DEVICE_OBJECT *pdo;
        CHILD *c;
        /* On failure the loop stops, and the children made so far are still reported. */
        if (IoCreateDevice(g_driver, sizeof(CHILD), NULL, FILE_DEVICE_KS, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))
            break;
        c = pdo->DeviceExtension;
        RtlZeroMemory(c, sizeof(*c));
        c->index = i;
        c->generation = generation;
        c->present = TRUE;
        if (!qavk_device_ids(i, c->deviceId, 200, c->instanceId, 200)) {
            wcscpy(c->deviceId, L"QAVSIM\\DAC");
            wcscpy(c->instanceId, L"0");
        }
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        KeAcquireSpinLock(&bus->lock, &irql);
        /* Children of earlier arrivals are forgotten here but never deleted (see REMOVE). */
        if (i == 0) bus->childCount = 0;
        bus->children[bus->childCount++] = pdo;
        KeReleaseSpinLock(&bus->lock, irql);
    }
    /* Makes Plug and Play send the bus a relations query, which bus_pnp answers from the present
       flags; new children are started from there. */
    IoInvalidateDeviceRelations(bus->physical, BusRelations);
}

static void unplug(BUS *bus) {
    unsigned i, count;
    DEVICE_OBJECT *children[MAX_CHILDREN];
    KIRQL irql;
    /* Marks the children absent and copies the list under the lock, then calls the model without
       it, since removed_by_model takes the same lock. */
    KeAcquireSpinLock(&bus->lock, &irql);
    count = bus->childCount;
    for (i = 0; i < count; ++i) {
        children[i] = bus->children[i];
        ((CHILD *)children[i]->DeviceExtension)->present = FALSE;
    }
    KeReleaseSpinLock(&bus->lock, irql);
    /* The device is gone at once, as when its cable is pulled; Plug and Play learns it next. */
    for (i = 0; i < count; ++i) {
        CHILD *c = children[i]->DeviceExtension;
        qavk_remove(c->index, c->generation);
    }
    IoInvalidateDeviceRelations(bus->physical, BusRelations);
}

static NTSTATUS NTAPI forward_done(DEVICE_OBJECT *device, IRP *irp, void *event) {
    (void)device;
    (void)irp;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    /* Stops the completion at this driver, so the IRP belongs to the bus again and bus_pnp has to
       complete it itself. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS forward_and_wait(BUS *bus, IRP *irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, forward_done, &event, TRUE, TRUE, TRUE);
    /* The event lives on this stack frame, so a pending IRP must be waited for before returning.
       With any other result the completion routine has already run. */
    if (IoCallDriver(bus->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

static NTSTATUS pass_down(BUS *bus, IRP *irp) {
    /* Gives the lower driver this driver's own stack location, so no completion routine can be
       set; the IRP must not be touched after the call. */
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->lower, irp);
}

static NTSTATUS bus_pnp(BUS *bus, IRP *irp) {
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        /* The lower device has to be started before the bus uses its own interface or reports
           children, hence the wait. If the start fails, neither happens and that status is
           returned. */
        status = forward_and_wait(bus, irp);
        if (!status) {
            IoSetDeviceInterfaceState(&bus->busInterface, TRUE);
            plug(bus);
        }
        return complete(irp, status, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            unsigned i, n = 0;
            KIRQL irql;
            /* Sized for the largest list, because childCount is read later, under the lock. */
            DEVICE_RELATIONS *r = ExAllocatePool(PagedPool, offsetof(DEVICE_RELATIONS, Objects[MAX_CHILDREN]));
            if (!r) return complete(irp, STATUS_NO_MEMORY, 0);
            KeAcquireSpinLock(&bus->lock, &irql);
            for (i = 0; i < bus->childCount; ++i) {
                if (!((CHILD *)bus->children[i]->DeviceExtension)->present) continue;
                r->Objects[n++] = bus->children[i];
                ObReferenceObject(bus->children[i]);
            }
            KeReleaseSpinLock(&bus->lock, irql);
            r->Count = n;
            /* Set before passing down, since the drivers below may leave an answer they don't know
               as it is. Other relation types skip this and travel down unchanged. */
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = (ULONG_PTR)r;
        }
        return pass_down(bus, irp);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(bus, irp);
    case IRP_MN_REMOVE_DEVICE: {
        DEVICE_OBJECT *lower = bus->lower;
        /* Unhooks removed_by_model first: its context is this extension, which goes away with
           IoDeleteDevice. The IRP goes down while the bus is still attached; detaching and
           deleting come last, and the status is kept in a local because bus and IRP are gone by
           then. */
        qavk_on_removal(NULL, NULL);
        IoSetDeviceInterfaceState(&bus->busInterface, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = pass_down(bus, irp);
        RtlFreeUnicodeString(&bus->busInterface);
        IoDetachDevice(lower);
        IoDeleteDevice(bus->self);
        return status;
    }
    default:
        return pass_down(bus, irp);
    }
}

/* ------------------------------------------------------------------ dispatch */

static NTSTATUS NTAPI dispatch_pnp(DEVICE_OBJECT *device, IRP *irp) {
    /* Both extensions begin with isBus, so it can be read before the type is known. */
    if (*(BOOLEAN *)device->DeviceExtension) return bus_pnp(device->DeviceExtension, irp);
    return child_pnp(device, device->DeviceExtension, irp);
}

static NTSTATUS NTAPI dispatch_create(DEVICE_OBJECT *device, IRP *irp) {
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    CHILD *c = device->DeviceExtension;
    void *file = NULL;
    unsigned long error;
    /* Opening the bus needs no model file; its handle serves just for the plug and unplug
       requests. */
    if (c->isBus) return complete(irp, STATUS_SUCCESS, 0);
    error = qavk_open(c->index, stack->Parameters.Create.ShareAccess, stack->Parameters.Create.Options, &file);
    /* The model's file object travels in FsContext: dispatch_ioctl requires it and dispatch_close
       gives it back. */
    stack->FileObject->FsContext = file;
    return complete(irp, qavk_status(error), 0);
}

static NTSTATUS NTAPI dispatch_close(DEVICE_OBJECT *device, IRP *irp) {
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    (void)device;
    if (stack->FileObject && stack->FileObject->FsContext) {
        qavk_close(stack->FileObject->FsContext);
        stack->FileObject->FsContext = NULL;
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI dispatch_cleanup(DEVICE_OBJECT *device, IRP *irp) {
    (void)device;
    return complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI dispatch_ioctl(DEVICE_OBJECT *device, IRP *irp) {
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    CHILD *c = device->DeviceExtension;
    void *in, *out;
    unsigned long error, bytes = 0;
    unsigned long long id;

    if (c->isBus) {
        BUS *bus = device->DeviceExtension;
        if (code == IOCTL_QAVSIM_UNPLUG) {
            unplug(bus);
            return complete(irp, STATUS_SUCCESS, 0);
        }
        if (code == IOCTL_QAVSIM_PLUG) {
            plug(bus);
            return complete(irp, STATUS_SUCCESS, 0);
        }
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    /* Refuses a request on a child handle that has no model file, so qavk_ioctl is not reached
       with NULL. */
    if (!stack->FileObject || !stack->FileObject->FsContext) return complete(irp, STATUS_INVALID_HANDLE, 0);
    /* The low two bits of a control code are its transfer method. IOCTL_QAVSIM_FILTER_PATH is
       0x222800, whose low bits are 0, so input and output share the system buffer; a value of 3
       gives the caller's own pointers. */
    if ((code & 3) == METHOD_NEITHER) {
        in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        out = irp->UserBuffer;
    } else {
        in = out = irp->AssociatedIrp.SystemBuffer;
    }
    /* The cancel routine is in place before the model sees the request: it may pend and be
     * cancelled at once. */
    id = (unsigned long long)InterlockedIncrement64(&g_nextRequest);
    /* Stored before the cancel routine is set, because cancel_routine reads it from here. */
    irp->Tail.Overlay.DriverContext[0] = (void *)(ULONG_PTR)id;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancel_routine);
    /* A cancel that came before the routine was set found nothing to call. Getting the routine
       back means nobody else will act on it, so the IRP is completed here. If it is already gone,
       cancel_routine is running and the request goes on to the model. */
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    error = qavk_ioctl(stack->FileObject->FsContext, code, IoIs32bitProcess(irp) ? 1 : 0, in, inSize, out, outSize,
                       &bytes, irp, done_routine, id);
    /* Pending: done_routine completes it, perhaps already has. */
    if (error != 997 /* ERROR_IO_PENDING */) complete_cancelable(irp, error, bytes);
    /* Returned even when the IRP is already complete, since a dispatch routine that called
       IoMarkIrpPending must return STATUS_PENDING. */
    return STATUS_PENDING;
}

/* Has nothing to do but must be set: a driver without an unload routine cannot be stopped, and the
   installer's remove asks the service to stop. */
static void NTAPI driver_unload(DRIVER_OBJECT *driver) { (void)driver; }

/* Called by the model through qavk_on_removal. It does not call qavk_remove, as the removal starts
   in the model; it marks the children absent and lets Plug and Play find out. */
static void removed_by_model(void *context) {
    BUS *bus = context;
    KIRQL irql;
    unsigned i;
    KeAcquireSpinLock(&bus->lock, &irql);
    for (i = 0; i < bus->childCount; ++i) ((CHILD *)bus->children[i]->DeviceExtension)->present = FALSE;
    KeReleaseSpinLock(&bus->lock, irql);
    IoInvalidateDeviceRelations(bus->physical, BusRelations);
}

static NTSTATUS NTAPI add_device(DRIVER_OBJECT *driver, DEVICE_OBJECT *physical) {
    DEVICE_OBJECT *self;
    BUS *bus;
    NTSTATUS status = IoCreateDevice(driver, sizeof(BUS), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &self);
    if (status) return status;
    bus = self->DeviceExtension;
    RtlZeroMemory(bus, sizeof(*bus));
    bus->isBus = TRUE;
    bus->self = self;
    bus->physical = physical;
    KeInitializeSpinLock(&bus->lock);
    /* Registered here but enabled at the start IRP, so the bus cannot be opened through it before
       it has started. */
    status = IoRegisterDeviceInterface(physical, &kBusInterface, NULL, &bus->busInterface);
    if (status) {
        IoDeleteDevice(self);
        return status;
    }
    bus->lower = IoAttachDeviceToDeviceStack(self, physical);
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    /* Comes last because removed_by_model needs the lock and physical device set up above. */
    qavk_on_removal(removed_by_model, bus);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registry);

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registry) {
    WCHAR key[400];
    size_t n = registry->Length / sizeof(WCHAR);
    /* The registry path is a counted string that need not end in NUL. It is copied and cut to fit:
       500 characters become 399 plus the terminator. */
    if (n >= sizeof(key) / sizeof(WCHAR)) n = sizeof(key) / sizeof(WCHAR) - 1;
    memcpy(key, registry->Buffer, n * sizeof(WCHAR));
    key[n] = 0;
    g_driver = driver;
    qavk_start(key);
    driver->DriverExtension->AddDevice = add_device;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_ioctl;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
