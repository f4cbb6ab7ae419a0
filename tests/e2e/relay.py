"""A loopback TCP relay for the control connection, which the run can cut on demand.

The relay listens on 127.0.0.1, the address the server listens on too: the program opens its
data connections to the host of its control connection and the port the server names, so they
reach the server directly and only the control connection passes through here.

It runs in a thread of its own: every relayed socket is non-blocking and watched by one
selector, and bytes are passed on in the order they came. Up to `limit` seconds of life,
then it stops by itself.

    open   new connections are passed to the server (the start)
    hold   new connections are accepted and left silent, as a server gone quiet behind a
           still-reachable address: the program's attempts wait for a greeting that never comes
    cut()  resets both sides of every live relayed connection and switches to hold
"""

import queue
import selectors
import socket
import struct
import threading
import time


class _Pair:
    def __init__(self, client, upstream):
        self.client = client
        self.upstream = upstream
        # Bytes read from one side that the other side has not taken yet.
        self.pending = {client: bytearray(), upstream: bytearray()}

    def other(self, sock):
        return self.upstream if sock is self.client else self.client


class Relay:
    def __init__(self, target_port, limit=600.0):
        self._target = ("127.0.0.1", target_port)
        self._limit = limit
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.setblocking(False)
        self.port = self._listener.getsockname()[1]
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        # Guards _mode and the counts below, which the run reads from its own thread.
        self._lock = threading.Lock()
        self._mode = "open"
        self._commands = queue.Queue()  # callables run by the relay's thread
        self._stopping = threading.Event()
        self.accepted = 0  # connections accepted in any mode
        self.held = 0  # of those, the ones left silent
        self._pairs = {}  # socket -> _Pair, for both sockets of a pair
        self._silent = []  # held connections, closed on stop
        self._thread = threading.Thread(target=self._serve, name="relay", daemon=True)
        self._thread.start()

    # --- what the run calls --------------------------------------------------------------
    def cut(self):
        """Drops every relayed connection and holds the new ones silent from now on."""
        self._command(lambda: (self._set_mode("hold"), self._drop_relayed()))

    def reopen(self):
        """New connections reach the server again; the ones held so far are dropped."""
        self._command(lambda: (self._set_mode("open"), self._drop_silent()))

    def counts(self):
        with self._lock:
            return self.accepted, self.held

    def _command(self, action, timeout=5.0):
        done = threading.Event()
        self._commands.put((action, done))
        if not done.wait(timeout):
            raise RuntimeError("the relay did not answer")

    def _set_mode(self, mode):
        with self._lock:
            self._mode = mode

    def stop(self):
        self._stopping.set()
        self._thread.join(timeout=5)

    # --- the relay's thread ------------------------------------------------------------------
    def _serve(self):
        deadline = time.monotonic() + self._limit
        try:
            while not self._stopping.is_set() and time.monotonic() < deadline:
                while not self._commands.empty():
                    action, done = self._commands.get()
                    action()
                    done.set()
                for key, events in self._selector.select(timeout=0.05):
                    sock = key.fileobj
                    if sock is self._listener:
                        self._accept()
                    elif sock in self._pairs:
                        self._service(sock, events)
        finally:
            self._drop_relayed()
            self._drop_silent()
            self._selector.close()
            self._listener.close()

    def _accept(self):
        try:
            client, _ = self._listener.accept()
        except BlockingIOError:
            return
        with self._lock:
            mode = self._mode
            self.accepted += 1
            if mode == "hold":
                self.held += 1
        if mode == "hold":
            self._silent.append(client)
            return
        try:
            upstream = socket.create_connection(self._target, timeout=5)
        except OSError:
            client.close()
            return
        for sock in (client, upstream):
            sock.setblocking(False)
        pair = _Pair(client, upstream)
        for sock in (client, upstream):
            self._pairs[sock] = pair
            self._selector.register(sock, selectors.EVENT_READ)

    def _service(self, sock, events):
        pair = self._pairs[sock]
        other = pair.other(sock)
        if events & selectors.EVENT_READ:
            try:
                data = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                data = None
            except OSError:
                data = b""
            if data == b"":
                # One side ended: so does the relayed connection, after what it still owed.
                self._flush(other, pair, blocking=True)
                self._close_pair(pair)
                return
            if data:
                pair.pending[other] += data
        self._flush(other, pair)
        if sock in self._pairs:
            self._flush(sock, pair)

    def _flush(self, sock, pair, blocking=False):
        """Writes what `sock` is owed; watches it for writing while some is left."""
        pending = pair.pending[sock]
        if blocking and pending:
            try:
                sock.setblocking(True)
                sock.settimeout(2)
                sock.sendall(pending)
            except OSError:
                pass
            pending.clear()
            return
        while pending:
            try:
                sent = sock.send(pending)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                pending.clear()
                break
            del pending[:sent]
        if sock in self._pairs:
            wanted = selectors.EVENT_READ | (selectors.EVENT_WRITE if pending else 0)
            self._selector.modify(sock, wanted)

    def _close_pair(self, pair):
        for sock in (pair.client, pair.upstream):
            if self._pairs.pop(sock, None) is not None:
                self._selector.unregister(sock)
            try:
                sock.close()
            except OSError:
                pass

    def _drop_relayed(self):
        for pair in {id(p): p for p in self._pairs.values()}.values():
            for sock in (pair.client, pair.upstream):
                # A reset, as when the path between the two breaks.
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            self._close_pair(pair)

    def _drop_silent(self):
        for sock in self._silent:
            sock.close()
        self._silent.clear()
