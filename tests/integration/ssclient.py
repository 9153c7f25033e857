"""A small Shadowsocks AEAD client over the system libcrypto (ctypes), for cases ss-local cannot play:
shadowsocks-libev closes both sides as soon as its client half-closes, and some tests need exact control
of the bytes sent (a bare handshake, a reset mid-transfer). Not fast; meant for short exchanges."""
import ctypes
import ctypes.util
import hashlib
import hmac
import os
import socket
import struct

from targets import socks_address

_crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
for _name in ("EVP_aes_128_gcm", "EVP_aes_256_gcm", "EVP_chacha20_poly1305", "EVP_CIPHER_CTX_new"):
    getattr(_crypto, _name).restype = ctypes.c_void_p
_crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
_crypto.EVP_CipherInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.c_int]
_crypto.EVP_CipherUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                     ctypes.c_char_p, ctypes.c_int]
_crypto.EVP_CipherFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
_crypto.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

_GET_TAG, _SET_TAG = 0x10, 0x11
TAG = 16
MAX_PAYLOAD = 0x3FFF

# name: (EVP constructor, key and salt length)
CIPHERS = {
    "aes-128-gcm": ("EVP_aes_128_gcm", 16),
    "aes-256-gcm": ("EVP_aes_256_gcm", 32),
    "chacha20-ietf-poly1305": ("EVP_chacha20_poly1305", 32),
}


def master_key(password: str, size: int) -> bytes:
    """EVP_BytesToKey with MD5, as every Shadowsocks implementation derives the key from a password."""
    out, prev = b"", b""
    while len(out) < size:
        prev = hashlib.md5(prev + password.encode()).digest()
        out += prev
    return out[:size]


def subkey(key: bytes, salt: bytes) -> bytes:
    prk = hmac.new(salt, key, hashlib.sha1).digest()
    out, block, i = b"", b"", 1
    while len(out) < len(key):
        block = hmac.new(prk, block + b"ss-subkey" + bytes([i]), hashlib.sha1).digest()
        out += block
        i += 1
    return out[:len(key)]


class _Aead:
    """One direction of a stream: a subkey and the little-endian nonce counter."""

    def __init__(self, cipher: str, key: bytes, salt: bytes):
        self.evp = getattr(_crypto, CIPHERS[cipher][0])()
        self.key = subkey(key, salt)
        self.counter = 0

    def _run(self, data: bytes, enc: int, tag: bytes = b"") -> bytes | None:
        nonce = self.counter.to_bytes(12, "little")
        self.counter += 1
        ctx = _crypto.EVP_CIPHER_CTX_new()
        try:
            _crypto.EVP_CipherInit_ex(ctx, self.evp, None, self.key, nonce, enc)
            if not enc:
                _crypto.EVP_CIPHER_CTX_ctrl(ctx, _SET_TAG, TAG, ctypes.c_char_p(tag))
            out = ctypes.create_string_buffer(len(data) + 32)
            n, fin = ctypes.c_int(0), ctypes.c_int(0)
            _crypto.EVP_CipherUpdate(ctx, out, ctypes.byref(n), data, len(data))
            if _crypto.EVP_CipherFinal_ex(ctx, ctypes.byref(out, n.value), ctypes.byref(fin)) != 1:
                return None
            result = out.raw[:n.value + fin.value]
            if enc:
                tag_buf = ctypes.create_string_buffer(TAG)
                _crypto.EVP_CIPHER_CTX_ctrl(ctx, _GET_TAG, TAG, tag_buf)
                result += tag_buf.raw
            return result
        finally:
            _crypto.EVP_CIPHER_CTX_free(ctx)

    def seal(self, data: bytes) -> bytes:
        return self._run(data, 1)

    def open(self, sealed: bytes) -> bytes:
        plain = self._run(sealed[:-TAG], 0, sealed[-TAG:])
        if plain is None:
            raise ValueError("authentication failed")
        return plain


class Encoder:
    def __init__(self, cipher: str, password: str):
        size = CIPHERS[cipher][1]
        self.salt = os.urandom(size)
        self.aead = _Aead(cipher, master_key(password, size), self.salt)
        self.started = False

    def encode(self, data: bytes) -> bytes:
        out = b"" if self.started else self.salt
        self.started = True
        for i in range(0, len(data), MAX_PAYLOAD):
            piece = data[i:i + MAX_PAYLOAD]
            out += self.aead.seal(struct.pack(">H", len(piece))) + self.aead.seal(piece)
        return out


class Decoder:
    """Turns the server's byte stream back into plaintext, fed in any slices."""

    def __init__(self, cipher: str, password: str):
        self.cipher, self.password = cipher, password
        self.size = CIPHERS[cipher][1]
        self.buf = b""
        self.aead = None
        self.salt = None

    def feed(self, data: bytes) -> bytes:
        self.buf += data
        out = b""
        if self.aead is None:
            if len(self.buf) < self.size:
                return out
            self.salt, self.buf = self.buf[:self.size], self.buf[self.size:]
            self.aead = _Aead(self.cipher, master_key(self.password, self.size), self.salt)
        while len(self.buf) >= 2 + TAG:
            # Peek at the length without spending a nonce until the whole chunk is here.
            counter = self.aead.counter
            n = struct.unpack(">H", self.aead.open(self.buf[:2 + TAG]))[0] & MAX_PAYLOAD
            if len(self.buf) < 2 + TAG + n + TAG:
                self.aead.counter = counter
                break
            out += self.aead.open(self.buf[2 + TAG:2 + TAG + n + TAG])
            self.buf = self.buf[2 + TAG + n + TAG:]
        return out


class SsConnection:
    """A Shadowsocks TCP stream to a node: the first chunk carries the target address (and `first`)."""

    def __init__(self, node_port, cipher, password, host, port, first=b"", timeout=20):
        self.encoder = Encoder(cipher, password)
        self.decoder = Decoder(cipher, password)
        self.sock = socket.create_connection(("127.0.0.1", node_port), timeout=timeout)
        self.send(socks_address(host, port) + first)

    def send(self, data: bytes):
        self.sock.sendall(self.encoder.encode(data))

    def recv(self) -> bytes:
        """The next plaintext that arrives; b"" at the end of the stream."""
        while True:
            data = self.sock.recv(1 << 16)
            if not data:
                if self.decoder.buf:
                    raise ValueError(f"stream ended inside a chunk ({len(self.decoder.buf)} bytes left)")
                return b""
            plain = self.decoder.feed(data)
            if plain:
                return plain

    def recv_exact(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            piece = self.recv()
            if not piece:
                raise ConnectionError(f"stream ended after {len(out)} of {n} bytes")
            out += piece
        return out

    def recv_all(self) -> bytes:
        out = []
        while piece := self.recv():
            out.append(piece)
        return b"".join(out)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
