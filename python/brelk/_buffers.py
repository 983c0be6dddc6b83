"""Handing Python buffers to C without copying them.

bytes go as they are (ctypes passes a pointer to their contents). A writable
object with the buffer protocol (bytearray, writable memoryview, array.array,
mmap, numpy array) is exported through ctypes' from_buffer, and any other
bytes-like object (a read-only memoryview or numpy array) through
PyObject_GetBuffer. Either way the C code reads or fills the object's own
memory, and the export, held until the returned holder is dropped, keeps the
object from being resized or freed during the call. The buffer must be
contiguous; one that is not, or a read-only one to be filled, raises
BufferError (TypeError for an object with no buffer at all).
"""

from __future__ import annotations

import ctypes
from typing import Any, Optional

#: Any object with the buffer protocol (bytes, bytearray, memoryview,
#: array.array, mmap, a numpy array, ...): what transfers take and fill.
ReadableBuffer = Any
WritableBuffer = Any

_PyBUF_SIMPLE = 0
_from_buffer = ctypes.c_char.from_buffer
_addressof = ctypes.addressof
# What an empty buffer is passed as: the library refuses a null pointer, also
# for a transfer of 0 bytes.
_EMPTY = ctypes.create_string_buffer(1)
_EMPTY_ADDRESS = ctypes.addressof(_EMPTY)


class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.py_object),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


# pythonapi calls hold the GIL, as these must.
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None


_new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
_new_bytes.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
_new_bytes.restype = ctypes.py_object


def fresh_bytes(size: int) -> tuple[bytes, int]:
    """A new bytes object of ``size`` (>= 1) bytes, not yet filled, and the
    address of its contents: a read fills it in place, as a C extension fills
    the result of PyBytes_FromStringAndSize(NULL, size) before handing it
    out. Nothing else holds it until the caller returns it."""
    data = _new_bytes(None, size)
    address = ctypes.cast(data, ctypes.c_void_p).value
    assert address is not None
    return data, address


class _ReadOnlyExport:
    """Holds a PyObject_GetBuffer export; released when this object goes."""

    __slots__ = ("view",)

    def __init__(self, obj: object) -> None:
        self.view = _PyBuffer()
        _get_buffer(obj, ctypes.byref(self.view), _PyBUF_SIMPLE)

    def __del__(self) -> None:
        _release_buffer(ctypes.byref(self.view))


def export(obj: Any, writable: bool) -> tuple[Any, int, Optional[object]]:
    """(pointer for a c_void_p argument, length in bytes, holder): the memory
    stays exported, and the pointer valid, until the holder is dropped."""
    if type(obj) is bytes and not writable:
        return obj, len(obj), None
    if type(obj) is not bytearray:
        try:
            view = memoryview(obj)
        except TypeError:
            kind = "a writable" if writable else "a bytes-like"
            raise TypeError(f"{kind} object is required, not {type(obj).__name__!r}") from None
        with view:
            if not view.c_contiguous:
                raise BufferError(f"a contiguous buffer is required ({type(obj).__name__} "
                                  "is not C-contiguous)")
            if view.readonly:
                if writable:
                    raise BufferError(f"a writable buffer is required ({type(obj).__name__} "
                                      "is read-only)")
                readonly = _ReadOnlyExport(obj)
                return readonly.view.buf, readonly.view.len, readonly
            if view.nbytes == 0:
                return _EMPTY_ADDRESS, 0, None
    try:
        holder = _from_buffer(obj)
    except ValueError:  # empty (ctypes wants one byte at least)
        return _EMPTY_ADDRESS, 0, None
    # Exported from here on: the length read now cannot change during the call.
    length = len(obj) if type(obj) is bytearray else memoryview(obj).nbytes
    return _addressof(holder), length, holder
