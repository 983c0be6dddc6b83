"""Loading of libBrelkLib / libBrelkPlatform and the C prototypes of their calls.

libBrelkLib starts up when it is loaded: it lists the devices present then and
ties hot-plug to the GLib main context that is thread-default on the loading
thread. It is therefore loaded lazily, by the first call that needs it, on that
caller's thread (normally the main thread, whose context is the global default
one that GLib.MainLoop, GTK and brelk.iterate() run). libBrelkPlatform alone is
enough for brelk.sim, so a script can prepare the simulated bus (plugs, faults)
before the library sees it.
"""

from __future__ import annotations

import ctypes
import errno
import os
import threading
from typing import Optional

from ._errors import BrelkError

try:
    # Written by cmake --install beside the package: where the libraries of
    # the same install are, relative to this folder.
    from ._installed import LIBDIR as _INSTALLED_LIBDIR
except ImportError:  # a checkout, or a pip install: the loader's path
    _INSTALLED_LIBDIR = None

#: Environment variable with the path of libBrelkLib.so.1 (a build tree, say).
LIBRARY_ENV = "BRELK_LIBRARY"
#: Environment variable with the path of libBrelkPlatform.so.1.
PLATFORM_ENV = "BRELK_PLATFORM_LIBRARY"

LIBRARY_NAME = "libBrelkLib.so.1"
PLATFORM_NAME = "libBrelkPlatform.so.1"

TIMEOUT_NONE = 0xFFFFFFFF
U32_MAX = 0xFFFFFFFF

NotifyRoutine = ctypes.CFUNCTYPE(None, ctypes.c_int32)

_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_vp = ctypes.c_void_p
_pu32 = ctypes.POINTER(ctypes.c_uint32)

# The 25 calls of BrelkLib.h: name -> (result, arguments).
_LIB_PROTOTYPES = {
    "BrelkGetVersion": (_u32, []),
    "BrelkGetDeviceLocation": (_i32, [ctypes.POINTER(_pu32)]),
    "BrelkSetDeviceNotify": (_u32, [NotifyRoutine]),
    "BrelkOpenDevice": (_i32, [_u32]),
    "BrelkCloseDevice": (None, [_u32]),
    "BrelkSetTimeout": (_u32, [_u32, _u32, _u32]),
    "BrelkWriteData": (_u32, [_u32, _vp, _pu32]),
    "BrelkReadData": (_u32, [_u32, _vp, _pu32]),
    "BrelkWriteAuxData": (_u32, [_u32, _vp, _pu32]),
    "BrelkReadInter": (_u32, [_u32, _vp, _pu32]),
    "BrelkAbortWrite": (_u32, [_u32]),
    "BrelkAbortRead": (_u32, [_u32]),
    "BrelkAbortInter": (_u32, [_u32]),
    "BrelkResetWrite": (_u32, [_u32]),
    "BrelkResetRead": (_u32, [_u32]),
    "BrelkResetInter": (_u32, [_u32]),
    "BrelkResetAux": (_u32, [_u32]),
    "BrelkSetBufUpload": (_u32, [_u32, ctypes.c_uint8]),
    "BrelkSetBufDownload": (_u32, [_u32, ctypes.c_uint8]),
    "BrelkQueryBufUpload": (_u32, [_u32]),
    "BrelkQueryBufDownload": (_u32, [_u32]),
    "BrelkResetDevice": (_u32, [_u32]),
    "BrelkGetDeviceDscr": (_u32, [_u32, _vp, _pu32]),
    "BrelkGetConfigDscr": (_u32, [_u32, _vp, _pu32]),
    "BrelkGetUsbID": (_u32, [_u32]),
}

# UsbSim.h: the simulated bus, and the status of a thread's last synchronous
# pipe transfer (both backends).
_PLATFORM_PROTOTYPES = {
    "UsbSimPlug": (_u32, [ctypes.c_char_p]),
    "UsbSimUnplug": (ctypes.c_int, [_u32]),
    "UsbSimFail": (ctypes.c_int, [ctypes.c_char_p, _i32, _u32]),
    "UsbSimDivergences": (_i32, [_u32]),
    "UsbSimLastError": (ctypes.c_char_p, []),
    "UsbTakeTransferStatus": (ctypes.c_int, [ctypes.POINTER(_i32)]),
}

# Guards the loading below; held only while loading (never during a transfer).
_load_lock = threading.RLock()
_platform: Optional[ctypes.CDLL] = None
_lib_file: Optional[ctypes.CDLL] = None  # loaded, not yet declared
_lib: Optional[ctypes.CDLL] = None
_sim_active = False
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [_vp]
_libc.free.restype = None
# Hooks run once, on the loading thread, right after libBrelkLib was loaded
# (the hot-plug bookkeeping registers itself here).
_on_load: list = []


def _path(env: str, name: str) -> str:
    """What to load: the file the environment names, else the one installed
    with this package, else the name for the loader to find."""
    named = os.environ.get(env)
    if named:
        return named
    if _INSTALLED_LIBDIR is not None:
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), _INSTALLED_LIBDIR, name)
        if os.path.exists(beside):
            return os.path.normpath(beside)
    return name


def _open(env: str, name: str, what: str) -> ctypes.CDLL:
    path = _path(env, name)
    try:
        # The dynamic loader matches libBrelkLib's need of libBrelkPlatform.so.1
        # with a copy already loaded under that soname, also one from a path.
        return ctypes.CDLL(path)
    except OSError as exc:
        hint = f"set {env} to its path" if env not in os.environ else f"check {env}"
        raise BrelkError(errno.ENOENT, f"cannot load {what} {path!r} ({exc}); {hint}") from None


def _declare(dll: ctypes.CDLL, prototypes: dict, what: str) -> None:
    for name, (restype, argtypes) in prototypes.items():
        try:
            function = getattr(dll, name)
        except AttributeError:
            raise BrelkError(errno.ENOSYS,
                             f"{what} has no {name}(): not the library this binding is for")
        function.restype = restype
        function.argtypes = argtypes


def platform() -> ctypes.CDLL:
    """libBrelkPlatform, loaded on first use (libBrelkLib is not loaded by this)."""
    global _platform, _sim_active
    if _platform is not None:
        return _platform
    with _load_lock:
        if _platform is None:
            try:
                dll = _open(PLATFORM_ENV, PLATFORM_NAME, "the platform library")
            except BrelkError:
                if PLATFORM_ENV in os.environ or LIBRARY_ENV not in os.environ:
                    raise
                # A build tree named by BRELK_LIBRARY alone: the library's own
                # run path finds the platform, then its soname does.
                _load_library_file()
                dll = ctypes.CDLL(PLATFORM_NAME)
            _declare(dll, _PLATFORM_PROTOTYPES, PLATFORM_NAME)
            # The platform chose its backend from BRELK_SIM as it loaded
            # (unless the host had loaded it before; then this is our best view).
            _sim_active = "BRELK_SIM" in os.environ
            _platform = dll
    return _platform


def sim_active() -> bool:
    """True when the platform runs the simulated bus."""
    platform()
    return _sim_active


def _load_library_file() -> ctypes.CDLL:
    global _lib_file
    if _lib_file is None:
        _lib_file = _open(LIBRARY_ENV, LIBRARY_NAME, "the device library")
    return _lib_file


def lib() -> ctypes.CDLL:
    """libBrelkLib, loaded on first use on the calling thread."""
    global _lib
    if _lib is not None:
        return _lib
    with _load_lock:
        if _lib is None:
            platform()
            dll = _load_library_file()
            _declare(dll, _LIB_PROTOTYPES, LIBRARY_NAME)
            _lib = dll
            for hook in _on_load:
                hook(dll)
    return _lib


def locations() -> list[int]:
    """The present devices' location IDs, oldest arrival first."""
    array = _pu32()
    count = lib().BrelkGetDeviceLocation(ctypes.byref(array))
    if not array:
        return []
    try:
        return array[:count] if count > 0 else []
    finally:
        _libc.free(array)
