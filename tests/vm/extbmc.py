"""A scriptable BMC for QEMU's ipmi-bmc-extern device.

QEMU connects to a Unix socket that this BMC listens on and forwards every
request the guest's system interface (KCS, BT or SSIF) receives. The BMC
answers what the Linux driver asks while it loads, answers scripted
requests, bridges IPMB requests through Send Message / Get Message, and
logs every request it sees. For
the fault scenarios it can answer late, drop the connection, or answer
every command with one completion code.

Framing, as QEMU speaks it: a message is id, (netfn << 2) | lun, cmd, data,
a checksum that makes the frame sum to 0, then 0xA0. Control commands end
in 0xA1. Inside a frame 0xA0, 0xA1 and 0xAA travel as 0xAA, byte | 0x10.
"""

import socket
import threading
import time

MSG_END = 0xA0
CMD_END = 0xA1
ESCAPE = 0xAA

CTRL_NOATTN = 0x00
CTRL_ATTN = 0x01
CTRL_ATTN_IRQ = 0x02
CTRL_ENABLE_IRQ = 0x05
CTRL_DISABLE_IRQ = 0x06
ENABLE_RECEIVE_IRQ = 0x01  # Set Global Enables: receive-queue interrupt

NETFN_APP = 0x06
CMD_GET_DEVICE_ID = 0x01
CMD_SET_GLOBAL_ENABLES = 0x2E
CMD_GET_GLOBAL_ENABLES = 0x2F
CMD_CLEAR_MSG_FLAGS = 0x30
CMD_GET_MSG_FLAGS = 0x31
CMD_GET_MSG = 0x33
CMD_SEND_MSG = 0x34
CMD_GET_CHANNEL_INFO = 0x42
# What the driver itself asks while it runs: the fixed completion code
# leaves these alone, or the driver would not stay usable.
DRIVER_COMMANDS = {(NETFN_APP, c) for c in (CMD_SET_GLOBAL_ENABLES, CMD_GET_GLOBAL_ENABLES,
                                            CMD_CLEAR_MSG_FLAGS, CMD_GET_MSG_FLAGS,
                                            CMD_GET_MSG, CMD_SEND_MSG, CMD_GET_CHANNEL_INFO)}

CC_OK = 0x00
CC_INVALID_CMD = 0xC1
CC_DATA_EMPTY = 0x80  # Get Message with an empty queue
CC_INVALID_FIELD = 0xCC


# The worked example of the identity cache: IPMI 2, firmware 7.25,
# manufacturer ab cd 00, product 34 12, aux 01 02 03 'G'.
WORKED_EXAMPLE_DEVICE_ID = bytes(
    [0x00, 0x20, 0x01, 0x07, 0x25, 0x02, 0xBF, 0xAB, 0xCD, 0x00, 0x34, 0x12,
     0x01, 0x02, 0x03, 0x47])


def checksum(data):
    return (-sum(data)) & 0xFF


def escape(frame):
    out = bytearray()
    for b in frame:
        if b in (MSG_END, CMD_END, ESCAPE):
            out += bytes([ESCAPE, b | 0x10])
        else:
            out.append(b)
    return bytes(out)


def encode_response(msgid, netfn, lun, cmd, answer):
    """answer is the completion code followed by the response data."""
    body = bytes([msgid, ((netfn | 1) << 2) | (lun & 3), cmd]) + bytes(answer)
    return escape(body + bytes([checksum(body)])) + bytes([MSG_END])


def encode_control(*values):
    return escape(bytes(values)) + bytes([CMD_END])


class Decoder:
    """Splits the byte stream from QEMU into messages and control commands."""

    def __init__(self):
        self.buf = bytearray()
        self.in_escape = False

    def feed(self, data):
        events = []
        for b in data:
            if b == MSG_END:
                events.append(("msg", bytes(self.buf)))
                self.buf.clear()
            elif b == CMD_END:
                events.append(("ctrl", bytes(self.buf)))
                self.buf.clear()
            elif b == ESCAPE:
                self.in_escape = True
            else:
                if self.in_escape:
                    b &= ~0x10
                    self.in_escape = False
                self.buf.append(b)
        return events


class Request:
    def __init__(self, netfn, lun, cmd, data, ipmb=None):
        self.time = time.monotonic()
        self.netfn = netfn
        self.lun = lun
        self.cmd = cmd
        self.data = bytes(data)
        # For a bridged request: (channel, slave address, lun) of the target.
        self.ipmb = ipmb

    def line(self):
        head = "%02x %02x" % (self.netfn, self.cmd)
        if self.lun:
            head += " lun=%d" % self.lun
        if self.ipmb is not None:
            head = "ipmb ch=%d sa=%02x lun=%d %s" % (self.ipmb + (head,))
        return head + ((" : " + self.data.hex(" ")) if self.data else "")


class ExternBmc:
    """answers: {(netfn, cmd): bytes or callable(Request) -> bytes}, where
    bytes are the completion code and the data. ipmb_answers: the same,
    keyed by (slave address, netfn, cmd), for bridged requests; None there
    takes the request and never answers it. silent: (netfn, cmd) never
    answered. delay: callable(Request) -> seconds before the answer goes
    out (bridged answers too). drop: (netfn, cmd) on which the BMC closes
    the connection instead of answering, then takes QEMU's reconnection.
    fixed_cc_command: (netfn, cmd) whose first data byte becomes the
    completion code of every later command but the driver's own. irq:
    QEMU's interface interrupts follow what the driver enables, so that an
    answer that comes late wakes an idle driver (without it, the driver
    polls only while it has a request under way)."""

    def __init__(self, sock_path, device_id=WORKED_EXAMPLE_DEVICE_ID,
                 answers=None, ipmb_answers=None, silent=(), delay=None, drop=(),
                 fixed_cc_command=None, irq=False):
        self.sock_path = sock_path
        self.device_id = bytes(device_id)
        self.answers = dict(answers or {})
        self.ipmb_answers = dict(ipmb_answers or {})
        self.silent = set(silent)
        self.delay = delay or (lambda req: 0)
        self.drop = set(drop)
        self.fixed_cc_command = fixed_cc_command
        self.fixed_cc = None
        self.irq = irq
        self.connections = 0
        self.log = []
        self.controls = []
        self.enables = 0x00
        self.queue = []  # responses waiting for Get Message
        self.lock = threading.Lock()
        self.send_lock = threading.Lock()
        self.timers = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(sock_path)
        self.listener.listen(1)
        self.conn = None
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    # --- the request log
    def requests(self):
        with self.lock:
            return list(self.log)

    def log_lines(self):
        return [r.line() for r in self.requests()]

    # --- answers
    def _default(self, req):
        n, c, d = req.netfn, req.cmd, req.data
        if n == NETFN_APP:
            if c == CMD_GET_DEVICE_ID:
                return self.device_id
            if c == CMD_GET_GLOBAL_ENABLES:
                return bytes([CC_OK, self.enables])
            if c == CMD_SET_GLOBAL_ENABLES:
                if d:
                    self.enables = d[0]
                    if self.irq:
                        self._send(encode_control(CTRL_ENABLE_IRQ if d[0] & ENABLE_RECEIVE_IRQ
                                                  else CTRL_DISABLE_IRQ))
                return bytes([CC_OK])
            if c == CMD_CLEAR_MSG_FLAGS:
                return bytes([CC_OK])
            if c == CMD_GET_MSG_FLAGS:
                with self.lock:
                    return bytes([CC_OK, 0x01 if self.queue else 0x00])
            if c == CMD_GET_MSG:
                with self.lock:
                    answer = self.queue.pop(0) if self.queue else bytes([CC_DATA_EMPTY])
                    if not self.queue:
                        self._send(encode_control(CTRL_NOATTN))
                return answer
            if c == CMD_SEND_MSG:
                return self._send_message(req)
            if c == CMD_GET_CHANNEL_INFO:
                channel = d[0] & 0x0F if d else 0
                if channel == 0:
                    # IPMB medium (1), IPMB-1.0 protocol (1), session-less,
                    # IPMI's own enterprise number.
                    return bytes([CC_OK, 0x00, 0x01, 0x01, 0x00, 0xF2, 0x1B, 0x00,
                                  0x00, 0x00])
                return bytes([CC_INVALID_FIELD])
        return bytes([CC_INVALID_CMD])

    def _send_message(self, req):
        """The driver's bridged request: the channel, then the IPMB request
        frame: rsSA, netfn/lun, chk1, rqSA, seq/lun, cmd, data, chk2. The
        answer waits in the receive queue for Get Message, and attention
        tells the driver to fetch it."""
        d = req.data
        if len(d) < 8:
            return bytes([0xC7])
        channel = d[0] & 0x0F
        rs_sa, nf_lun, rq_sa, seq_lun, cmd = d[1], d[2], d[4], d[5], d[6]
        netfn, lun = nf_lun >> 2, nf_lun & 3
        data = d[7:-1]
        inner = Request(netfn, lun, cmd, data, ipmb=(channel, rs_sa, lun))
        with self.lock:
            self.log.append(inner)
        key = (rs_sa, netfn, cmd)
        if key not in self.ipmb_answers:
            # Nobody at that address: the BMC reports a NAK on the bus.
            return bytes([0x83])
        answer = self.ipmb_answers[key]
        if answer is None:
            return bytes([CC_OK])
        answer = answer(inner) if callable(answer) else bytes(answer)
        # The Get Message answer: channel, then the response frame as it came
        # from the bus, without the leading rqSA byte.
        nf = ((netfn | 1) << 2) | (seq_lun & 3)
        chk1 = checksum([rq_sa, nf])
        tail = bytes([rs_sa, (seq_lun & 0xFC) | lun, cmd]) + answer
        frame = bytes([nf, chk1]) + tail + bytes([checksum(tail)])
        answer = bytes([CC_OK, channel]) + frame
        seconds = self.delay(inner)
        if seconds:
            self._later(seconds, self._queue_answer, answer)
        else:
            with self.lock:
                self.queue.append(answer)
            self._pending_attention = True  # raised once Send Message is answered
        return bytes([CC_OK])

    def _queue_answer(self, answer):
        with self.lock:
            self.queue.append(answer)
        # The driver may be idle now: attention alone would wait for its
        # next transaction, the interrupt wakes it.
        self._send(encode_control(CTRL_ATTN_IRQ))

    def _later(self, seconds, fn, *args):
        if not seconds:
            return fn(*args)
        t = threading.Timer(seconds, fn, args)
        t.daemon = True
        self.timers.append(t)
        t.start()

    def _answer(self, req):
        key = (req.netfn, req.cmd)
        if key == self.fixed_cc_command and req.data:
            self.fixed_cc = req.data[0]
            return bytes([CC_OK])
        if self.fixed_cc is not None and key not in DRIVER_COMMANDS:
            return bytes([self.fixed_cc])
        if key in self.answers:
            a = self.answers[key]
            return a(req) if callable(a) else bytes(a)
        return self._default(req)

    # --- the connection
    def _send(self, data):
        with self.send_lock:
            if self.conn is not None:
                try:
                    self.conn.sendall(data)
                except OSError:
                    pass  # the connection went; QEMU answers the driver itself

    def _handle(self, frame):
        if len(frame) < 4 or sum(frame) & 0xFF:
            return
        msgid, nf_lun, cmd = frame[0], frame[1], frame[2]
        req = Request(nf_lun >> 2, nf_lun & 3, cmd, frame[3:-1])
        with self.lock:
            self.log.append(req)
        if (req.netfn, req.cmd) in self.silent:
            return  # QEMU answers C3 after 4 s on its own
        if (req.netfn, req.cmd) in self.drop:
            return "drop"
        self._pending_attention = False
        answer = self._answer(req)
        self._later(self.delay(req), self._send,
                    encode_response(msgid, req.netfn, req.lun, req.cmd, answer))
        if self._pending_attention:
            self._send(encode_control(CTRL_ATTN))
        return None

    def _serve(self):
        self._pending_attention = False
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.send_lock:
                self.conn = conn
                self.connections += 1
            self._serve_connection(conn)
            with self.send_lock:
                self.conn = None
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def _serve_connection(self, conn):
        dec = Decoder()
        while not self.stopping:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                return
            for kind, body in dec.feed(data):
                if kind == "msg":
                    if self._handle(body) == "drop":
                        return
                else:
                    with self.lock:
                        self.controls.append(body)

    def close(self):
        self.stopping = True
        for t in self.timers:
            t.cancel()
        for s in (self.conn, self.listener):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self.thread.join(timeout=2)
