# Test mails made by Python's own email package, written into the folder
# given: BIN.DAT (seeded random bytes) and PYTHON.EML, a mail carrying it as
# a Base64 attachment; DOTS.EML, a plain mail whose lines begin with dots.
import random
import sys
from email import policy
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

folder = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else 300000
data = random.Random(1939).randbytes(size)
with open(folder + "/BIN.DAT", "wb") as f:
    f.write(data)

mail = MIMEMultipart()
mail["From"] = "Python <python@example.org>"
mail["To"] = "node@example.org"
mail["Subject"] = "binary attachment"
mail.attach(MIMEText("The file is attached.\n"))
part = MIMEApplication(data)
part.add_header("Content-Disposition", "attachment", filename="BIN.DAT")
mail.attach(part)
with open(folder + "/PYTHON.EML", "wb") as f:
    f.write(mail.as_bytes(policy=policy.SMTP))

dots = MIMEText(".one dot\n..two dots\n.\n...\nend\n", "plain", "us-ascii")
dots["From"] = "python@example.org"
dots["Subject"] = "dots"
with open(folder + "/DOTS.EML", "wb") as f:
    f.write(dots.as_bytes(policy=policy.SMTP))
