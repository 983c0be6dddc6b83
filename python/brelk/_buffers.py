"""Handing Python buffers to C.

A writable object with the buffer protocol (bytearray, writable memoryview,
array.array, mmap, numpy array) is exported through ctypes' from_buffer: the
C code reads or fills the object's own memory, and the export, held until the
returned holder is dropped, keeps the object from being resized or freed
during the call. bytes go as they are (ctypes passes a pointer to their
contents); any other read-only bytes-like object (a read-only memoryview or
numpy array) is copied once into bytes. The buffer must be contiguous; one
that is not, or a read-only one to be filled, raises BufferError (TypeError
for an object with no buffer at all).
"""

from __future__ import annotations

import ctypes
from typing import Any, Optional

#: Any object with the buffer protocol (bytes, bytearray, memoryview,
#: array.array, mmap, a numpy array, ...): what transfers take and fill.
ReadableBuffer = Any
WritableBuffer = Any

_from_buffer = ctypes.c_char.from_buffer
_addressof = ctypes.addressof
# What an empty buffer is passed as: the library refuses a null pointer, also
# for a transfer of 0 bytes.
_EMPTY = ctypes.create_string_buffer(1)
_EMPTY_ADDRESS = ctypes.addressof(_EMPTY)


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
                data = view.tobytes()
                return data, len(data), None
            if view.nbytes == 0:
                return _EMPTY_ADDRESS, 0, None
    try:
        holder = _from_buffer(obj)
    except ValueError:  # empty (ctypes wants one byte at least)
        return _EMPTY_ADDRESS, 0, None
    # Exported from here on: the length read now cannot change during the call.
    length = len(obj) if type(obj) is bytearray else memoryview(obj).nbytes
    return _addressof(holder), length, holder
