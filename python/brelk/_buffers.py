"""Handing Python buffers to C without copying them.

bytes go as they are (ctypes passes a pointer to their contents). Any other
object with the buffer protocol (bytearray, memoryview, array.array, mmap, a
numpy array) is exported with PyObject_GetBuffer for the length of the call:
the C code reads or fills the object's own memory, and the export keeps the
object from being resized or freed meanwhile. The buffer must be contiguous;
one that is not, or a read-only one to be filled, raises BufferError
(TypeError for an object with no buffer at all).
"""

from __future__ import annotations

import ctypes

_PyBUF_SIMPLE = 0
_PyBUF_WRITABLE = 0x0001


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


class Exported:
    """A with-block's view of a buffer: ``pointer`` (for a c_void_p argument)
    and ``length`` in bytes."""

    __slots__ = ("pointer", "length", "_view")

    def __init__(self, obj: object, writable: bool) -> None:
        if type(obj) is bytes and not writable:
            self.pointer = obj
            self.length = len(obj)
            self._view = None
            return
        if isinstance(obj, str):
            raise TypeError("a str is not bytes: encode it first")
        view = _PyBuffer()
        flags = _PyBUF_WRITABLE if writable else _PyBUF_SIMPLE
        try:
            _get_buffer(obj, ctypes.byref(view), flags)
        except TypeError:
            kind = "a writable" if writable else "a bytes-like"
            raise TypeError(f"{kind} object is required, not {type(obj).__name__!r}") from None
        except (BufferError, ValueError) as exc:  # read-only, or not contiguous
            need = "a writable, contiguous" if writable else "a contiguous"
            raise BufferError(f"{need} buffer is required ({type(obj).__name__}: {exc})") from None
        self._view = view
        self.pointer = view.buf
        self.length = view.len

    def release(self) -> None:
        if self._view is not None:
            _release_buffer(ctypes.byref(self._view))
            self._view = None

    def __enter__(self) -> "Exported":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()
