"""Python's ftplib aborting transfers on the server under test.

ftplib.abort() sends "ABOR\r\n" as urgent data with no Telnet Data Mark.
Usage: ftplib_abort.py PORT USER PASSWORD BIG LOCAL
  BIG: a served file large enough to stall a transfer that nobody reads;
  LOCAL: a local file to upload.
Prints one line per step; exits 0 when every step got the answer due."""
import ftplib
import socket
import sys

port, user, password, big, local = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

ftp = ftplib.FTP()
ftp.connect("127.0.0.1", int(port), timeout=30)
ftp.login(user, password)
ftp.set_pasv(False)
ftp.voidcmd("TYPE I")

# Nothing running: ABOR is answered at once.
print("idle abort:", ftp.abort())

# A download that stalls (the data connection is not read): abort() gets
# 426 and the 226 follows.
conn = ftp.transfercmd("RETR " + big)
conn.recv(1024)
print("retr abort:", ftp.abort())
print("retr after:", ftp.getline())
conn.close()

# An upload that is still sending when abort() comes.
conn = ftp.transfercmd("STOR aborted.bin")
with open(local, "rb") as f:
    conn.sendall(f.read(65536))
print("stor abort:", ftp.abort())
print("stor after:", ftp.getline())
try:
    conn.close()
except OSError:
    pass

# The session goes on.
print("noop:", ftp.voidcmd("NOOP"))
print("pwd:", ftp.pwd())
ftp.quit()
print("done")
