; Control file of the sample BBS, 2:5047/13@fidonet.
LOGFILE      TollMr.Log
VERBOSE      1
ADDRESS      2:5047/13@fidonet
NETAREA      1
INBOUND      Mailer\Inbound
MSGDIR       Message_Bases
; OUTBOUND stays at its default: Mailer\Outbound_Mail
; Files of file echoes wait in HOLD for the mailer.
HOLD         Mailer\Hold
AREAFILE     Echo.Areas
MAXDUPES     2000

; The hub and our point, with their packet passwords.
PASSWORD     2:5047/14 HUBPKT
PASSWORD     2:5047/13.1 PNTPKT

; Area control: keys and locks default to A from here on.
DEFKEY       A
DEFLOCK      A
ADDRCONTROL  2:5047/14 HUBAC 100 TYPE2+@PATH
ADDRCONTROL  2:5047/15 NODEAC 50,- TYPE2+
TONAME       "Areafix" AREACNTL
UPLINK       2:5047/14

; Our two other links get zip bundles of their own, sent at once; our point
; picks its packets up; the other nodes of zone 2 get theirs through the hub.
ROUTE        2.5047.15.*.* C SAME zip -q -j
ROUTE        2.5047.16.*.* C SAME zip -q -j
ROUTE        2.5047.13.1.* H SAME
ROUTE        2.*.*.0.* H 2:5047/14 zip -q -j
