; Sample control file of the demo BBS.
LOGFILE   TollMr.Log
VERBOSE   1
ADDRESS   2:5047/13@fidonet
NETAREA   1
INBOUND   Mailer\Inbound
ECHO      LOCAL.CHAT 12 2:5047/14 2:5047/15
