// The dial-up library's interface, shared by the program and the library:
// its records, the six functions the program looks up by name, and the
// window services the loader hands the library. Both sides step through
// arrays by sizeof of these records, which is also the size the caller
// writes into the first record, so neither side can misread an array.
#pragma once
#include <cstdint>

extern "C" {

// A connection handle; all bits set is the program's "no connection".
using THRasConn = uint32_t;

constexpr uint32_t RasMaxEntryName = 256;
constexpr uint32_t RasMaxDeviceType = 16;
constexpr uint32_t RasMaxDeviceName = 128;
constexpr uint32_t RasMaxPhoneNumber = 128;
constexpr uint32_t RasMaxUserName = 256;
constexpr uint32_t RasMaxPassword = 256;
constexpr uint32_t RasMaxDomain = 15;

struct TRasEntryName {
  uint32_t Size;
  char EntryName[RasMaxEntryName + 1];
};

struct TRasConn {
  uint32_t Size;
  THRasConn Handle;
  char EntryName[RasMaxEntryName + 1];
  char DeviceType[RasMaxDeviceType + 1];
  char DeviceName[RasMaxDeviceName + 1];
};

struct TRasDialParams {
  uint32_t Size;
  char EntryName[RasMaxEntryName + 1];
  char PhoneNumber[RasMaxPhoneNumber + 1];
  char CallbackNumber[RasMaxPhoneNumber + 1];
  char UserName[RasMaxUserName + 1];
  char Password[RasMaxPassword + 1];
  char Domain[RasMaxDomain + 1];
};

}  // extern "C"

// The sizes the caller writes into the size fields.
constexpr uint32_t RasEntryNameSize = 264;
constexpr uint32_t RasConnSize = 412;
constexpr uint32_t RasDialParamsSize = 1052;
static_assert(sizeof(TRasEntryName) == RasEntryNameSize);
static_assert(sizeof(TRasConn) == RasConnSize);
static_assert(sizeof(TRasDialParams) == RasDialParamsSize);

// Result codes. 0 is success; the program knows the busy error and the
// connected state, the others are the library's own.
constexpr uint32_t RasErrorBufferTooSmall = 603;
constexpr uint32_t RasErrorCannotOpenPhonebook = 621;
constexpr uint32_t RasErrorEntryNotFound = 623;
constexpr uint32_t RasErrorInvalidSize = 632;
constexpr uint32_t RasErrorInvalidHandle = 6;
constexpr uint32_t RasErrorInvalidParameter = 87;
constexpr uint32_t RasErrorLinkFailed = 651;  // the link's command failed or could not be started
constexpr uint32_t RasErrorBusy = 676;
// Dial states reported with the dial event.
constexpr uint32_t RasStateOpenPort = 0;
constexpr uint32_t RasStateConnectDevice = 2;
constexpr uint32_t RasStateConnected = 8192;
// The notifier type that makes the notifier a window.
constexpr uint32_t RasNotifierWindow = 0xFFFFFFFF;
// The registered message the dial events are posted as.
constexpr const char* RasDialEventName = "RASDIALEVENT";

extern "C" {

using TRasEnumEntries = uint32_t (*)(const char* Reserved, const char* Phonebook, TRasEntryName* Entries,
                                     uint32_t* BufferSize, uint32_t* Count);
using TRasEnumConnections = uint32_t (*)(TRasConn* Connections, uint32_t* BufferSize, uint32_t* Count);
using TRasGetEntryDialParams = uint32_t (*)(const char* Phonebook, TRasDialParams* Params, int32_t* PasswordSaved);
using TRasSetEntryDialParams = uint32_t (*)(const char* Phonebook, TRasDialParams* Params,
                                            int32_t RemovePassword);
using TRasDial = uint32_t (*)(void* Extensions, const char* Phonebook, TRasDialParams* Params,
                              uint32_t NotifierType, void* Notifier, THRasConn* Connection);
using TRasHangUp = uint32_t (*)(THRasConn Connection);

// What the process's window layer does for the library: the library has no
// window system of its own, as a system library uses the system's. Events
// follow the platform's clock (a test clock included).
struct TDialupHost {
  uint32_t Size;              // sizeof(TDialupHost)
  const char* Phonebook;      // path of the phone book; copied by the library
  uint32_t (*RegisterWindowMessage)(const char* Name);
  int32_t (*PostMessage)(void* Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam);
  // A top-level window with this caption that can be found and minimised;
  // null when it cannot be shown.
  void* (*ShowConnectedWindow)(const char* Caption);
  void (*CloseConnectedWindow)(void* Window);
  // Manual-reset events: Wait gives 1 when set, 0 when the time ran out.
  void* (*CreateEvent)();
  void (*SetEvent)(void* Event);
  int32_t (*WaitEvent)(void* Event, uint32_t Milliseconds);
  void (*CloseEvent)(void* Event);
};
using TRasAttachHost = void (*)(const TDialupHost* Host);
constexpr const char* RasAttachHostName = "RasAttachHost";

}  // extern "C"
