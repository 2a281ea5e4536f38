#!/usr/bin/python3
# Malformed input for the node folder NODE: COUNT inputs spread over stored
# netmail, outbound packets, VFIDO packets and lists, flow files with
# garbage lines and mails of broken MIME (into NODE/mails, the fault
# server's mailbox), each a mutation of a sound one or random bytes; SEED
# makes the run repeatable.
#
# make_malformed.py NODE SEED COUNT
import base64, os, random, struct, sys
node, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
def mutate(b):
    b = bytearray(b)
    for _ in range(rnd.randint(0, 3)):
        op = rnd.randint(0, 3)
        if op == 0 and b:
            for _ in range(rnd.randint(1, 16)):
                b[rnd.randrange(len(b))] = rnd.randrange(256)
        elif op == 1 and b:
            del b[rnd.randrange(len(b)):]
        elif op == 2:
            i = rnd.randint(0, len(b))
            b[i:i] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 300)))
        else:
            i = rnd.randint(0, len(b))
            b[i:i] = rnd.choice([b"\x00", b"\r", b"\n", b"\x01", b"\xff" * 40, b"--=_fault.boundary_1\r\n", b"..\r\n"])
    return bytes(b)
def rand_bytes():
    return bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 3000)))
def some(b):
    return rand_bytes() if rnd.random() < 0.15 else mutate(b)
def msg(n):
    head = (b"Sysop".ljust(36, b"\0") + b"Node".ljust(36, b"\0") +
            (node + "/files/F%d.ZIP" % n).encode()[:71].ljust(72, b"\0") +
            b"24 Dec 26  10:00:00".ljust(20, b"\0") +
            struct.pack("<13H", 0, n % 3 + 1, 9, 0, 230, 230, 2, 2, 0, 0, 0, 0x0100 | (0x10 if n % 2 else 0), 0))
    return head + b"\x01INTL 2:230/1 2:230/9\r\x01MSGID: 2:230/9 1\rHello\r\0"
def pkt(n):
    head = struct.pack("<12H", 9, 1, 2026, 11, 24, 10, 0, 0, 0, 2, 230, 230) + b"\0\0" + b"\0" * 8 + b"\0" * 20
    m = struct.pack("<7H", 2, 9, 1, 230, 230, 0, 0) + b"24 Dec 26  10:00:00\0Node\0Sysop\0Subj\0Text\r\0"
    return head + m + b"\0\0"
def mail(n):
    att = base64.encodebytes(bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 2000)))).replace(b"\n", b"\r\n")
    return (b"From: node@example.org\r\nSubject: x\r\nContent-Type: multipart/mixed; boundary=\"=_fault.boundary_1\"\r\n\r\n"
            b"--=_fault.boundary_1\r\nContent-Type: application/octet-stream; name=\"P%d.PKT\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" % n + att + b"--=_fault.boundary_1--\r\n")
os.makedirs(node + "/files", exist_ok=True)
for n in range(count):
    kind = n % 5
    addr = n % 4 + 1
    if kind == 0:
        open("%s/netmail/%d.MSG" % (node, n + 2), "wb").write(some(msg(n)))
        open("%s/files/F%d.ZIP" % (node, n), "wb").write(os.urandom(200))
    elif kind == 1:
        open("%s/out/00E6%04X.%sUT" % (node, addr, rnd.choice("OCHD")), "ab").write(some(pkt(n)))
    elif kind == 2:
        open("%s/vfido/%08X.PKT" % (node, n), "wb").write(some(pkt(n)))
        open("%s/vfido/%08X.LST" % (node, n), "wb").write(
            some(b"2:230/%d\r\n%s/vfido/%08X.PKT\r\n" % (addr, node.encode(), n)))
    elif kind == 3:
        open("%s/files/G%d.ZIP" % (node, n), "wb").write(os.urandom(300))
        good = b"^%s/files/G%d.ZIP\r\n#%s/files/G%d.ZIP\r\n~gone\r\n" % (node.encode(), n, node.encode(), n)
        open("%s/out/00E6%04X.%sLO" % (node, addr, rnd.choice("FCHD")), "ab").write(some(good))
    else:
        open("%s/mails/%05d.eml" % (node, n), "wb").write(some(mail(n)))
