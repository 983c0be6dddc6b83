#!/usr/bin/env python3
"""The kernel stage's one command line to several brelk-devices.

QEMU connects the guest's second serial port to LISTEN (a unix socket this
makes). A line "@PORT COMMAND" goes to the brelk-device serving that port, a
bare line to port 2's; each command's one-line answer comes back, and an
unknown port is answered "error: ...". Ends when QEMU closes the line.

    control-mux.py LISTEN PORT=CONTROL_SOCKET...
"""
import socket
import sys


def main():
    listen_path = sys.argv[1]
    targets = dict(arg.split("=", 1) for arg in sys.argv[2:])
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(listen_path)
    server.listen(1)
    line_to_guest, _ = server.accept()
    server.close()
    devices = {}  # port -> (socket, its reader), connected on first use
    pending = b""
    while True:
        data = line_to_guest.recv(4096)
        if not data:
            return
        pending += data.replace(b"\r", b"\n")
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            line = line.strip()
            # Empty lines, and answers a serial line may echo, are no commands.
            if not line or line.startswith(b"ok") or line.startswith(b"error"):
                continue
            port, command = "2", line
            if line.startswith(b"@"):
                name, _, command = line[1:].partition(b" ")
                port = name.decode(errors="replace")
            try:
                if port not in devices:
                    if port not in targets:
                        raise OSError("no brelk-device at port " + port)
                    device = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    device.connect(targets[port])
                    devices[port] = (device, device.makefile("rb"))
                device, reader = devices[port]
                device.sendall(command + b"\n")
                answer = reader.readline()
                if not answer:
                    raise OSError("brelk-device at port " + port + " went away")
            except OSError as why:
                answer = ("error: %s\n" % why).encode()
            line_to_guest.sendall(answer)


if __name__ == "__main__":
    main()
