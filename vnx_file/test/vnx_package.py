"""Writes VNX3 packages for tests and benchmarks: keys, the header messages
in protocol-buffer wire format, and the proofs over the signed message.
"""

import hashlib
import io
import os
import struct
import zipfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

SIGNED_DATA_PREFIX = b"VNX3 SignedData\x00"


def new_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def new_ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def save_key(key, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))


def load_key(path):
    with open(path, "rb") as source:
        return serialization.load_pem_private_key(source.read(), password=None)


def spki(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def key_hash(key):
    return hashlib.sha256(spki(key)).digest()


def id_bytes(key):
    """The 16 bytes whose hex text, mapped to "a"-"p", is the key's id."""
    return key_hash(key)[:16]


def id_text(raw):
    return "".join(chr(ord("a") + int(c, 16)) for c in raw.hex())


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, data):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(data)) + data


def signed_data(vnx_id, extra=b""):
    """A SignedData; `extra` goes into an unknown field 2 after the id."""
    out = field(1, vnx_id)
    if extra:
        out += field(2, extra)
    return out


def sign(key, message):
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(message, padding.PKCS1v15(), hashes.SHA256())
    return key.sign(message, ec.ECDSA(hashes.SHA256()))


def header(rsa_proofs, ecdsa_proofs, signed, attached=None):
    """`*_proofs` are (public key bytes, signature) pairs."""
    out = b""
    for key, signature in rsa_proofs:
        out += field(2, field(1, key) + field(2, signature))
    for key, signature in ecdsa_proofs:
        out += field(3, field(1, key) + field(2, signature))
    if attached is not None:
        out += field(4, attached)
    return out + field(10000, signed)


def signed_message(signed, archive):
    return SIGNED_DATA_PREFIX + struct.pack("<I", len(signed)) + signed + archive


def package(archive, signed, rsa_keys=(), ecdsa_keys=(), magic=b"Vn24", attached=None,
            proof_keys=None):
    """The package bytes. Each key signs into the list it is given in;
    `proof_keys` overrides which key signs each (list, index) proof."""
    message = signed_message(signed, archive)
    proof_keys = proof_keys or {}

    def proofs(kind, keys):
        return [(spki(key), sign(proof_keys.get((kind, i), key), message))
                for i, key in enumerate(keys)]

    body = header(proofs("rsa", rsa_keys), proofs("ecdsa", ecdsa_keys), signed, attached)
    return magic + struct.pack("<II", 3, len(body)) + body + archive


def zip_archive(files, comment=b""):
    """A zip of name -> bytes, deflated, with the archive comment `comment`."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.comment = comment
        for name, data in files.items():
            archive.writestr(name, data)
    return buffer.getvalue()
