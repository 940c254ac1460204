# Prints the fingerprint of every primary key in the OpenPGP keyrings named
# on the command line (armored .asc or binary .gpg), one per line, upper
# case, prefixed by the file's name and a tab. Standard library only: a host
# that runs apt has gpgv but not always gpg. Ends with status 1, saying why
# on standard error, when a file holds no key or cannot be read as one.
#
#   python3 -c "$(cat keyring_fingerprints.py)" FILE...
import base64
import hashlib
import re
import sys


def packets(data):
    """(tag, body) of each OpenPGP packet (RFC 4880 and 9580 framing)."""
    i = 0
    while i < len(data):
        head = data[i]
        i += 1
        if not head & 0x80:
            raise ValueError("not an OpenPGP packet at byte %d" % (i - 1))
        if head & 0x40:  # new format
            tag = head & 0x3F
            first = data[i]
            if first < 192:
                length, i = first, i + 1
            elif first < 224:
                length, i = ((first - 192) << 8) + data[i + 1] + 192, i + 2
            elif first == 255:
                length, i = int.from_bytes(data[i + 1:i + 5], "big"), i + 5
            else:
                raise ValueError("partial body lengths do not occur in keys")
        else:  # old format
            tag = (head >> 2) & 0x0F
            kind = head & 3
            if kind == 3:
                raise ValueError("indeterminate lengths do not occur in keys")
            size = (1, 2, 4)[kind]
            length, i = int.from_bytes(data[i:i + size], "big"), i + size
        if i + length > len(data):
            raise ValueError("a packet runs past the end of the file")
        yield tag, data[i:i + length]
        i += length


def fingerprint(body):
    version = body[0]
    if version == 4:
        return hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest().upper()
    if version in (5, 6):
        prefix = b"\x9a" if version == 5 else b"\x9b"
        return hashlib.sha256(prefix + len(body).to_bytes(4, "big") + body).hexdigest().upper()
    raise ValueError("a key of version %d" % version)


def unarmor(text):
    blocks = re.findall(r"-----BEGIN PGP PUBLIC KEY BLOCK-----\r?\n(.*?)-----END PGP PUBLIC KEY BLOCK-----",
                        text, re.S)
    if not blocks:
        raise ValueError("no armored public key block")
    data = b""
    for block in blocks:
        # Armor headers, if any, end at the first empty line; the checksum
        # line starts with "=".
        lines = [line.strip() for line in block.splitlines()]
        if "" in lines:
            lines = lines[lines.index("") + 1:]
        data += base64.b64decode("".join(line for line in lines if line and not line.startswith("=")))
    return data


def main(paths):
    status = 0
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
            if data.lstrip().startswith(b"-----BEGIN"):
                data = unarmor(data.decode("ascii"))
            found = [fingerprint(body) for tag, body in packets(data) if tag == 6]
            if not found:
                raise ValueError("no public key")
            for fpr in found:
                print("%s\t%s" % (path, fpr))
        except (OSError, ValueError, IndexError, UnicodeDecodeError, base64.binascii.Error) as e:
            print("%s: %s" % (path, e), file=sys.stderr)
            status = 1
    return status


sys.exit(main(sys.argv[1:]))
