// BrelkApi.h - the 25 exported functions, resolved by name from a libBrelkLib
// that a host loaded with dlopen: the console programs (which check that the
// library is there before they use it) and the tests (which prepare a bus
// first). Not installed: a host that links the library calls it directly.
#pragma once

#include <dlfcn.h>

#include <type_traits>

#include "BrelkLib.h"

namespace brelk {

struct BrelkApi {
  decltype(&::BrelkGetVersion) GetVersion;
  decltype(&::BrelkGetDeviceLocation) GetDeviceLocation;
  decltype(&::BrelkSetDeviceNotify) SetDeviceNotify;
  decltype(&::BrelkOpenDevice) OpenDevice;
  decltype(&::BrelkCloseDevice) CloseDevice;
  decltype(&::BrelkSetTimeout) SetTimeout;
  decltype(&::BrelkWriteData) WriteData;
  decltype(&::BrelkReadData) ReadData;
  decltype(&::BrelkWriteAuxData) WriteAuxData;
  decltype(&::BrelkReadInter) ReadInter;
  decltype(&::BrelkAbortWrite) AbortWrite;
  decltype(&::BrelkAbortRead) AbortRead;
  decltype(&::BrelkAbortInter) AbortInter;
  decltype(&::BrelkResetWrite) ResetWrite;
  decltype(&::BrelkResetRead) ResetRead;
  decltype(&::BrelkResetInter) ResetInter;
  decltype(&::BrelkResetAux) ResetAux;
  decltype(&::BrelkSetBufUpload) SetBufUpload;
  decltype(&::BrelkSetBufDownload) SetBufDownload;
  decltype(&::BrelkQueryBufUpload) QueryBufUpload;
  decltype(&::BrelkQueryBufDownload) QueryBufDownload;
  decltype(&::BrelkResetDevice) ResetDevice;
  decltype(&::BrelkGetDeviceDscr) GetDeviceDscr;
  decltype(&::BrelkGetConfigDscr) GetConfigDscr;
  decltype(&::BrelkGetUsbID) GetUsbID;
};

// Fills *api from the loaded library; false when a function is missing, with
// the name of the first one missing in *missing (when not null).
inline bool ResolveBrelkApi(void *handle, BrelkApi *api, const char **missing = nullptr) {
  bool complete = true;
  auto resolve = [&](auto &slot, const char *name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
    if (slot == nullptr && complete && missing != nullptr) *missing = name;
    complete = complete && slot != nullptr;
  };
  resolve(api->GetVersion, "BrelkGetVersion");
  resolve(api->GetDeviceLocation, "BrelkGetDeviceLocation");
  resolve(api->SetDeviceNotify, "BrelkSetDeviceNotify");
  resolve(api->OpenDevice, "BrelkOpenDevice");
  resolve(api->CloseDevice, "BrelkCloseDevice");
  resolve(api->SetTimeout, "BrelkSetTimeout");
  resolve(api->WriteData, "BrelkWriteData");
  resolve(api->ReadData, "BrelkReadData");
  resolve(api->WriteAuxData, "BrelkWriteAuxData");
  resolve(api->ReadInter, "BrelkReadInter");
  resolve(api->AbortWrite, "BrelkAbortWrite");
  resolve(api->AbortRead, "BrelkAbortRead");
  resolve(api->AbortInter, "BrelkAbortInter");
  resolve(api->ResetWrite, "BrelkResetWrite");
  resolve(api->ResetRead, "BrelkResetRead");
  resolve(api->ResetInter, "BrelkResetInter");
  resolve(api->ResetAux, "BrelkResetAux");
  resolve(api->SetBufUpload, "BrelkSetBufUpload");
  resolve(api->SetBufDownload, "BrelkSetBufDownload");
  resolve(api->QueryBufUpload, "BrelkQueryBufUpload");
  resolve(api->QueryBufDownload, "BrelkQueryBufDownload");
  resolve(api->ResetDevice, "BrelkResetDevice");
  resolve(api->GetDeviceDscr, "BrelkGetDeviceDscr");
  resolve(api->GetConfigDscr, "BrelkGetConfigDscr");
  resolve(api->GetUsbID, "BrelkGetUsbID");
  return complete;
}

}  // namespace brelk
