"""Python's ftplib logging in to the server under test from 127.0.0.1.

Usage: ftplib_login.py PORT USER PASSWORD [HANGUPS]
  HANGUPS: so many connections first send USER and a wrong PASS and hang up
  without waiting for the answer.
Then one connection logs in with USER and PASSWORD; prints the answer, the
seconds from the login's start to it and, after a refusal, whether the
server closed the connection."""
import ftplib
import sys
import time

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
hangups = int(sys.argv[4]) if len(sys.argv) > 4 else 0

for _ in range(hangups):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.sendcmd("USER " + user)
    ftp.putcmd("PASS not-the-password")
    ftp.close()

ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=60)
start = time.monotonic()
try:
    answer = ftp.login(user, password)
except ftplib.all_errors as e:
    answer = str(e)
print("login: %s after %.3f s" % (answer, time.monotonic() - start))
if not answer.startswith("230"):
    try:
        ftp.voidcmd("NOOP")
        print("still open")
    except (EOFError, OSError):
        print("closed")
    except ftplib.Error as e:
        print("still open:", e)
