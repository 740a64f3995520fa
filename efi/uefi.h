// UEFI data types and interfaces that the EFI stub uses.
//
// The layout is that of the 32-bit Arm binding: UINTN and pointers are 32
// bits wide, EFIAPI is the plain AAPCS, and 64-bit fields are 8-byte aligned.
// The records hold native pointers and function pointers, so that the same
// stub sources also build on the 64-bit host, where the unit tests run them
// against an in-memory fake firmware: there the layout is wider but
// consistent with itself.  The image build checks the 32-bit offsets at the
// end of this file.
//
// GUIDs and texts that a service only reads are declared const, so that the
// stub passes its constant GUIDs directly; the calling convention is the same.
//
// EFI_STATUS is 32 bits on both sides (UINTN in the image), so that status
// values read the same in the stub, in the fake firmware and in the tests.
#ifndef TOVIR_EFI_UEFI_H
#define TOVIR_EFI_UEFI_H

#include <stddef.h>
#include <stdint.h>

// The AAPCS is the UEFI calling convention on 32-bit Arm; the host's fake
// firmware consists of plain host functions called through the same types.
#define EFIAPI

// Describes the firmware's data records and call tables in memory, so that the stub can call UEFI
// services through plain C++ structures. Control starts at EFI_SYSTEM_TABLE, which leads to the
// boot services, the runtime services, the consoles and the array of configuration tables. Boot
// services such as LocateProtocol and HandleProtocol take a GUID and hand back an untyped pointer,
// which the caller casts to the structure that belongs to that GUID. Protocol functions then take
// that structure as their first argument. Member order and width are the binary contract with the
// firmware, so a member may not be moved, dropped or resized.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// 4 bytes in the image and 8 on the host. A size or count passed by address must be a real UINTN
// variable: the address of a UINT32 cast to UINTN * would work in the image but let a host
// function write 4 bytes too many.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// One byte and not C++ bool, because the other side may store values other than 0 and 1, which a
// bool can't hold. Test it against zero, not against 1.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
// char16_t keeps units at 2 bytes on both builds and lets u"..." literals be passed directly;
// wchar_t is 4 bytes on many hosts.
typedef char16_t CHAR16;
typedef void VOID;

typedef uint32_t EFI_STATUS;
// Handles and events are both plain void pointers, so the compiler doesn't notice when one is
// passed in place of the other or in place of an interface pointer.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
// 64 bits wide even where pointers have 32, so a value from the firmware can lie at or above 4
// GiB. Check the range before casting to a pointer in the image, or the upper half is lost.
typedef uint64_t EFI_PHYSICAL_ADDRESS;
typedef uint64_t EFI_VIRTUAL_ADDRESS;

#define EFI_ERROR_BIT 0x80000000u
// Looks at the top bit only. A UEFI warning is nonzero without that bit, so it passes as success
// here although it differs from EFI_SUCCESS.
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)

// --- Status values ---------------------------------------------------------
#define EFI_SUCCESS               0u
#define EFI_LOAD_ERROR            (EFI_ERROR_BIT | 1u)
#define EFI_INVALID_PARAMETER     (EFI_ERROR_BIT | 2u)
#define EFI_UNSUPPORTED           (EFI_ERROR_BIT | 3u)
#define EFI_BAD_BUFFER_SIZE       (EFI_ERROR_BIT | 4u)
// The usual answer to a first call made to learn a size: the service writes the needed size
// through the size pointer, and the caller allocates and calls again.
#define EFI_BUFFER_TOO_SMALL      (EFI_ERROR_BIT | 5u)
#define EFI_NOT_READY             (EFI_ERROR_BIT | 6u)
#define EFI_DEVICE_ERROR          (EFI_ERROR_BIT | 7u)
#define EFI_WRITE_PROTECTED       (EFI_ERROR_BIT | 8u)
#define EFI_OUT_OF_RESOURCES      (EFI_ERROR_BIT | 9u)
#define EFI_VOLUME_CORRUPTED      (EFI_ERROR_BIT | 10u)
#define EFI_VOLUME_FULL           (EFI_ERROR_BIT | 11u)
#define EFI_NO_MEDIA              (EFI_ERROR_BIT | 12u)
#define EFI_MEDIA_CHANGED         (EFI_ERROR_BIT | 13u)
#define EFI_NOT_FOUND             (EFI_ERROR_BIT | 14u)
#define EFI_ACCESS_DENIED         (EFI_ERROR_BIT | 15u)
#define EFI_NO_RESPONSE           (EFI_ERROR_BIT | 16u)
#define EFI_NO_MAPPING            (EFI_ERROR_BIT | 17u)
#define EFI_TIMEOUT               (EFI_ERROR_BIT | 18u)
#define EFI_NOT_STARTED           (EFI_ERROR_BIT | 19u)
#define EFI_ALREADY_STARTED       (EFI_ERROR_BIT | 20u)
#define EFI_ABORTED               (EFI_ERROR_BIT | 21u)
// The jump from 21 to 26 is part of the UEFI numbering, so the values can't be renumbered into a
// dense sequence.
#define EFI_SECURITY_VIOLATION    (EFI_ERROR_BIT | 26u)

// --- GUID ------------------------------------------------------------------
// Compared as its 16 bytes in memory order: Data1..Data3 little-endian.
struct EFI_GUID {
  // The members fill 4 + 2 + 2 + 8 = 16 bytes without padding, which is what makes a bytewise
  // comparison valid. A Data1 of 0x5b1b31a1 lies in memory as a1 31 1b 5b.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  // Single bytes, so they keep their written order in memory, unlike the three integers before
  // them.
  UINT8 Data4[8];
};

// --- Tables ----------------------------------------------------------------
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Covers the whole table that this header begins, not just the 24 header bytes, and is the
  // length over which CRC32 is computed, with the CRC32 field taken as zero.
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// The text is read from the lowest byte up: 0x49, 0x42, 0x49, 0x20 are "IBI ", so a little-endian
// load of the first 8 bytes gives this number.
#define EFI_SYSTEM_TABLE_SIGNATURE   0x5453595320494249ull  // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE  0x56524553544f4f42ull  // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull  // "RUNTSERV"

// One entry of an unsorted array that is searched by GUID. An entry takes 16 + 4 = 20 bytes in the
// image and 24 on the host, so step with the type and not with a fixed number.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // Carries no length; the GUID alone tells which layout the pointer leads to, and a size has to
  // come from the table's own contents.
  VOID *VendorTable;
};

// --- Memory ----------------------------------------------------------------
enum EFI_MEMORY_TYPE : UINT32 {
  // The explicit UINT32 base fixes the width of the enumeration, so arguments and fields of this
  // type match the firmware's. The numbers are also what appears in EFI_MEMORY_DESCRIPTOR::Type.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  // Boot services code and data belong to the firmware until ExitBootServices succeeds; after that
  // the operating system may reuse them. The runtime services types below stay reserved for the
  // firmware.
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  // This type and the port space after it are device address ranges and not RAM, so reading them
  // like memory can have side effects.
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // One past the last type named here and no limit on what a map can hold: UEFI leaves high ranges
  // to vendors, so check the range before using a type as an array index.
  EfiMaxMemoryType = 15,
};

// Selects how AllocatePages reads the address that Memory points to: ignored, as an upper limit,
// or as the exact start wanted.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  // The limit is inclusive and applies to the last byte: 0xffffffff keeps the whole block below 4
  // GiB.
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// Must stay equal to 1 << EFI_PAGE_SHIFT. It is a 32-bit unsigned value, so ~(EFI_PAGE_SIZE - 1)
// is 0xfffff000 and would clear the upper half of a 64-bit address; widen it first. Rounding 5000
// bytes up gives (5000 + 4095) >> 12 = 2 pages.
#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12

// In a memory map the cacheability bits say what a region can do, not how it is mapped now, so
// several of them can be set at once.
#define EFI_MEMORY_UC      0x0000000000000001ull
#define EFI_MEMORY_WC      0x0000000000000002ull
#define EFI_MEMORY_WT      0x0000000000000004ull
#define EFI_MEMORY_WB      0x0000000000000008ull
#define EFI_MEMORY_XP      0x0000000000004000ull
// Marks a region that runtime services need after boot services end. Such regions have to stay
// mapped and belong in the map given to SetVirtualAddressMap.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

#define EFI_MEMORY_DESCRIPTOR_VERSION 1u

// The firmware may use larger entries than this structure, so walk a map in steps of the
// DescriptorSize that GetMemoryMap returned. With a size of 48, the third entry is at byte 96,
// where indexing by this 40-byte type would read byte 80.
struct EFI_MEMORY_DESCRIPTOR {
  // A plain integer, so it can hold values outside EFI_MEMORY_TYPE. Four bytes of padding follow
  // it, since the address after it is 8-byte aligned.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4096-byte pages, and the shift to bytes must be done in 64 bits. A region at 0x80000000
  // with 0x10 pages ends just before 0x80010000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

// --- Events and timers -----------------------------------------------------
#define EVT_TIMER                0x80000000u
#define EVT_RUNTIME              0x40000000u
// With NOTIFY_WAIT the function runs when someone checks or waits for the event, with
// NOTIFY_SIGNAL when it is signalled. A type uses one or the other, and EVT_TIMER can be added:
// 0x80000000 | 0x200 is a timer with a callback.
#define EVT_NOTIFY_WAIT          0x00000100u
#define EVT_NOTIFY_SIGNAL        0x00000200u

// A higher number runs before a lower one. Code at a raised level holds back callbacks of that
// level and below, so it should be short.
#define TPL_APPLICATION 4u
#define TPL_CALLBACK    8u
#define TPL_NOTIFY      16u

// Context is the pointer that was given as NotifyContext at creation, so what it points to must
// live until the event is closed.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

enum EFI_TIMER_DELAY : UINT32 {
  // The delay selects how SetTimer reads TriggerTime, which counts units of 100 ns: TimerRelative
  // with 10000000 fires once after a second, TimerPeriodic repeats at that interval, and
  // TimerCancel takes no time.
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

// --- Protocol handler services ---------------------------------------------
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  // Selects which search arguments count: ByProtocol uses the GUID, ByRegisterNotify uses the key
  // from RegisterProtocolNotify, and AllHandles uses neither.
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

// Only the header of a node; its data follows directly and the next node starts Length bytes on. A
// walker must refuse a Length below 4, since 0 would keep it on the same node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Two bytes instead of a UINT16 keep the structure's alignment at 1, as nodes are packed and can
  // start at odd addresses. The value is Length[0] + 256 * Length[1]: bytes 0x14, 0x00 mean 20, a
  // header and a 16-byte GUID.
  UINT8 Length[2];  // little-endian, node length in bytes including this header
};

#define DEVICE_PATH_TYPE_MEDIA      0x04
#define DEVICE_PATH_SUBTYPE_VENDOR_MEDIA 0x03
// An end node is recognised by type and subtype together. Subtype END_ENTIRE finishes the path,
// while END_INSTANCE only separates two paths stored one after the other.
#define DEVICE_PATH_TYPE_END        0x7f
#define DEVICE_PATH_SUBTYPE_END_ENTIRE 0xff
#define DEVICE_PATH_SUBTYPE_END_INSTANCE 0x01

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// --- Time ------------------------------------------------------------------
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Written out so that Nanosecond starts at 8: 2 bytes of year, five single bytes and this one.
  // Pad2 likewise completes the 16 bytes.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed minutes relative to UTC, with 2047 for an unspecified zone, which must be sorted out
  // before any arithmetic.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

// Declared without a body because the capsule services below take only pointers to it.
struct EFI_CAPSULE_HEADER;

// --- Boot services ---------------------------------------------------------
struct EFI_BOOT_SERVICES {
  // After this 24-byte header every member is one pointer, so in the image slot i, counted from 0,
  // is at 24 + 4 * i. Services the stub has no use for must still keep their slots, or all later
  // calls would land in the wrong function.
  EFI_TABLE_HEADER Hdr;

  // Returns the previous level, which must be passed to RestoreTPL later; nested pairs are undone
  // in reverse order.
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
  VOID(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);

  // Memory is read as well as written, depending on Type, and points to 64 bits even in the image.
  // Passing the address of a 32-bit pointer variable would overwrite its neighbour.
  EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize holds the buffer size on entry and the map size on return. Allocating the buffer
  // can itself add entries, so reserve room for a few more than the first call reported. MapKey
  // names this state of the map and goes stale when the map changes.
  EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                   UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  // The block is released with FreePool, not FreePages. PoolType decides whether its contents
  // outlast boot services, which matters for data handed to the kernel.
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(VOID *Buffer);

  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, EFI_EVENT *Event);
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  // Blocks until one of the events is signalled and writes its position in the array, counted from
  // 0, to Index. UEFI allows the call at TPL_APPLICATION only.
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);

  // Handle is read first: when it points to a null handle the firmware creates a new one and
  // stores it there. The interface is registered by address, so it must stay valid as long as it
  // is installed.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                 VOID *NewInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  // Holds a slot. Without it RegisterProtocolNotify and everything after it would move down 4
  // bytes in the image, and LocateHandle would no longer be at 100.
  VOID *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  // BufferSize counts bytes, not handles: three handles are 12 in the image and 24 on the host.
  // LocateHandleBuffer below returns a count instead.
  EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer);
  // Moves *DevicePath forward to the part that the found handle did not match, so pass a copy of
  // the pointer if the start is still needed.
  EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       EFI_HANDLE *Device);
  // Stores the pointer and does not copy the table, so the table must lie in memory that outlasts
  // boot services if the kernel is to read it. A GUID that is already present gets the new
  // pointer, and a null Table removes the entry.
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, VOID *Table);

  EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                EFI_HANDLE *ImageHandle);
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
  // Fails when MapKey isn't that of the current map; the caller then has to fetch the map again
  // and retry. Between GetMemoryMap and this call nothing may allocate or free. After success no
  // boot service may be called, and console output through the firmware is gone too.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *Count);
  EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
  // Timeout is in seconds and 0 turns the watchdog off, whereas Stall above takes microseconds.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);

  EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
  // A null DriverImageHandle means all drivers that manage the controller, and a null ChildHandle
  // all of its children.
  EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);

  EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                   EFI_HANDLE ControllerHandle, UINT32 Attributes);
  EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle);
  // The firmware allocates the entry array from pool, and the caller frees it with FreePool.
  EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                              UINTN *EntryCount);

  // Returns a pool array of pointers to GUIDs. The caller frees the array only, as the GUIDs
  // themselves belong to the firmware.
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
  // Does the size query and allocation that LocateHandle leaves to its caller. NoHandles counts
  // handles, and Buffer is to be freed with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                         UINTN *NoHandles, EFI_HANDLE **Buffer);
  // Gives the first matching interface without telling which handle carries it; use the handle
  // searches when there may be several devices.
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // The arguments are pairs of GUID pointer and interface pointer, closed by a null pointer. Write
  // the end as nullptr: a bare 0 is passed as an int, which is narrower than a pointer on the
  // host.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

  EFI_STATUS(EFIAPI *CalculateCrc32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
  // Source is not const here, so constant data needs a cast although it is only read. Overlapping
  // ranges are allowed.
  VOID(EFIAPI *CopyMem)(VOID *Destination, VOID *Source, UINTN Length);
  VOID(EFIAPI *SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
  // The last slot: 43 pointers come before it, so it is at 24 + 43 * 4 = 196 and the table ends at
  // 200.
  EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};

// --- Runtime services ------------------------------------------------------
#define EFI_VARIABLE_NON_VOLATILE       0x00000001u
// Needed together with RUNTIME_ACCESS: UEFI doesn't accept a variable that is visible at run time
// but not during boot. A setting that survives reset and is visible to the kernel uses 1 | 2 | 4 =
// 7.
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS     0x00000004u

// Unlike the boot services, these remain callable after ExitBootServices, provided that the
// runtime regions of the memory map stay intact and mapped.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *Time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);

  // Works once per boot and only after ExitBootServices. The caller fills VirtualStart in the
  // runtime entries first and passes the DescriptorSize and DescriptorVersion that came with the
  // map. From then on the firmware uses the new addresses.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR *VirtualMap);
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN DebugDisposition, VOID **Address);

  // DataSize is the buffer's size in bytes on entry and the value's size on return, so it has to
  // be set again before each call. The data has no terminator added, even when it is text.
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                  VOID *Data);
  // Steps through the variables by overwriting name and GUID in place, so both must be handed back
  // unchanged for the next step. VariableNameSize is in bytes and must be reset to the buffer's
  // size each time; EFI_NOT_FOUND ends the walk.
  EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
  // A DataSize of 0 deletes the variable, unless the attributes ask for an append or an
  // authenticated write.
  EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                                  VOID *Data);

  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *HighCount);
  // Has no status because it isn't expected to return.
  VOID(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);

  EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                        UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
};

// --- Console ---------------------------------------------------------------
struct EFI_INPUT_KEY {
  // Nonzero for keys without a character, such as the arrows; UnicodeChar is then 0, so both
  // members have to be looked at.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // Doesn't wait: it returns EFI_NOT_READY when no key is pending. To block, pass WaitForKey to
  // WaitForEvent first.
  EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  EFI_EVENT WaitForKey;
};

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // String must end in a zero unit, as no length is passed. A line feed only moves down, so a new
  // line needs carriage return and line feed.
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                UINTN *Rows);
  EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  // Points to the firmware's live state, which changes as text is written. Read it and change it
  // only through the functions above.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

// --- System table ----------------------------------------------------------
struct EFI_SYSTEM_TABLE {
  // The root from which everything else is reached. In the image the members after the header are
  // 4 bytes each, which gives 24 + 12 * 4 = 72.
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Not to be used after ExitBootServices, like the three console pairs above; the runtime
  // services pointer and the configuration tables remain.
  EFI_BOOT_SERVICES *BootServices;
  // Counts the entries of ConfigurationTable. Installing a table can change both the count and the
  // array's address, so read the two together again afterwards.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// --- Loaded image ----------------------------------------------------------
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // A length in bytes, not characters: 20 means ten CHAR16 units. The options need not end in a
  // zero, so this is the only bound for reading them.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // 64 bits even in the image, and thus 8-byte aligned: ImageBase ends at 36, four bytes of
  // padding follow and this starts at 40.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};

// --- File system -----------------------------------------------------------
#define EFI_FILE_MODE_READ   0x0000000000000001ull
#define EFI_FILE_MODE_WRITE  0x0000000000000002ull
// Valid only together with read and write, which makes 0x8000000000000003. The Attributes argument
// of Open matters just in that case.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

#define EFI_FILE_READ_ONLY  0x0000000000000001ull
#define EFI_FILE_HIDDEN     0x0000000000000002ull
#define EFI_FILE_SYSTEM     0x0000000000000004ull
#define EFI_FILE_DIRECTORY  0x0000000000000010ull
#define EFI_FILE_ARCHIVE    0x0000000000000020ull

struct EFI_FILE_IO_TOKEN;

// Each open file or directory is represented by its own instance, so the pointer serves as both
// the handle and the function table.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  // FileName is taken relative to This, with backslashes between directories. The new handle is
  // independent and needs its own Close.
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  // Closes the handle whatever the outcome. A file that could not be deleted gives a warning,
  // which EFI_ERROR doesn't report.
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
  // BufferSize returns the bytes actually read, which can be fewer than asked; at the end of a
  // file the call succeeds with 0. On a directory each read returns one EFI_FILE_INFO instead of
  // file data.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  // The position with all 64 bits set means the end of the file, so this followed by GetPosition
  // yields the size.
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  // InformationType selects the record written to Buffer. For EFI_FILE_INFO_ID the size depends on
  // the name: five characters and the zero need 80 + 6 * 2 = 92 bytes.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  // Opens a new handle to the root directory, from which other files are opened; it has to be
  // closed like them.
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

// The fixed part is 80 bytes; FileName follows it, NUL-terminated.
struct EFI_FILE_INFO {
  // The length of this record including the name, not of the file; FileSize holds the file's
  // length and PhysicalSize the space it takes up on the volume.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
// Not the same as sizeof(EFI_FILE_INFO), which counts the one-element name and tail padding: 80 +
// 2 is rounded up to 88. Use this constant when adding the length of a name.
#define EFI_FILE_INFO_FIXED_SIZE 80u

// --- Graphics output -------------------------------------------------------
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  // The names give the byte order in memory: here red is at the lowest address, so a little-endian
  // pixel word holds red in bits 0 to 7 and blue in bits 16 to 23. The next format swaps the two.
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  // Only with this format do the masks in PixelInformation describe the pixel; for the two formats
  // above the layout is fixed.
  PixelBitMask = 2,
  // There is no frame buffer to write to directly, so drawing has to go through Blt and
  // FrameBufferBase can't be used.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
  // A mask gives both position and width of a colour: 0x00ff0000 means 8 bits from bit 16 up.
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The distance between rows in pixels, which can exceed HorizontalResolution. With 1376 here and
  // 4-byte pixels, row 5 starts at 5 * 1376 * 4 = 27520, even if only 1366 pixels are visible.
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // Four 4-byte members come before it in the image, so it lands on 16 without padding. It is a
  // physical address that may not fit a 32-bit pointer.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

// Blt buffers use this order whatever the mode's PixelFormat is; the firmware converts when it
// draws.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  // Reads just the first pixel of BltBuffer and repeats it over the rectangle, so a one-pixel
  // buffer is enough.
  EfiBltVideoFill = 0,
  EfiBltVideoToBltBuffer = 1,
  EfiBltBufferToVideo = 2,
  EfiBltVideoToVideo = 3,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // The firmware allocates Info from pool for each call and the caller frees it, unlike the Info
  // inside Mode, which the firmware keeps.
  EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  // Delta is the length of a BltBuffer row in bytes, not pixels. 0 is allowed when the rectangle
  // spans the full width of the buffer.
  EFI_STATUS(EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                          UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
  // SetMode updates what this points to, so resolution, row length and frame buffer address must
  // be read again after a mode change.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

// --- Random numbers --------------------------------------------------------
typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
  EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                              EFI_RNG_ALGORITHM *RNGAlgorithmList);
  // A null RNGAlgorithm lets the firmware choose its default. Otherwise it names one from GetInfo,
  // such as EFI_RNG_ALGORITHM_RAW; one that the device lacks gives EFI_UNSUPPORTED.
  EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength,
                             UINT8 *RNGValue);
};

// --- TPM 2 -----------------------------------------------------------------
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
// The format values are single bits, so a capability mask can combine them, but GetEventLog takes
// one at a time.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2   0x00000002u

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;
struct EFI_TCG2_EVENT;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  // EventLogLastEntry is the start of the last event, not the end of the log. The length needs
  // that event's own size: a log at 0x1000 with a last event of 0x60 bytes at 0x1800 is 0x800 +
  // 0x60 = 0x860 bytes long. crypto_agile_event_size in efi/tpm.h supplies that size for the newer
  // format. A location of 0 means that there is no log.
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
  EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8 *OutputParameterBlock);
  EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
  EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                                   UINT32 *Response);
};

// --- Load file 2 -----------------------------------------------------------
struct EFI_LOAD_FILE2_PROTOCOL {
  // Called first with a null Buffer to get the size through BufferSize and EFI_BUFFER_TOO_SMALL,
  // then with a buffer of that size. For this protocol BootPolicy must be 0.
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
};

// --- PCI I/O ---------------------------------------------------------------
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The low two bits are the base-2 logarithm of the access size: EfiPciIoWidthFifoUint32 is 6,
  // and 6 & 3 = 2 means 4 bytes.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
  // The Fifo widths keep the device address fixed while the buffer advances, as for a data port.
  // The Fill widths further down do the reverse and write one buffer value to successive
  // addresses.
  EfiPciIoWidthFifoUint8 = 4,
  EfiPciIoWidthFifoUint16 = 5,
  EfiPciIoWidthFifoUint32 = 6,
  EfiPciIoWidthFifoUint64 = 7,
  EfiPciIoWidthFillUint8 = 8,
  EfiPciIoWidthFillUint16 = 9,
  EfiPciIoWidthFillUint32 = 10,
  EfiPciIoWidthFillUint64 = 11,
  EfiPciIoWidthMaximum = 12,
};

enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  // Named from the device's side: in a bus master read the device reads memory that the processor
  // has filled.
  EfiPciIoOperationBusMasterRead = 0,
  EfiPciIoOperationBusMasterWrite = 1,
  EfiPciIoOperationBusMasterCommonBuffer = 2,
  EfiPciIoOperationMaximum = 3,
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet = 0,
  // Replaces the whole attribute set, whereas Enable and Disable change only the bits passed. Get
  // and Supported deliver their answer through Result.
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
  EfiPciIoAttributeOperationMaximum = 5,
};

// Declared ahead because the function types below take a pointer to the structure, which in turn
// contains members of those types.
struct EFI_PCI_IO_PROTOCOL;

// Repeats the read until the value masked with Mask equals Value, or until Delay, in units of 100
// ns, has passed. Result gets the last value read.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                           EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                           UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                           UINT64 Delay, UINT64 *Result);
// Count is in units of Width, not bytes: 4 with EfiPciIoWidthUint32 moves 16 bytes. Offset is in
// bytes from the start of the region that BarIndex selects.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                      UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                      UINT32 Offset, UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  // The pairs are embedded and not pointed to, so each takes two slots: the two poll functions,
  // Mem and Io fill 8 + 8 + 8 = 24 bytes before this one in the image.
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes can come back smaller than requested, and the caller then has to transfer in
  // pieces. Give the device DeviceAddress and not the host pointer, and keep Mapping for Unmap
  // once the transfer is over.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                          UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, VOID **HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                  UINTN *DeviceNumber, UINTN *FunctionNumber);
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64 *Result);
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
                                       VOID **Resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex,
                                       UINT64 *Offset, UINT64 *Length);
  UINT64 RomSize;
  VOID *RomImage;
};

// --- GUIDs -----------------------------------------------------------------
#define EFI_GUID_INIT(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
  EFI_GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}}

// A constexpr object at namespace scope has internal linkage, so each source file gets its own
// copy. Compare GUIDs by content; equal ones can have different addresses.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    EFI_GUID_INIT(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Differs from EFI_DEVICE_PATH_PROTOCOL_GUID only in the last digit of Data1, 2 instead of 1, and
// names a record type for GetInfo instead of a protocol.
constexpr EFI_GUID EFI_FILE_INFO_ID =
    EFI_GUID_INIT(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    EFI_GUID_INIT(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    EFI_GUID_INIT(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    EFI_GUID_INIT(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
// Names a configuration table and not a protocol, so it is looked up in the system table's array.
// The firmware records there the events that are logged after GetEventLog was first called, which
// the log itself may lack.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_INIT(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
// The vendor GUID under which UEFI's own variables are stored, passed to GetVariable along with
// the name.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    EFI_GUID_INIT(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);

// Configuration tables that the firmware may offer.
constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    EFI_GUID_INIT(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID =
    EFI_GUID_INIT(0x880aaca3, 0x4adc, 0x4a04, 0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5);
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    EFI_GUID_INIT(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);

#define EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA 0x1u
// Bit 7 of the supported services mask in the table named by EFI_RT_PROPERTIES_TABLE_GUID. When
// the table is present and this bit is clear, SetVirtualAddressMap isn't available at run time.
#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x0080u

// --- Layout of the 32-bit Arm binding --------------------------------------
#if TOVIR_FREESTANDING
static_assert(sizeof(UINTN) == 4 && sizeof(VOID *) == 4, "32-bit binding");
static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
// The five members take 36 bytes; the other 4 are padding after Type. A build with 4-byte
// alignment of 64-bit fields would fail here instead of misreading memory maps.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

// The expected value follows from the slot number: two pointers precede AllocatePages, so 24 + 2 *
// 4 = 32. An inserted or lost slot breaks the next assertion after it.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
// The header and 14 pointers: 24 + 14 * 4 = 80.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);
static_assert(sizeof(EFI_INPUT_KEY) == 4);

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);

static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
// Ties the constant to the structure: three sizes of 8 bytes, three times of 16 and the attributes
// make 24 + 48 + 8 = 80.
static_assert(offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_FIXED_SIZE);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
// The 18 pointers before it end at 72, already a multiple of 8, so the 64-bit size follows without
// padding.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
#endif

#endif
