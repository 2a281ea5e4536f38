#!/usr/bin/python3
# A mail with a Base64 attachment NAME of SIZE random bytes, for the fault
# server's mailbox.
#
# make_mail.py PATH NAME SIZE [ORIGINAL]  (ORIGINAL: the attachment's bytes
# are written there too, to compare with what arrives)
import base64, os, sys
path, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = os.urandom(size)
if len(sys.argv) > 4:
    open(sys.argv[4], "wb").write(data)
body = base64.encodebytes(data).replace(b"\n", b"\r\n")
open(path, "wb").write(
    b"From: node@example.org\r\nTo: gate@example.org\r\nSubject: files\r\n"
    b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_fault.boundary_1\"\r\n\r\n"
    b"--=_fault.boundary_1\r\nContent-Type: text/plain\r\n\r\nfiles\r\n"
    b"--=_fault.boundary_1\r\nContent-Type: application/octet-stream; name=\"" + name.encode() + b"\"\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\n" + body + b"--=_fault.boundary_1--\r\n")
