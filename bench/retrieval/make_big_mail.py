# A mail with one Base64 attachment of the size given (MiB), written as a
# stream so that memory stays small: OUT.EML and the attachment itself.
import base64
import random
import sys

mib, mail_path, data_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rng = random.Random(1939)
chunk = 57 * 18396  # whole 76-character lines per chunk, about 1 MiB
with open(mail_path, "wb") as mail, open(data_path, "wb") as data:
    mail.write(b"From: bench@example.org\r\nTo: node@example.org\r\nSubject: big attachment\r\n"
               b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_bench_=\"\r\n\r\n"
               b"--=_bench_=\r\nContent-Type: text/plain\r\n\r\nA large file.\r\n"
               b"--=_bench_=\r\nContent-Type: application/octet-stream; name=\"BIG.DAT\"\r\n"
               b"Content-Transfer-Encoding: base64\r\n"
               b"Content-Disposition: attachment; filename=\"BIG.DAT\"\r\n\r\n")
    left = mib * 1024 * 1024
    while left > 0:
        block = rng.randbytes(min(chunk, left))
        left -= len(block)
        data.write(block)
        mail.write(base64.encodebytes(block).replace(b"\n", b"\r\n"))
    mail.write(b"--=_bench_=--\r\n")
